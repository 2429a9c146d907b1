// The PackageKit client against a package service of the test's own on a
// private bus (dbus-run-session): what it knows of names, install, refusal,
// a package it lacks, cancel, and no service at all.
#include "platform/PackageKitClient.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::translation::PackageKitClient;

// One record shared by reference between the fixture, the service and its transactions. A test
// fills the first four fields before it calls the client; the slots write the rest, and the test
// reads them after the result.
struct ServiceScript {
    QStringList available;      // names Resolve finds (not installed)
    QStringList installed;      // names Resolve finds installed
    bool refuseInstall = false;  // InstallPackages answers with an error
    bool holdInstall = false;    // the install runs until cancelled
    // What the client asked.
    QStringList hints;
    // Holds the last Resolve's filter only, whereas hints pile up over all transactions.
    qulonglong resolveFilter = 0;
    qulonglong installFlags = 0;
    // Written just before a successful Finished, so it stays empty after a refused or held
    // install.
    QStringList installedIds;
    int cancels = 0;
};

}  // namespace

// One transaction object. Its slots note what was asked and, except for a refusal, answer later
// with signals. The QDBusContext base is what lets a slot send an error reply in place of its
// normal one.
class FakeTransaction : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PackageKit.Transaction")
public:
    // Keeps a reference to the script, which therefore has to outlive every transaction.
    FakeTransaction(ServiceScript& script, QDBusConnection bus, QString path)
        : script_(script), bus_(std::move(bus)), path_(std::move(path)) {}

public slots:
    void SetHints(const QStringList& hints) { script_.hints += hints; }
    void Resolve(qulonglong filter, const QStringList& names) {
        script_.resolveFilter = filter;
        // The zero timer lets the slot return first, so the reply to the call goes out before the
        // signals. With this as context, a pending timer is dropped when the transaction is
        // destroyed.
        QTimer::singleShot(0, this, [this, names] {
            const bool all = script_.resolveFilter == PackageKitClient::kFilterNone;
            for (const QString& name : names) {
                // The package id is name;version;arch;origin: "apertium-fr-es" is sent as
                // "apertium-fr-es;1.0-1;all;debian".
                if (script_.available.contains(name)) emit Package(2, name + ";1.0-1;all;debian", QStringLiteral("pair"));
                // Installed names are reported only when no filter was asked for; with
                // kFilterNotInstalled they are passed over as if unknown.
                if (all && script_.installed.contains(name))
                    emit Package(1, name + ";1.0-1;all;installed", QStringLiteral("pair"));
            }
            // Sent even when nothing matched: an unknown name shows only as a Finished with no
            // Package before it.
            emit Finished(1, 5);
        });
    }
    void InstallPackages(qulonglong flags, const QStringList& ids) {
        script_.installFlags = flags;
        // A refusal is the reply to the call itself; no progress and no Finished follow it.
        if (script_.refuseInstall) {
            sendErrorReply(QStringLiteral("org.freedesktop.PackageKit.Transaction.RefusedByPolicy"),
                           QStringLiteral("Not authorized"));
            return;
        }
        QTimer::singleShot(0, this, [this, ids] {
            // QtDBus does not send PropertiesChanged by itself, so the signal is built by hand:
            // the interface, the changed values, and an empty list of invalidated names.
            QDBusMessage changed = QDBusMessage::createSignal(path_, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                              QStringLiteral("PropertiesChanged"));
            changed << QStringLiteral("org.freedesktop.PackageKit.Transaction")
                    << QVariantMap{{QStringLiteral("Percentage"), QVariant::fromValue(uint(50))}} << QStringList{};
            bus_.send(changed);
            // Checked after the progress signal, so a held install still reports 50 percent; the
            // cancel test waits for that. Its Finished then comes from Cancel alone.
            if (script_.holdInstall) return;
            script_.installedIds = ids;
            emit Finished(1, 9);
        });
    }
    void Cancel() {
        ++script_.cancels;
        // Finishes with exit 3 where the other paths send 1, whether or not an install is being
        // held.
        QTimer::singleShot(0, this, [this] { emit Finished(3, 1); });
    }

