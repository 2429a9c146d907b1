/*
 * Brings the updater up in steps: start loads the framework on a utility queue, loadFinished takes
 * the result on the main thread, startWhenIdle polls the playback gate, and createController
 * resolves the entry table and makes the controller. checkNow skips the queue and the gate but
 * ends in the same createController. A non-null controller_ marks the end of this path, and
 * callers test it before making one. Queued closures hold weak pointers, so they do nothing once
 * the object is gone.
 */
#include "shell/SoftwareUpdate.hpp"

#include "shell/QXUpdateUsageDelegate.hpp"
#include "support/PlaybackIOGate.hpp"

#include "platform/Bundle.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/FrameworkBundle.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/UserDefaults.hpp"

#include <chrono>

namespace {

// The cast drops any fraction of a microsecond; 30.0 becomes 30,000,000.
std::chrono::microseconds seconds(double s) { return std::chrono::microseconds(static_cast<std::int64_t>(s * 1e6)); }

}  // namespace

SoftwareUpdate& SoftwareUpdate::shared() {
    // Held by a shared_ptr even though it is a singleton, because weak_from_this yields a usable
    // pointer only for an object under shared ownership.
    static const std::shared_ptr<SoftwareUpdate> instance = [] {
        Environment env;
        env.info = platform::Bundle::main().infoDictionary();
        env.defaults = &platform::UserDefaults::standard();
        env.gate = &PlaybackIOGate::shared();
        env.frameworksFolder = platform::Bundle::main().privateFrameworksPath();
        return create(std::move(env));
    }();
    return *instance;
}

std::shared_ptr<SoftwareUpdate> SoftwareUpdate::create(Environment environment) {
    // make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<SoftwareUpdate>(new SoftwareUpdate(std::move(environment)));
}

SoftwareUpdate::SoftwareUpdate(Environment environment) : env_(std::move(environment)) {}

// Defined here, where QXUpdateUsageDelegate is a complete type, as the unique_ptr member needs
// that to delete it.
SoftwareUpdate::~SoftwareUpdate() = default;

std::optional<std::string> SoftwareUpdate::infoString(const char* key) const {
    const auto it = env_.info.find(key);
    if (it == env_.info.end()) return std::nullopt;
    // An entry that holds no string is treated like a missing one.
    if (const std::string* s = it->second.asString()) return *s;
    return std::nullopt;
}

void SoftwareUpdate::log(const std::string& line) const {
    if (env_.logLine) env_.logLine(line);
    else platform::log::writeLine(line);
}

bool SoftwareUpdate::isConfigured() const {
    const auto feed = infoString(kFeedAddressKey);
    const auto key = infoString(kSigningKeyKey);
    return feed && !feed->empty() && key && !key->empty();
}

bool SoftwareUpdate::isUsageReportingEnabled() const {
    if (!isConfigured()) return false;
    const auto it = env_.info.find(kUsageEnabledKey);
    // The first asBool test asks whether there is a value at all, the second reads it; a missing
    // entry or one without a boolean counts as off.
    if (it == env_.info.end() || !it->second.asBool() || !*it->second.asBool()) return false;
    const auto feed = infoString(kFeedAddressKey);
    return feed && isBuiltInFeedAddress(*feed);
}

SoftwareUpdate::Stage SoftwareUpdate::stage() const {
    // The furthest stage is tested first because checkNow can make the controller while a
    // background load or an idle retry is still pending, leaving those flags set.
    if (controller_) return Stage::controllerCreated;
    if (loading_) return Stage::loading;
    if (waitingForIdle_) return Stage::waitingForIdle;
    return Stage::notStarted;
}

QXUpdateUsageDelegate& SoftwareUpdate::usageDelegate() {
    if (!usageDelegate_) {
        // This object owns the delegate, which owns the callable; a shared pointer in it would
        // form a cycle and keep both alive. env_.defaults must be non-null by this point.
        std::weak_ptr<SoftwareUpdate> weak = weak_from_this();
        usageDelegate_ = std::make_unique<QXUpdateUsageDelegate>(
            *env_.defaults,
            [weak] {
                auto self = weak.lock();
                return self && self->isUsageReportingEnabled();
            },
            QXUpdateUsageDelegate::kIdentifierKey);
    }
    return *usageDelegate_;
}

bool SoftwareUpdate::findFramework() {
    if (!framework_) framework_ = platform::FrameworkBundle::inFolder(env_.frameworksFolder, env_.frameworkFile);
    return framework_ != nullptr;
}

