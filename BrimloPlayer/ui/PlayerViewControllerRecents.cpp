// Opening a recent play by its path (the welcome screen's rows, the recent
// menus). Recent files often live on volumes that sleep, were unmounted or are
// gone, so the window first checks off the main thread whether the file and
// its folder still exist: it opens a file that exists, drops the entry of a
// file deleted from a folder that is still there, and says so when the whole
// volume is missing. A sleeping volume can make that check slow, so the open
// goes ahead anyway after 0.25 s. Per-window tokens make exactly one of the
// two outcomes act, and only for the window's newest request.
//
// Main thread, except the existence checks (global user-initiated queue) and
// the removal of the entry (the resume-save queue).
#include "ui/PlayerViewController.hpp"

#include "ui/PlayerView.hpp"

#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "support/LocalizedText.hpp"

#include "platform/Clock.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"

#include <QWidget>

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

namespace {

constexpr double kRecentOpenFallbackSeconds = 0.25;

struct RecentProbeRequester {
    std::weak_ptr<PlayerViewController> controller;
    std::int64_t token = 0;
};

// Process-wide, main thread only: the paths whose probe runs, and the latest
// window that asked for each.
std::set<std::string>& recentProbeInFlightPaths() {
    static std::set<std::string> paths;
    return paths;
}
std::map<std::string, RecentProbeRequester>& recentProbeRequesters() {
    static std::map<std::string, RecentProbeRequester> requesters;
    return requesters;
}

bool pathExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

void PlayerViewController::openRecent(const std::string& path) {
    const bool debug = platform::log::debugEnabled();
    const double requestedAt = debug ? platform::clock::uptimeSeconds() : 0;
    const long windowNumber = hostWindow() ? static_cast<long>(hostWindow()->internalWinId()) : -1;
    if (deps_.gate) deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    recentOpenToken_ += 1;
    const std::int64_t token = recentOpenToken_;
    if (debug) {
        platform::log::debug("[RecentOpen] window=%ld token=%ld requested file=%s", windowNumber, long(token),
                             std::filesystem::path(path).filename().c_str());
    }
    if (QWidget* window = hostWindow()) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    recentProbeRequesters().insert_or_assign(path, RecentProbeRequester{weak_from_this(), token});
    // One probe per path: a second request shares the running one's result.
    if (recentProbeInFlightPaths().insert(path).second) {
        auto executor = mainExecutor();
        const platform::QueuePtr probeQueue =
            deps_.recentProbeQueue ? deps_.recentProbeQueue : platform::globalQueue(platform::Qos::userInitiated);
        probeQueue->async([executor, path, windowNumber, token, requestedAt, debug] {
            RecentOpenProbe probe;
            probe.path = path;
            probe.exists = pathExists(path);
            probe.parentExists = probe.exists || pathExists(std::filesystem::path(path).parent_path().string());
            if (debug) {
                platform::log::debug(
                    "[RecentOpen] window=%ld token=%ld probe completed +%.0fms exists=%d parentExists=%d", windowNumber,
                    long(token), (platform::clock::uptimeSeconds() - requestedAt) * 1000.0, int(probe.exists),
                    int(probe.parentExists));
            }
            if (executor) executor->post([probe] { finishRecentOpenProbe(probe); });
        });
    }
    afterWeakly(kRecentOpenFallbackSeconds, [token, windowNumber, requestedAt, path](PlayerViewController& self) {
        self.recentOpenFallback(token, windowNumber, requestedAt, path);
    });
}

void PlayerViewController::finishRecentOpenProbe(const RecentOpenProbe& probe) {
    recentProbeInFlightPaths().erase(probe.path);
    auto& requesters = recentProbeRequesters();
    const auto found = requesters.find(probe.path);
    if (found == requesters.end()) return;
    const RecentProbeRequester requester = found->second;
    requesters.erase(found);
    auto self = requester.controller.lock();
    if (!self) return;
    if (requester.token != self->recentOpenToken_ || requester.token <= self->recentOpenSettled_) return;
    self->recentOpenSettled_ = requester.token;
    if (probe.exists) {
        self->open(platform::Url::fileURL(probe.path));
        return;
    }
    if (probe.parentExists) {
        // Gone from a folder that is still there: the entry goes too.
        platform::UserDefaults* store = &self->defaults();
        std::weak_ptr<PlayerViewController> weak = self;
        auto executor = self->mainExecutor();
        resumeSaveQueue()->async([store, path = probe.path, weak, executor] {
            RecentPlays::removeEntry(path, *store);
            if (executor) {
                executor->post([weak] {
                    if (auto window = weak.lock()) window->showMissingRemoved();
                });
            }
        });
        return;
    }
    // The whole volume is missing: the entry stays for when it is back.
    if (self->welcome_) self->welcome_->showNotice(localizedText("welcome.volumeUnavailable"));
}

void PlayerViewController::showMissingRemoved() {
    if (!welcome_) return;
    welcome_->reloadEntries();
    welcome_->showNotice(localizedText("welcome.missingRemoved"));
}

void PlayerViewController::recentOpenFallback(std::int64_t token, long windowNumber, double requestedAt,
                                              const std::string& path) {
    if (token != recentOpenToken_ || token <= recentOpenSettled_) return;
    recentOpenSettled_ = token;
    if (platform::log::debugEnabled()) {
        platform::log::debug("[RecentOpen] window=%ld token=%ld probe fallback +%.0fms", windowNumber, long(token),
                             (platform::clock::uptimeSeconds() - requestedAt) * 1000.0);
    }
    open(platform::Url::fileURL(path));
}