signals:
    void Package(uint info, const QString& packageId, const QString& summary);
    void Finished(uint exit, uint runtime);
    void ErrorCode(uint code, const QString& details);

private:
    ServiceScript& script_;
    QDBusConnection bus_;
    QString path_;
};

// The service's root object. It owns the transactions and removes none before its own end, so late
// calls and pending timers still find their object.
class FakePackageKit : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PackageKit")
public:
    FakePackageKit(ServiceScript& script, QDBusConnection bus) : script_(script), bus_(std::move(bus)) {}

public slots:
    QDBusObjectPath CreateTransaction() {
        // The size is read before the new entry is added: the first path is /1_transaction, the
        // second /2_transaction.
        const QString path = QStringLiteral("/%1_transaction").arg(transactions_.size() + 1);
        transactions_.push_back(std::make_unique<FakeTransaction>(script_, bus_, path));
        // Registered before the path is returned, so the client's first call finds the object.
        // ExportAllSignals puts the emitted signals on the bus.
        bus_.registerObject(path, transactions_.back().get(), QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
        return QDBusObjectPath(path);
    }

private:
    ServiceScript& script_;
    QDBusConnection bus_;
    std::vector<std::unique_ptr<FakeTransaction>> transactions_;
};

namespace {

// Runs this thread's events until the condition holds, for at most 10 seconds. Client and service
// both depend on this loop in most tests, so a plain sleep would stall them.
template <typename Condition>
bool spinUntil(Condition done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asked once more, so a condition met in the last round still counts.
    return done();
}

class PackageKitClientBus : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    }
    // Starts the service on a connection of its own, as another program would be.
    void startService() {
        // A named connection has its own unique name on the bus, so calls from sessionBus() reach
        // the service as a separate peer.
        serviceBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-packagekit")));
        service = std::make_unique<FakePackageKit>(script, *serviceBus);
        ASSERT_TRUE(serviceBus->registerService(PackageKitClient::kService));
        ASSERT_TRUE(serviceBus->registerObject(PackageKitClient::kPath, service.get(), QDBusConnection::ExportAllSlots));
    }
    void TearDown() override {
        // Null when the test never started the service. The name goes first, then the objects, and
        // the connection they are registered on last.
        if (serviceBus) {
            serviceBus->unregisterService(PackageKitClient::kService);
            service.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-packagekit"));
        }
    }
    // Starts an install, runs whileRunning once the call has returned, then waits for the result.
    // Percentages go to the fixture's progress list, which is not cleared between installs.
    PackageKitClient::Result install(PackageKitClient& client, const QString& name,
                                     const std::function<void()>& whileRunning = {}) {
        std::optional<PackageKitClient::Result> result;
        int reports = 0;
        client.install(
            name, [this](int percent) { progress.push_back(percent); },
            [&](PackageKitClient::Result r) {
                ++reports;
                result = r;
            });
        if (whileRunning) whileRunning();
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        // One more round of events, so that a second report already queued is counted by the check
        // below.
        QCoreApplication::processEvents();
        EXPECT_EQ(reports, 1);
        return result.value_or(PackageKitClient::Result{});
    }

    // Declared before the service, and so destroyed after it, because the service refers to it.
    ServiceScript script;
    std::unique_ptr<QDBusConnection> serviceBus;
    std::unique_ptr<FakePackageKit> service;
    std::vector<int> progress;
};

}  // namespace

TEST_F(PackageKitClientBus, ResolvesThenInstallsTrustedPackagesInteractively) {
    script.available = {QStringLiteral("apertium-eng-cat")};
    startService();
    PackageKitClient client(QDBusConnection::sessionBus());
    const auto result = install(client, QStringLiteral("apertium-eng-cat"));
    EXPECT_EQ(result.outcome, PackageKitClient::Outcome::installed);
    EXPECT_EQ(script.resolveFilter, PackageKitClient::kFilterNotInstalled);
    EXPECT_EQ(script.installFlags, PackageKitClient::kFlagOnlyTrusted);
    EXPECT_EQ(script.installedIds, QStringList{QStringLiteral("apertium-eng-cat;1.0-1;all;debian")});
    EXPECT_TRUE(script.hints.contains(QStringLiteral("interactive=true")));
    // The service sends a single percentage per install, so exactly one entry is expected.
    EXPECT_EQ(progress, std::vector<int>{50});
}

