// A client of PackageKit (org.freedesktop.PackageKit): what the package
// system knows of some package names (one Resolve transaction), and the
// install of one package: a transaction resolves the name among the packages
// not installed, a second one installs what it found, trusted packages only.
// Installs ask to be interactive, so polkit asks the person for the
// administrator's consent. Names and package ids travel as D-Bus arguments,
// never through a shell.
//
// Threads: a client lives on one thread, whose event loop delivers the bus's
// signals. One resolve or install per client at a time.
#pragma once

#include "platform/TranslationPackages.hpp"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QDBusPendingCallWatcher;

namespace platform::translation {

class PackageKitClient : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        installed,
        cancelled,
        notFound,     // the package system has no such package to install
        unavailable,  // no PackageKit on the bus, or it refused or failed
    };
    struct Result {
        Outcome outcome = Outcome::unavailable;
        QString detail;  // PackageKit's words for a failure, when it gave any
    };

    static constexpr const char* kService = "org.freedesktop.PackageKit";
    static constexpr const char* kPath = "/org/freedesktop/PackageKit";
    static constexpr const char* kInterface = "org.freedesktop.PackageKit";
    static constexpr const char* kTransactionInterface = "org.freedesktop.PackageKit.Transaction";
    // Bit fields of PackageKit's enumerations.
    static constexpr qulonglong kFilterNone = 1ull << 1;
    static constexpr qulonglong kFilterNotInstalled = 1ull << 3;
    static constexpr uint kInfoInstalled = 1;
    static constexpr qulonglong kFlagOnlyTrusted = 1ull << 1;
    static constexpr uint kExitSuccess = 1;
    static constexpr uint kExitCancelled = 3;
    static constexpr uint kPercentageUnknown = 101;

    // bus: the system bus in the program, a private one in tests.
    explicit PackageKitClient(QDBusConnection bus, QObject* parent = nullptr);
    ~PackageKitClient() override;

    // done is called once, from the event loop; progress (0-100) as
    // PackageKit reports it. A second install while one runs is refused.
    void install(const QString& packageName, std::function<void(int)> progress, std::function<void(Result)> done);
    // The state of each name the package system knows (unknown names left
    // out); none when PackageKit is absent or fails.
    using States = std::optional<std::map<std::string, PackageState>>;
    void resolve(const std::vector<std::string>& names, std::function<void(States)> done);
    // Asks PackageKit to stop; an install reports cancelled at once, a
    // resolve none.
    void cancel();

private slots:
    void onPackage(uint info, const QString& packageId, const QString& summary);
    void onFinished(uint exit, uint runtime);
    void onErrorCode(uint code, const QString& details);
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    enum class Stage { idle, querying, resolving, installing };

    void startTransaction(Stage stage);
    void transactionCreated(QDBusPendingCallWatcher* watcher);
    void callFailed(QDBusPendingCallWatcher* watcher);
    void watchTransaction(bool connect);
    void report(Outcome outcome, const QString& detail = {});

    QDBusConnection bus_;
    Stage stage_ = Stage::idle;
    QString package_;
    QString transaction_;  // object path of the running transaction
    QStringList names_;       // a query's names
    QStringList packageIds_;  // an install's ids
    std::map<std::string, PackageState> states_;
    std::function<void(States)> queried_;
    QString errorDetail_;
    std::function<void(int)> progress_;
    std::function<void(Result)> done_;
    quint64 generation_ = 0;  // answers of an earlier install are ignored
};

// What the package system knows of names, asked of PackageKit on bus and
// waited for up to timeout: none when PackageKit is absent, fails or takes
// longer, and at once on the Qt main thread (whose work must not run inside
// a nested event loop). Any other thread; needs a Qt application object.
std::optional<std::map<std::string, PackageState>> packageKitQuery(const std::vector<std::string>& names,
                                                                   QDBusConnection bus,
                                                                   std::chrono::milliseconds timeout);

// The program's package query: PackageKit on the system bus where it answers
// (30 s at most), else `apt-cache policy`.
std::optional<std::map<std::string, PackageState>> systemPackageQuery(const std::vector<std::string>& names);

}  // namespace platform::translation