void SoftwareUpdate::start() {
    if (!isConfigured() || controller_ || loading_) return;
    // No framework shipped: silently without updates.
    if (!findFramework()) return;
    // Set before the work is queued, so another start during the load returns early.
    loading_ = true;
    std::weak_ptr<SoftwareUpdate> weak = weak_from_this();
    // The worker gets its own reference to the framework, which keeps it alive during the load
    // even if this object goes away. It touches no member here; the result travels back through
    // the main queue.
    std::shared_ptr<platform::FrameworkBundle> framework = framework_;
    platform::globalQueue(platform::Qos::utility)->async([weak, framework] {
        std::string error;
        const bool loaded = framework->load(&error);
        platform::postToMain([weak, loaded, error] {
            if (auto self = weak.lock()) self->loadFinished(loaded, error);
        });
    });
}

void SoftwareUpdate::loadFinished(bool loaded, const std::string& error) {
    // Cleared on failure too, so a later start can try again.
    loading_ = false;
    if (!loaded) {
        log("[Updater] The update framework failed to load: " + error);
        return;
    }
    startWhenIdle();
}

void SoftwareUpdate::startWhenIdle() {
    waitingForIdle_ = false;
    // checkNow or another pending retry may have made the controller since this call was
    // scheduled.
    if (controller_) return;
    // Without a gate the start never waits. With one, the test repeats every 30 s: if playback
    // ends 70 s after the load, the tests at 0, 30 and 60 s fail and the one at 90 s goes ahead.
    if (!env_.gate || env_.gate->isIdle()) {
        createController();
        return;
    }
    waitingForIdle_ = true;
    std::weak_ptr<SoftwareUpdate> weak = weak_from_this();
    platform::postToMainAfter(seconds(kIdleRetrySeconds), [weak] {
        if (auto self = weak.lock()) self->startWhenIdle();
    });
}

void SoftwareUpdate::createController() {
    platform::FrameworkBundle::Failure failure{};
    const auto* entry = framework_ ? framework_->entryTable<QXUpdaterControllerEntry>(
                                         QX_UPDATER_CONTROLLER_SYMBOL, QX_UPDATER_ENTRY_VERSION, &failure)
                                   : nullptr;
    if (!entry) {
        if (failure == platform::FrameworkBundle::Failure::versionMismatch)
            log("[Updater] Interface mismatch: the updater controller of the update framework does not match");
        else
            log("[Updater] The update framework failed to load: its updater controller is missing");
        return;
    }
    // Both functions must be present before the controller is made, since checkNow later calls
    // checkForUpdates without testing it.
    void* controller = entry->createController && entry->checkForUpdates
                           ? entry->createController(1, usageDelegate().cDelegate(), nullptr)
                           : nullptr;
    if (!controller) {
        log("[Updater] Interface mismatch: the updater controller of the update framework does not match");
        return;
    }
    // Set together and only on success, so a non-null controller_ implies a usable entry_.
    entry_ = entry;
    controller_ = controller;
    if (platform::log::debugEnabled()) log("[Updater] Update scheduling started");
}

void SoftwareUpdate::checkNow() {
    if (!controller_ && isConfigured()) {
        if (findFramework()) {
            std::string error;
            // Loads on the calling thread without asking the gate, because the user is waiting for
            // the check.
            if (framework_->load(&error)) createController();
            else log("[Updater] The update framework failed to load: " + error);
        }
    }
    if (controller_) entry_->checkForUpdates(controller_);
}

bool SoftwareUpdate::automaticChecksEnabled() const {
    if (env_.defaults) {
        // The user's stored choice wins over the dictionary default: stored false with a
        // dictionary value of true gives false. With neither, checks are on.
        if (auto stored = env_.defaults->boolForKey(kAutomaticChecksKey)) return *stored;
    }
    const auto it = env_.info.find(kAutomaticChecksKey);
    if (it != env_.info.end() && it->second.asBool()) return *it->second.asBool();
    return true;
}

void SoftwareUpdate::setAutomaticChecks(bool enabled) {
    start();
    // start only queues work, so a controller exists here only if it was made earlier; otherwise
    // the choice is just stored. The updater functions are optional in the table and are tested at
    // each use.
    void* updater = controller_ && entry_->updater ? entry_->updater(controller_) : nullptr;
    if (updater && entry_->setAutomaticallyChecksForUpdates) entry_->setAutomaticallyChecksForUpdates(updater, enabled ? 1 : 0);
    // Also kept here, whatever the framework does with it: the menu's check
    // mark reads this setting.
    if (env_.defaults) env_.defaults->set(kAutomaticChecksKey, platform::DefaultsValue(enabled));
}
