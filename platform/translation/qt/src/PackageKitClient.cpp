/*
 * Carries out queries and installs as PackageKit transactions driven by D-Bus signals.
 * startTransaction asks for a transaction object, transactionCreated subscribes to it and makes
 * the call that the stage needs, onPackage collects what arrives, and onFinished either ends the
 * request or moves an install from resolving to installing. Ending a request sets the stage to
 * idle and raises generation_, so replies that arrive later no longer match and are dropped.
 * packageKitQuery waits for a query in a local event loop, and systemPackageQuery falls back to
 * apt.
 */
#include "platform/PackageKitClient.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace platform::translation {

namespace {

// The waiting time of the program's query: PackageKit may first load its
// package lists.
constexpr std::chrono::milliseconds kSystemQueryTimeout{30000};

// A package id is "name;version;arch;data".
QString packageName(const QString& packageId) { return packageId.section(QLatin1Char(';'), 0, 0); }

}  // namespace

PackageKitClient::PackageKitClient(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

PackageKitClient::~PackageKitClient() {
    // Only the subscriptions go; a running transaction is not asked to stop, and done is not
    // called.
    if (!transaction_.isEmpty()) watchTransaction(false);
}

void PackageKitClient::install(const QString& packageName, std::function<void(int)> progress,
                               std::function<void(Result)> done) {
    if (stage_ != Stage::idle) {
        // The refusal comes before install() returns, and the running request keeps its own
        // callbacks.
        if (done) done({Outcome::unavailable, QStringLiteral("the package system is busy with another request")});
        return;
    }
    package_ = packageName;
    packageIds_.clear();
    errorDetail_.clear();
    progress_ = std::move(progress);
    done_ = std::move(done);
    ++generation_;
    startTransaction(Stage::resolving);
}

void PackageKitClient::resolve(const std::vector<std::string>& names, std::function<void(States)> done) {
    if (stage_ != Stage::idle) {
        if (done) done(std::nullopt);
        return;
    }
    names_.clear();
    for (const auto& name : names) names_.append(QString::fromStdString(name));
    states_.clear();
    errorDetail_.clear();
    queried_ = std::move(done);
    ++generation_;
    startTransaction(Stage::querying);
}

void PackageKitClient::startTransaction(Stage stage) {
    stage_ = stage;
    // An install comes here twice. The old path is still needed to disconnect, so the
    // subscriptions go before it is cleared.
    if (!transaction_.isEmpty()) watchTransaction(false);
    transaction_.clear();
    const quint64 generation = generation_;
    if (!bus_.isConnected()) {
        // No bus at all (no system bus on this machine): as absent as PackageKit.
        QTimer::singleShot(0, this, [this, generation] {
            // Posted to the event loop, so the caller's done does not run inside install() or
            // resolve().
            if (generation == generation_) report(Outcome::unavailable, QStringLiteral("no message bus"));
        });
        return;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CreateTransaction"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // If cancel() came while the object was being created, generation_ has gone from, say, 4
        // to 5, and this reply, holding 4, is ignored.
        if (generation == generation_) transactionCreated(w);
    });
}

void PackageKitClient::transactionCreated(QDBusPendingCallWatcher* watcher) {
    QDBusPendingReply<QDBusObjectPath> reply = *watcher;
    if (reply.isError()) {
        report(Outcome::unavailable, reply.error().message());
        return;
    }
    transaction_ = reply.value().path();
    // Subscribed before the calls below, since a signal sent earlier than that would be lost.
    watchTransaction(true);
    const auto transactionCall = [this](const char* method, const QVariantList& arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, transaction_, kTransactionInterface,
                                                           QString::fromLatin1(method));
        call.setArguments(arguments);
        return bus_.asyncCall(call);
    };
    // polkit may then ask the person; an older PackageKit without hints still works.
    transactionCall("SetHints", {QStringList{QStringLiteral("interactive=true")}});
    // A query sets no filter, so that installed packages show up as well; an install looks only
    // among those not installed, so a package already there ends as notFound.
    QDBusPendingCall pending =
        stage_ == Stage::querying    ? transactionCall("Resolve", {QVariant::fromValue(kFilterNone), names_})
        : stage_ == Stage::resolving ? transactionCall("Resolve", {QVariant::fromValue(kFilterNotInstalled), QStringList{package_}})
                                     : transactionCall("InstallPackages", {QVariant::fromValue(kFlagOnlyTrusted), packageIds_});
    auto* call = new QDBusPendingCallWatcher(pending, this);
    const quint64 generation = generation_;
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (generation == generation_) callFailed(w);
    });
}

void PackageKitClient::callFailed(QDBusPendingCallWatcher* watcher) {
    // A refused call (polkit said no, a bad argument) ends the install; an
    // accepted one reports through the transaction's signals.
    QDBusPendingReply<> reply = *watcher;
    if (reply.isError()) report(Outcome::unavailable, reply.error().message());
}

// Connecting and disconnecting both read transaction_, so it must hold the path each time. SLOT
// gives strings looked up at run time: a changed slot signature still compiles but no longer
// connects.
void PackageKitClient::watchTransaction(bool on) {
    struct Signal {
        const char* interface;
        const char* name;
        const char* slot;
    };
    const Signal signals_[] = {
        {kTransactionInterface, "Package", SLOT(onPackage(uint, QString, QString))},
        {kTransactionInterface, "Finished", SLOT(onFinished(uint, uint))},
        {kTransactionInterface, "ErrorCode", SLOT(onErrorCode(uint, QString))},
        {"org.freedesktop.DBus.Properties", "PropertiesChanged",
         SLOT(onPropertiesChanged(QString, QVariantMap, QStringList))},
    };
    for (const auto& s : signals_) {
        if (on) bus_.connect(kService, transaction_, s.interface, s.name, this, s.slot);
        else bus_.disconnect(kService, transaction_, s.interface, s.name, this, s.slot);
    }
}

