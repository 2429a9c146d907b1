// Prepares the ground for opening a recent file while the welcome view shows
// the recent plays: recently played files often sit on disks that spin down or
// shares that drop idle connections, and the first read after a pause stalls.
//
//  - Volume wake (warmRecents): for each of the first six recent files, one
//    4 KiB read where playback would resume, at most once per volume per 30 s.
//  - Intent warm (warmFile): for the file the user will most likely open, the
//    engine's speculative open from the resume position for 3 s of media, or,
//    for containers the engine does not warm that way, the first MiB and the
//    last 256 KiB of the file in 128 KiB reads.
//  - Crash guard: a file the engine was opening speculatively when the process
//    died ("qx.warm.inFlight" left behind) moves to "qx.warm.blocked" (newest
//    last, at most 20) and is never opened speculatively again; it still gets
//    the plain read-ahead.
//
//  - Volume heartbeat (addHeartbeatListener): while a welcome screen is on
//    screen, every 2.5 s the engine's heartbeat read (QXVolumeHeartbeatBeat)
//    on the six newest recent files, which touches only network volumes and at
//    most once per device every 2 s, so shares keep their connections and the
//    first open of a recent file does not stall. It pauses while the screens
//    sleep or are locked, while playback is busy, and stops with the last
//    listener. warmAtLaunch beats once on a launch without a file.
//
// Everything gives way to playback: nothing starts, and running reads stop
// between chunks, while the playback I/O gate is busy or quiet, except the
// speculative warm of the very file the user is opening from the recents
// (recentOpenTargetPath). One read in flight per volume; a newer intent
// replaces an older pending one. Reads run at the idle I/O class, open with
// O_NONBLOCK (a FIFO never blocks a warm) and touch only regular files in
// places that are unclassified or granted (QXOpenPanelUsageTracker).
//
// Threads: warmRecents and warmFile on the main thread (any thread works);
// the heartbeat's listeners, timer and paused flag on the main thread only;
// the reads on the global utility queue; the engine calls the yield callback
// on the reading thread. One mutex guards all state and is never held across
// a read, an open, a dispatch or an engine call, nor together with the gate's
// or the granted list's locks.
#pragma once

#include "recents/RecentPlay.hpp"
#include "recents/RecentWarmVolumeLedger.hpp"
#include "recents/WelcomeHeartbeatState.hpp"

#include "platform/MainExecutor.hpp"
#include "platform/NotificationCenter.hpp"

#include "platform/DispatchQueue.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class PlaybackIOGate;
namespace platform {
class UserDefaults;
}

class RecentPlaysWarmer : public std::enable_shared_from_this<RecentPlaysWarmer> {
public:
    static constexpr const char* kInFlightKey = "qx.warm.inFlight";
    static constexpr const char* kBlockedKey = "qx.warm.blocked";
    static constexpr std::size_t kMaxBlocked = 20;
    static constexpr std::size_t kMaxWokenFiles = 6;
    static constexpr double kVolumeWakeInterval = 30;  // seconds between wakes of one volume
    static constexpr double kIntentWarmInterval = 20;  // seconds after a successful warm of a path
    static constexpr std::size_t kWakeBytes = 4096;
    static constexpr std::size_t kIntentStatePruneAbove = 32;
    static constexpr off_t kHeadBytes = 1 << 20;
    static constexpr off_t kTailBytes = 256 << 10;
    static constexpr std::size_t kReadAheadChunk = 128 << 10;
    static constexpr double kSpeculativeSpanSeconds = 3.0;
    // Heartbeat: files per tick, the tick and its tolerance, the interval the
    // engine keeps between two beats of one device, and the size above which
    // the learned path sets are emptied.
    static constexpr std::size_t kHeartbeatFiles = 6;
    static constexpr double kHeartbeatIntervalSeconds = 2.5;
    static constexpr double kHeartbeatToleranceSeconds = 0.3;
    static constexpr std::int32_t kHeartbeatBeatIntervalMs = 2500;
    static constexpr std::size_t kHeartbeatMemoryLimit = 64;

    // The engine's heartbeat read: 1 beat, 0 throttled, -1 not a network
    // volume (or bad arguments), -2 error; writes the device of a network file.
    using HeartbeatBeat = std::function<std::int32_t(const char* path, std::int32_t intervalMs, std::int32_t* deviceOut)>;
    using HeartbeatStateProvider = std::function<WelcomeHeartbeatState()>;

    using SpeculativeOpen = std::function<std::int64_t(const char* path, int (*yield)(void*), void* context,
                                                       double startSeconds, double spanSeconds)>;

    struct Dependencies {
        platform::UserDefaults* defaults = nullptr;  // null: the standard store
        PlaybackIOGate* gate = nullptr;              // null: the shared gate
        SpeculativeOpen speculativeOpen;             // empty: the engine's QXSpeculativeOpenWarm
        platform::QueuePtr queue;                    // null: the global utility queue
        // Whether background work may touch the path; empty: classify it and
        // ask the granted list.
        std::function<bool(const std::string& path)> mayTouch;
        // Told of every warm read (path, offset, bytes asked), on the reading
        // thread; for the benchmark and the tests.
        std::function<void(const std::string& path, off_t offset, std::size_t bytes)> readObserver;
        HeartbeatBeat heartbeatBeat;                          // empty: the engine's QXVolumeHeartbeatBeat
        platform::NotificationCenter* notifications = nullptr;  // null: the default centre
    };

    // A recent file to wake: its path and where playback would resume, as a
    // fraction of its duration in [0, 1].
    struct WakeCandidate {
        std::string path;
        double fraction = 0;
    };

