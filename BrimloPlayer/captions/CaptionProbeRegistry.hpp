// The process-wide list of the player cores of the open player windows (their
// media-status role, the only one it asks), held weakly, through which caption work asks whether playback is busy: allIdle()
// is true only while every registered core reports its background work idle
// (start-up, seek and buffering settled). Caption readers pause while it is
// false. The registry never keeps a core alive; a destroyed core is skipped
// and pruned by the next registration change.
//
// Threads: registerCore and unregisterCore on the main thread; allIdle and
// liveCores from any thread. A core must die on the main thread, so allIdle
// asks each core's backgroundWorkIdle() (lock-free and quick in the engine)
// while it holds the lock: once unregisterCore has returned no other thread
// still holds that core, and a window that unregisters before it lets its
// core go keeps the last reference. A core that lost its last other owner
// while it was being asked (its window let it go without unregistering) is
// handed to the main queue to die there.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

class PlayerMediaStatus;

class CaptionProbeRegistry {
public:
    static CaptionProbeRegistry& shared();

    // Drops entries whose core is gone and any earlier entry of this core, then adds it.
    void registerCore(const std::shared_ptr<PlayerMediaStatus>& core);
    // Drops this core and every entry whose core is gone.
    void unregisterCore(const PlayerMediaStatus* core);
    // The cores still alive, in registration order. Main thread (the caller
    // may end up holding a core's last reference).
    std::vector<std::shared_ptr<PlayerMediaStatus>> liveCores() const;
    // True when every live core answers backgroundWorkIdle() (asked in
    // registration order, stopping at the first busy one), or none is registered.
    bool allIdle() const;

private:
    void pruneLocked(const PlayerMediaStatus* alsoDrop);
    // Lets go of a core asked off the main thread: its last reference goes to the main queue.
    static void release(std::shared_ptr<PlayerMediaStatus> core);

    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<PlayerMediaStatus>> entries_;  // guarded by mutex_
};
