// The recent-volume warmer's heartbeat: while a welcome screen is on screen,
// the volumes of the six newest recent files get the engine's heartbeat read
// every 2.5 s. Shares the warmer's lock and ledger (RecentPlaysWarmer.hpp).
#include "recents/RecentPlaysWarmer.hpp"

#include "recents/RecentPlays.hpp"
#include "support/AppNotificationNames.hpp"

#include "BrimloPlayerZovudArod/QXVolumeWarmUp.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/UserDefaults.hpp"

#include <cassert>
#include <chrono>

namespace {

// Fractions of a microsecond are cut off; 2.5 s becomes 2500000.
std::chrono::microseconds micros(double seconds) {
    return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

// Owners are compared by identity, also once they are gone.
bool sameOwner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
    // owner_before compares control blocks, which the weak pointers keep alive, so a new object at
    // a reused address is not taken for the old owner.
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::vector<std::string> RecentPlaysWarmer::recentPaths(std::size_t n) const {
    std::vector<std::string> paths;
    for (const RecentPlay& entry : RecentPlays::loadEntries(defaults())) {
        // Checked before the push, so n = 0 gives an empty list and a short history gives fewer
        // than n paths.
        if (paths.size() >= n) break;
        paths.push_back(entry.path);
    }
    return paths;
}

void RecentPlaysWarmer::warmAtLaunch() {
    {
        std::lock_guard guard(lock_);
        // Counted before the dispatch, so busyForTesting sees the work while it is still queued.
        ++queuedWork_;
    }
    deps_.queue->async([self = shared_from_this()] {
        self->beatRecentVolumes(kHeartbeatFiles);
        // Taken only after the call above, which locks the same non-recursive mutex itself.
        std::lock_guard guard(self->lock_);
        --self->queuedWork_;
    });
}

void RecentPlaysWarmer::addHeartbeatListener(const std::weak_ptr<const void>& owner, HeartbeatStateProvider provider) {
    installPauseObservers();
    std::erase_if(heartbeatListeners_,
                  [&](const HeartbeatListener& l) { return l.owner.expired() || sameOwner(l.owner, owner); });
    heartbeatListeners_.push_back({owner, std::move(provider)});
    heartbeatTick();
    // The tick above may already have dropped the new listener because its provider answered gone;
    // then no timer is needed.
    if (heartbeatTimer_ || heartbeatListeners_.empty()) return;
    // The warmer owns the timer, so a strong reference in its callback would be a cycle that keeps
    // both alive.
    std::weak_ptr<RecentPlaysWarmer> weak = weak_from_this();
    heartbeatTimer_ = platform::makeMainTimer([weak] {
        assert(platform::isMainThread());
        if (auto self = weak.lock()) self->heartbeatTick();
    });
    // The first fire is a full interval away because the tick above has already done the immediate
    // beat.
    heartbeatTimer_->arm(micros(kHeartbeatIntervalSeconds), micros(kHeartbeatIntervalSeconds),
                         micros(kHeartbeatToleranceSeconds));
}

void RecentPlaysWarmer::heartbeatTick() {
    bool wanted = false;
    // A provider may register again from inside; walk a copy.
    std::vector<HeartbeatListener> listeners = heartbeatListeners_;
    std::vector<HeartbeatListener> kept;
    for (auto& listener : listeners) {
        if (listener.owner.expired()) continue;
        // A listener without a provider counts as gone and is dropped. Of three listeners
        // answering paused, active and gone, two are kept and the one active answer is enough to
        // beat.
        const WelcomeHeartbeatState state = listener.provider ? listener.provider() : WelcomeHeartbeatState::gone;
        if (state == WelcomeHeartbeatState::gone) continue;
        if (state == WelcomeHeartbeatState::active) wanted = true;
        kept.push_back(std::move(listener));
    }
    heartbeatListeners_ = std::move(kept);
    if (heartbeatListeners_.empty()) {
        if (heartbeatTimer_) {
            // This may run inside the timer's own fire: park it now, let it go on a later turn.
            heartbeatTimer_->park();
            // The move leaves heartbeatTimer_ null at once, so a listener added before the posted
            // block runs gets a fresh timer. The shared pointer makes the lambda copyable, and its
            // last copy destroys the old timer.
            std::shared_ptr<platform::MainTimer> finished(std::move(heartbeatTimer_));
            platform::postToMain([finished] {});
        }
        return;
    }
    // Checked after the listeners were pruned, so dead ones also go while paused or busy. The
    // timer keeps running in those states and simply skips the beat.
    if (!wanted || heartbeatPaused_ || !isIdle()) return;
    std::vector<std::string> paths = recentPaths(kHeartbeatFiles);
    if (paths.empty()) return;
    {
        std::lock_guard guard(lock_);
        ++queuedWork_;
    }
    deps_.queue->async([self = shared_from_this(), paths = std::move(paths)] {
        self->beatVolumes(paths);
        std::lock_guard guard(self->lock_);
        --self->queuedWork_;
    });
}

void RecentPlaysWarmer::beatRecentVolumes(std::size_t n) { beatVolumes(recentPaths(n)); }

void RecentPlaysWarmer::beatVolumes(const std::vector<std::string>& paths) {
    std::vector<std::string> chosen;
    {
        // The choice is made in one pass under the lock; the access check and the dispatch follow
        // without it, since mayTouch may take the granted list's lock.
        std::lock_guard guard(lock_);
        std::set<std::int32_t> devices;
        for (const auto& path : paths) {
            if (nonNetworkPaths_.count(path)) continue;
            // Skips only a path whose volume key is already known; one without a key goes on to
            // the next checks.
            if (auto key = ledger_.volumeKeyByPath.find(path);
                key != ledger_.volumeKeyByPath.end() && ledger_.volumeReadSeqInFlight.count(key->second))
                continue;
            if (auto device = beatDeviceByPath_.find(path); device != beatDeviceByPath_.end()) {
                // One beat per device and call: the first file of a share wakes it.
                if (!devices.insert(device->second).second) continue;
            }
            if (beatInFlightPaths_.count(path)) continue;
            chosen.push_back(path);
        }
    }
    for (const auto& path : chosen) {
        // Never a beat where it would prompt for access.
        if (!mayTouch(path)) continue;
        {
            std::lock_guard guard(lock_);
            // Checked again because the lock was released in between: another call may have queued
            // this path, or the list may name it twice. The insert claims the path until
            // beatVolume erases it.
            if (!beatInFlightPaths_.insert(path).second) continue;
            // Raised before the enclosing block lowers its own count, so queuedWork_ does not
            // touch zero between the choice and the beats.
            ++queuedWork_;
        }
        deps_.queue->async([self = shared_from_this(), path] {
            self->beatVolume(path);
            std::lock_guard guard(self->lock_);
            --self->queuedWork_;
        });
    }
}

void RecentPlaysWarmer::beatVolume(const std::string& path) {
    // Zero means that no device was reported, and is not stored below.
    std::int32_t device = 0;
    const std::int32_t result = deps_.heartbeatBeat ? deps_.heartbeatBeat(path.c_str(), kHeartbeatBeatIntervalMs, &device)
                                                    : QXVolumeHeartbeatBeat(path.c_str(), kHeartbeatBeatIntervalMs, &device);
    // Locked only after the engine's read, which may stall on a slow share and would otherwise
    // hold up every user of the ledger.
    std::lock_guard guard(lock_);
    beatInFlightPaths_.erase(path);
    // A path marked here gets no further beats until the set is emptied. A throttled beat that
    // reports a device still teaches it, while an error without one changes neither set, so a
    // later tick tries the path again.
    if (result == -1) nonNetworkPaths_.insert(path);
    else if (device != 0) beatDeviceByPath_[path] = device;
    // The 65th entry empties the whole collection, the newest included. That costs only
    // relearning: the next beat of each path fills it again.
    if (beatDeviceByPath_.size() > kHeartbeatMemoryLimit) beatDeviceByPath_.clear();
    if (nonNetworkPaths_.size() > kHeartbeatMemoryLimit) nonNetworkPaths_.clear();
}

void RecentPlaysWarmer::installPauseObservers() {
    // Later listeners find the registrations in place; without this check each would add four more
    // observers.
    if (!pauseObservers_.empty()) return;
    platform::NotificationCenter& center = deps_.notifications ? *deps_.notifications : platform::NotificationCenter::defaultCenter();
    std::weak_ptr<RecentPlaysWarmer> weak = weak_from_this();
    const auto observe = [&](const char* name, bool pause) {
        // Delivered on the main queue because heartbeatPaused_ has no lock and belongs to the main
        // thread.
        pauseObservers_.push_back(center.observe(name, nullptr, platform::mainQueue(), [weak, pause](const platform::Notification&) {
            assert(platform::isMainThread());
            auto self = weak.lock();
            if (!self) return;
            if (pause) self->pauseHeartbeat();
            else self->resumeHeartbeat();
        }));
    };
    observe(kScreensDidSleepNotification, true);
    observe(kScreenIsLockedNotification, true);
    observe(kScreensDidWakeNotification, false);
    observe(kScreenIsUnlockedNotification, false);
}

// The timer and the listeners stay; only the beat is held back, in heartbeatTick.
void RecentPlaysWarmer::pauseHeartbeat() { heartbeatPaused_ = true; }

void RecentPlaysWarmer::resumeHeartbeat() {
    // Cleared before the tick, which would otherwise return without a beat. Ticking here saves
    // waiting up to 2.5 s for the timer.
    heartbeatPaused_ = false;
    if (!heartbeatListeners_.empty()) heartbeatTick();
}