    // The process-wide warmer, created on first use.
    static const std::shared_ptr<RecentPlaysWarmer>& shared();
    explicit RecentPlaysWarmer(Dependencies dependencies);
    ~RecentPlaysWarmer();

    // The wake candidates of the first six recent plays: the stored resume
    // position (else the entry's position) over the duration, clamped to
    // [0, 1]; 0 when the duration is not positive or the play is done.
    static std::vector<WakeCandidate> wakeCandidates(const std::vector<RecentPlay>& entries,
                                                     const platform::UserDefaults& defaults);

    void warmRecents(const std::vector<WakeCandidate>& candidates);
    // automatic: the window warms the newest file on its own (false: the
    // pointer rests on a row).
    void warmFile(const std::string& path, bool automatic);
    // --- Volume heartbeat ------------------------------------------------------

    // A launch without a file: one beat of the six newest recent files, queued.
    void warmAtLaunch();
    // Main thread. Replaces the owner's earlier listener (and drops listeners
    // whose owner is gone), ticks at once and starts the 2.5 s timer when none
    // runs. The listener lives while its owner does and its provider does not
    // answer gone.
    void addHeartbeatListener(const std::weak_ptr<const void>& owner, HeartbeatStateProvider provider);
    // Main thread: one tick (what the timer runs).
    void heartbeatTick();
    // Beats the volumes of the first n recent plays.
    void beatRecentVolumes(std::size_t n);
    // Skips the paths known not to lie on a network volume, on a volume the
    // warmer is reading, on a device already chosen in this call, with a beat
    // queued or running, or in an ungranted place; queues a beat for the rest.
    void beatVolumes(const std::vector<std::string>& paths);
    // Main thread: the screens slept or were locked, and woke or were unlocked.
    void pauseHeartbeat();
    void resumeHeartbeat();
    bool heartbeatTimerRunning() const { return heartbeatTimer_ != nullptr; }
    std::size_t heartbeatListenerCount() const { return heartbeatListeners_.size(); }
    bool heartbeatPaused() const { return heartbeatPaused_; }

    // At normal termination: nothing is being opened speculatively any more.
    void clearInFlightMarker();

    // Shared with the player window.
    void setIntentWarmRequested(bool requested);
    bool intentWarmRequested() const;
    void setRecentOpenTargetPath(std::optional<std::string> path);

    // --- Building blocks of the above, open for the tests --------------------

    // Where a wake reads: 0 for a fraction not above 0, else the smaller of
    // (size - 4096, at least 0) and fraction x size.
    static off_t wakeOffset(double fraction, off_t size);
    // The head and tail ranges [begin, end) of a read-ahead.
    static std::pair<std::pair<off_t, off_t>, std::pair<off_t, off_t>> readAheadRanges(off_t size);
    // The engine's yield callback; context is a SpecWarmYield.
    static int speculativeWarmYield(void* context);
    // Crash guard: the resume position to warm from, or none when blocked.
    std::optional<double> beginGuardedWarm(const std::string& path);
    void endGuardedWarm(const std::string& path);
    // The volume key of a path ("fsid:a:b"), or none when statfs fails.
    static std::optional<std::string> volumeKeyOf(const std::string& path);
    // True while any wake or intent warm is queued or running.
    bool busyForTesting() const;
    RecentWarmVolumeLedger ledgerForTesting() const;
    std::map<std::string, RecentIntentWarmState> intentStatesForTesting() const;

    class SpecWarmYield {
    public:
        RecentPlaysWarmer* warmer = nullptr;
        std::string path;
        std::string volumeKey;
        bool didYield = false;
    };

private:
    bool isIdle() const;
    bool mayTouch(const std::string& path) const;
    void wakeVolume(const std::string& path, double fraction);
    void finishWakeRead(const std::string& key);
    void dispatchIntentWarm(const std::string& path);
    void runIntentWarm(const std::string& path);
    void finishIntentWarm(const std::string& path, bool success, const std::optional<std::string>& key);
    void startPendingWarm(const std::string& key);
    bool shouldYieldRead(const std::string& key, const std::string& path) const;
    void observeRead(const std::string& path, off_t offset, std::size_t bytes) const;
    platform::UserDefaults& defaults() const;
    void storeInFlightLocked();
    void installPauseObservers();
    void beatVolume(const std::string& path);
    std::vector<std::string> recentPaths(std::size_t n) const;

    struct HeartbeatListener {
        std::weak_ptr<const void> owner;
        HeartbeatStateProvider provider;
    };

    Dependencies deps_;

    mutable std::mutex lock_;
    RecentWarmVolumeLedger ledger_;                                       // guarded by lock_
    std::map<std::string, RecentIntentWarmState> intentWarmStateByPath_;  // guarded by lock_
    std::vector<std::string> inFlightGuarded_;                            // guarded by lock_
    bool movedLeftovers_ = false;                                         // guarded by lock_
    bool intentWarmRequested_ = false;                                    // guarded by lock_
    std::optional<std::string> recentOpenTargetPath_;                     // guarded by lock_
    int queuedWork_ = 0;                                                  // guarded by lock_
    // Heartbeat: paths the engine called not networked, the device it reported
    // per path, and paths whose beat is queued or running.
    std::set<std::string> nonNetworkPaths_;                               // guarded by lock_
    std::map<std::string, std::int32_t> beatDeviceByPath_;                // guarded by lock_
    std::set<std::string> beatInFlightPaths_;                             // guarded by lock_

    // Heartbeat, main thread only.
    std::vector<HeartbeatListener> heartbeatListeners_;
    std::unique_ptr<platform::MainTimer> heartbeatTimer_;
    bool heartbeatPaused_ = false;
    std::vector<platform::NotificationCenter::Registration> pauseObservers_;
};
