// Software updates through an update framework loaded at run time from the
// private frameworks folder (never linked, never found through a search path).
// Nothing happens unless the application's information dictionary names an
// update feed and its signing key: the Linux build ships neither (the package
// manager updates the player), so there the menu has no update items, nothing
// is loaded and nothing is fetched.
//
// With a feed, the start waits: 5 s after launch, then for as long as playback
// is opening or playing or the disk should stay quiet (PlaybackIOGate),
// retrying every 30 s; the framework's library loads on a utility queue. Only
// the menu's check-now loads at once.
//
// Main thread only (the library load runs on a global utility queue and
// reports back through the main queue).
#pragma once

#include "shell/UpdaterFramework.h"

#include "platform/DefaultsValue.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class PlaybackIOGate;
class QXUpdateUsageDelegate;
namespace platform {
class FrameworkBundle;
class UserDefaults;
}  // namespace platform

class SoftwareUpdate : public std::enable_shared_from_this<SoftwareUpdate> {
public:
    // Information dictionary entries.
    static constexpr const char* kFeedAddressKey = "QXUpdateFeedURL";
    static constexpr const char* kSigningKeyKey = "QXUpdatePublicKey";
    static constexpr const char* kUsageEnabledKey = "QXUpdateUsageEnabled";
    // Default of the automatic-check setting (information dictionary), and
    // the setting itself (user defaults).
    static constexpr const char* kAutomaticChecksKey = "QXUpdateEnableAutomaticChecks";
    // The one feed that may receive the usage identifier, compared as a whole.
    static constexpr std::string_view kBuiltInFeedAddress = "https://updates.brimloplayer.dev/linux/feed.xml";

    static constexpr double kLaunchDelaySeconds = 5.0;
    static constexpr double kIdleRetrySeconds = 30.0;

    enum class Stage { notStarted, loading, waitingForIdle, controllerCreated };

    struct Environment {
        platform::DefaultsValue::Dictionary info;  // the information dictionary
        platform::UserDefaults* defaults = nullptr;
        PlaybackIOGate* gate = nullptr;
        std::filesystem::path frameworksFolder;  // absolute
        std::string frameworkFile = QX_UPDATER_FRAMEWORK_FILE;
        // Where the "[Updater]" lines go (standard error by default).
        std::function<void(const std::string&)> logLine;
    };

    // The application's: the main bundle's information dictionary and private
    // frameworks folder, the standard defaults and the shared gate.
    static SoftwareUpdate& shared();
    static std::shared_ptr<SoftwareUpdate> create(Environment environment);

    static bool isBuiltInFeedAddress(std::string_view address) { return address == kBuiltInFeedAddress; }

    bool isConfigured() const;
    bool isUsageReportingEnabled() const;
    // Begins loading the framework (nothing when not configured, already
    // started or loading).
    void start();
    // The menu's check-for-updates action.
    void checkNow();
    bool automaticChecksEnabled() const;
    void setAutomaticChecks(bool enabled);

    Stage stage() const;
    // Made on first need and kept for the life of this object.
    QXUpdateUsageDelegate& usageDelegate();

    ~SoftwareUpdate();

private:
    explicit SoftwareUpdate(Environment environment);
    std::optional<std::string> infoString(const char* key) const;
    void log(const std::string& line) const;
    // The framework's file in the frameworks folder, looked up until found.
    bool findFramework();
    void startWhenIdle();
    void createController();
    void loadFinished(bool loaded, const std::string& error);

    const Environment env_;
    std::shared_ptr<platform::FrameworkBundle> framework_;
    const QXUpdaterControllerEntry* entry_ = nullptr;
    void* controller_ = nullptr;
    bool loading_ = false;
    bool waitingForIdle_ = false;
    std::unique_ptr<QXUpdateUsageDelegate> usageDelegate_;
};