void PackageKitClient::onPackage(uint info, const QString& packageId, const QString&) {
    if (stage_ == Stage::querying) {
        const QString name = packageName(packageId);
        if (!names_.contains(name)) return;
        // One name can arrive several times, and the flags add up: reported as installed and again
        // as an available version, it ends with both set.
        PackageState& state = states_[name.toStdString()];
        if (info == kInfoInstalled) state.installed = true;
        else state.available = true;
        return;
    }
    if (stage_ == Stage::resolving && packageName(packageId) == package_ && !packageIds_.contains(packageId))
        packageIds_.append(packageId);
}

void PackageKitClient::onErrorCode(uint, const QString& details) {
    // Only kept here; onFinished hands it on when the exit is neither success nor cancelled.
    if (stage_ != Stage::idle) errorDetail_ = details;
}

void PackageKitClient::onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    if (stage_ != Stage::installing || interface != QLatin1String(kTransactionInterface) || !progress_) return;
    const auto it = changed.find(QStringLiteral("Percentage"));
    if (it == changed.end()) return;
    const uint percent = it->toUInt();
    // Unknown (101) or out of range becomes -1, so the callback must accept that value; 42 passes
    // as 42.
    progress_(percent == kPercentageUnknown || percent > 100 ? -1 : static_cast<int>(percent));
}

void PackageKitClient::onFinished(uint exit, uint) {
    if (stage_ == Stage::idle) return;
    if (exit == kExitCancelled) {
        report(Outcome::cancelled);
        return;
    }
    if (exit != kExitSuccess) {
        report(Outcome::unavailable, errorDetail_);
        return;
    }
    if (stage_ == Stage::querying) {
        // report() would answer none, so a successful query ends here by the same steps. The
        // client is idle before done runs, so done may start another request.
        stage_ = Stage::idle;
        ++generation_;
        watchTransaction(false);
        transaction_.clear();
        auto done = std::move(queried_);
        queried_ = nullptr;
        if (done) done(std::move(states_));
        return;
    }
    if (stage_ == Stage::installing) {
        report(Outcome::installed);
        return;
    }
    if (packageIds_.isEmpty()) {
        report(Outcome::notFound);
        return;
    }
    // One id: the package system's own choice of version comes first.
    packageIds_ = packageIds_.mid(0, 1);
    startTransaction(Stage::installing);
}

void PackageKitClient::cancel() {
    if (stage_ == Stage::idle) return;
    // Without a path the object is still being created: there is nothing to cancel on the bus, and
    // the reply will be dropped.
    if (!transaction_.isEmpty()) {
        const QDBusMessage call =
            QDBusMessage::createMethodCall(kService, transaction_, kTransactionInterface, QStringLiteral("Cancel"));
        bus_.asyncCall(call);
    }
    report(Outcome::cancelled);
}

// Requests end here, except a query that succeeds. The idle check makes a second report do
// nothing, so done runs once.
void PackageKitClient::report(Outcome outcome, const QString& detail) {
    if (stage_ == Stage::idle) return;
    const bool query = stage_ == Stage::querying;
    stage_ = Stage::idle;
    ++generation_;
    if (!transaction_.isEmpty()) watchTransaction(false);
    transaction_.clear();
    if (query) {
        auto queried = std::move(queried_);
        queried_ = nullptr;
        if (queried) queried(std::nullopt);
        return;
    }
    // Taken out of the member before the call: done may start an install that fills done_ again,
    // and clearing it afterwards would lose the new callback.
    auto done = std::move(done_);
    done_ = nullptr;
    progress_ = nullptr;
    if (done) done({outcome, detail});
}

std::optional<std::map<std::string, PackageState>> packageKitQuery(const std::vector<std::string>& names,
                                                                   QDBusConnection bus,
                                                                   std::chrono::milliseconds timeout) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread() || !bus.isConnected()) return std::nullopt;
    if (names.empty()) return std::map<std::string, PackageState>{};
    QEventLoop loop;
    PackageKitClient client(bus);
    // Two layers: the outer is empty until the callback runs, the inner is none when PackageKit
    // failed.
    std::optional<PackageKitClient::States> answer;
    client.resolve(names, [&](PackageKitClient::States states) {
        answer = std::move(states);
        loop.quit();
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeout);
    // If resolve() had answered already, its quit() came before exec() and would have no effect,
    // and the loop would wait out the timeout.
    if (!answer) loop.exec();
    if (!answer) {
        // cancel() runs the callback before it returns, so answer and loop must still exist here.
        client.cancel();
        return std::nullopt;
    }
    return *answer;
}

std::optional<std::map<std::string, PackageState>> systemPackageQuery(const std::vector<std::string>& names) {
    if (QCoreApplication::instance()) {
        // An empty map counts as an answer; only none, from a failure, the timeout or a call on
        // the main thread, leads on to apt.
        if (auto states = packageKitQuery(names, QDBusConnection::systemBus(), kSystemQueryTimeout)) return states;
    }
    return aptCachePolicyQuery(names);
}

}  // namespace platform::translation
