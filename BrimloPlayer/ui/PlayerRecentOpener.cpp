/*
 * Turns a request for a path into an open, a removed entry or a notice. openRecent starts two
 * racing routes: a file probe on a background queue, which ends in finishProbe, and a timer, which
 * ends in fallback. Both return through the executor and compare their token with token_ and
 * settled_; the first to pass sets settled_ and so shuts out the other. Probes are shared between
 * windows through two process-wide collections, which openRecent fills and finishProbe empties.
 */
#include "ui/PlayerRecentOpener.hpp"

#include "player/WelcomeScreen.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "support/LocalizedText.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <QWidget>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

namespace {

constexpr double kRecentOpenFallbackSeconds = 0.25;

// Who receives a probe's result. The token is kept beside the opener because the opener may have
// moved on to a newer request by then.
struct ProbeRequester {
    std::weak_ptr<PlayerRecentOpener> opener;
    std::int64_t token = 0;
};

// Process-wide, main thread only: the paths whose probe runs, and the latest
// window that asked for each.
std::set<std::string>& probesInFlight() {
    static std::set<std::string> paths;
    return paths;
}
std::map<std::string, ProbeRequester>& probeRequesters() {
    static std::map<std::string, ProbeRequester> requesters;
    return requesters;
}

// With the error_code overload a file system error does not throw on the probe queue; it counts as
// a missing file.
bool pathExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

std::shared_ptr<PlayerRecentOpener> PlayerRecentOpener::create(Environment environment) {
    return std::shared_ptr<PlayerRecentOpener>(new PlayerRecentOpener(std::move(environment)));
}

PlayerRecentOpener::PlayerRecentOpener(Environment environment) : env_(std::move(environment)) {}

void PlayerRecentOpener::openRecent(const std::string& path) {
    const bool debug = platform::log::debugEnabled();
    const double requestedAt = debug ? platform::clock::uptimeSeconds() : 0;
    const long windowNumber = window() ? static_cast<long>(window()->internalWinId()) : -1;
    if (env_.interaction) env_.interaction();
    // A new token makes each earlier request of this window stale, for its probe result and its
    // timer alike.
    token_ += 1;
    const std::int64_t token = token_;
    if (debug) {
        platform::log::debug("[RecentOpen] window=%ld token=%ld requested file=%s", windowNumber, long(token),
                             std::filesystem::path(path).filename().c_str());
    }
    if (QWidget* host = window()) {
        host->show();
        host->raise();
        host->activateWindow();
    }
    // Replaces an earlier requester of the same path even while its probe runs, so the result goes
    // to the latest one. Another window that asked before is left to its own fallback.
    probeRequesters().insert_or_assign(path, ProbeRequester{weak_from_this(), token});
    const std::shared_ptr<platform::MainExecutor> executor = env_.executor;
    // One probe per path: a second request shares the running one's result.
    if (probesInFlight().insert(path).second) {
        const platform::QueuePtr probeQueue =
            env_.probeQueue ? env_.probeQueue : platform::globalQueue(platform::Qos::userInitiated);
        probeQueue->async([executor, path, windowNumber, token, requestedAt, debug] {
            Probe probe;
            probe.path = path;
            probe.exists = pathExists(path);
            // The folder is looked up only when the file is missing; an existing file implies its
            // folder and saves a second access to a slow volume.
            probe.parentExists = probe.exists || pathExists(std::filesystem::path(path).parent_path().string());
            if (debug) {
                platform::log::debug(
                    "[RecentOpen] window=%ld token=%ld probe completed +%.0fms exists=%d parentExists=%d", windowNumber,
                    long(token), (platform::clock::uptimeSeconds() - requestedAt) * 1000.0, int(probe.exists),
                    int(probe.parentExists));
            }
            if (executor) executor->post([probe] { finishProbe(probe); });
        });
    }
    if (!executor) return;
    std::weak_ptr<PlayerRecentOpener> weak = weak_from_this();
    const auto delay = std::chrono::microseconds(std::llround(kRecentOpenFallbackSeconds * 1e6));
    executor->postAfter(delay, [weak, token, windowNumber, requestedAt, path] {
        if (auto self = weak.lock()) self->fallback(token, windowNumber, requestedAt, path);
    });
}

void PlayerRecentOpener::finishProbe(const Probe& probe) {
    // Cleared before any early return, so that a later request for this path can start a new
    // probe.
    probesInFlight().erase(probe.path);
    auto& requesters = probeRequesters();
    const auto found = requesters.find(probe.path);
    if (found == requesters.end()) return;
    const ProbeRequester requester = found->second;
    requesters.erase(found);
    auto self = requester.opener.lock();
    if (!self) return;
    // With token_ at 3 and settled_ at 2, the result for token 3 passes and raises settled_ to 3;
    // the timer for 3 then stops at the same test. If the timer came first, the late result does
    // nothing, not even remove the entry.
    if (requester.token != self->token_ || requester.token <= self->settled_) return;
    self->settled_ = requester.token;
    if (probe.exists) {
        if (self->env_.open) self->env_.open(platform::Url::fileURL(probe.path));
        return;
    }
    if (probe.parentExists) {
        // Gone from a folder that is still there: the entry goes too.
        platform::UserDefaults* store = self->env_.defaults;
        if (!store) return;
        std::weak_ptr<PlayerRecentOpener> weak = self;
        auto executor = self->env_.executor;
        // The removal runs on the queue that also writes resume positions, and the welcome screen
        // hears of it only afterwards, so its reload no longer finds the entry.
        resumeSaveQueue()->async([store, path = probe.path, weak, executor] {
            RecentPlays::removeEntry(path, *store);
            if (executor) {
                executor->post([weak] {
                    if (auto opener = weak.lock()) opener->showMissingRemoved();
                });
            }
        });
        return;
    }
    // The whole volume is missing: the entry stays for when it is back.
    if (WelcomeScreen* welcome = self->env_.welcome ? self->env_.welcome() : nullptr)
        welcome->showNotice(localizedText("welcome.volumeUnavailable"));
}

void PlayerRecentOpener::showMissingRemoved() {
    WelcomeScreen* welcome = env_.welcome ? env_.welcome() : nullptr;
    if (!welcome) return;
    welcome->reloadEntries();
    welcome->showNotice(localizedText("welcome.missingRemoved"));
}

void PlayerRecentOpener::fallback(std::int64_t token, long windowNumber, double requestedAt, const std::string& path) {
    if (token != token_ || token <= settled_) return;
    // Settled before the open: a probe that finishes later can neither open the file a second time
    // nor report it missing.
    settled_ = token;
    if (platform::log::debugEnabled()) {
        platform::log::debug("[RecentOpen] window=%ld token=%ld probe fallback +%.0fms", windowNumber, long(token),
                             (platform::clock::uptimeSeconds() - requestedAt) * 1000.0);
    }
    if (env_.open) env_.open(platform::Url::fileURL(path));
}