TEST_F(PackageKitClientBus, TellsWhichNamesCanBeInstalledAndWhichAreInstalled) {
    script.available = {QStringLiteral("apertium-fr-es")};
    script.installed = {QStringLiteral("apertium-eng-spa")};
    startService();
    // Asked from a worker thread, as the translation's availability is; this
    // thread answers as the service meanwhile.
    std::optional<std::map<std::string, platform::translation::PackageState>> states;
    std::atomic<bool> answered{false};
    std::thread asker([&] {
        // Written before answered is set and read only after the join, so states needs no lock.
        states = platform::translation::packageKitQuery(
            {"apertium-fr-es", "apertium-eng-spa", "apertium-xx-yy"}, QDBusConnection::sessionBus(),
            std::chrono::seconds(10));
        answered = true;
    });
    // The outcome is kept and asserted after the join: a failed ASSERT returns at once, and
    // destroying a thread still joinable would terminate the program.
    const bool done = spinUntil([&] { return answered.load(); });
    asker.join();
    ASSERT_TRUE(done);
    ASSERT_TRUE(states);
    EXPECT_EQ(states->size(), 2u) << "an unknown name is left out";
    EXPECT_TRUE(states->at("apertium-fr-es").available);
    EXPECT_FALSE(states->at("apertium-fr-es").installed);
    EXPECT_TRUE(states->at("apertium-eng-spa").installed);
    // The service is up and has this name, so the empty answer comes from asking on the main
    // thread.
    EXPECT_FALSE(platform::translation::packageKitQuery({"apertium-fr-es"}, QDBusConnection::sessionBus(),
                                                        std::chrono::seconds(1)))
        << "never a nested event loop on the main thread";
}

TEST_F(PackageKitClientBus, ARefusalOrAMissingPackageFails) {
    script.available = {QStringLiteral("apertium-fr-es")};
    script.refuseInstall = true;
    startService();
    PackageKitClient client(QDBusConnection::sessionBus());
    const auto refused = install(client, QStringLiteral("apertium-fr-es"));
    EXPECT_EQ(refused.outcome, PackageKitClient::Outcome::unavailable);
    EXPECT_EQ(refused.detail, QStringLiteral("Not authorized"));
    // refuseInstall is still set, so notFound instead of unavailable shows that the name failed
    // before any install was refused.
    const auto missing = install(client, QStringLiteral("apertium-xx-yy"));
    EXPECT_EQ(missing.outcome, PackageKitClient::Outcome::notFound);
    EXPECT_TRUE(script.installedIds.isEmpty());
}

TEST_F(PackageKitClientBus, CancelStopsTheRunningInstall) {
    script.available = {QStringLiteral("apertium-es-pt")};
    script.holdInstall = true;
    startService();
    PackageKitClient client(QDBusConnection::sessionBus());
    const auto result = install(client, QStringLiteral("apertium-es-pt"), [&] {
        // Progress proves that InstallPackages has reached the service, so the cancel meets a
        // running install and not the Resolve step.
        ASSERT_TRUE(spinUntil([&] { return !progress.empty(); })) << "the install is under way";
        client.cancel();
    });
    EXPECT_EQ(result.outcome, PackageKitClient::Outcome::cancelled);
    // Waited for separately, since a cancelled result alone does not show that the Cancel call has
    // arrived.
    EXPECT_TRUE(spinUntil([&] { return script.cancels == 1; })) << "PackageKit was asked to stop";
}

// startService is not called, so TearDown has nothing to undo.
TEST_F(PackageKitClientBus, WithoutTheServiceTheInstallIsUnavailable) {
    PackageKitClient client(QDBusConnection::sessionBus());
    const auto result = install(client, QStringLiteral("apertium-eng-cat"));
    EXPECT_EQ(result.outcome, PackageKitClient::Outcome::unavailable);
}

int main(int argc, char** argv) {
    // The session bus and processEvents need an application object, which gtest's stock main does
    // not create.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "PackageKitClientBusTest.moc"
