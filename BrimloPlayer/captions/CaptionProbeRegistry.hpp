// The process-wide list of the player cores of the open player windows (their
// media-status role, the only one it asks), held weakly, through which caption work asks whether playback is busy: allIdle()
// is true only while every registered core reports its background work idle
// (start-up, seek and buffering settled). Caption readers pause while it is
// false. The registry never keeps a core alive; a destroyed core is skipped
// and pruned by the next registration change.
//
// Threads: registerCore and unregisterCore on the main thread; allIdle and
// liveCores from any thread. The lock guards only the list: each core's
// backgroundWorkIdle() (lock-free in the engine) is asked after it is released,
// so a slow answer never holds up registration.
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
    // The cores still alive, in registration order.
    std::vector<std::shared_ptr<PlayerMediaStatus>> liveCores() const;
    // True when every live core answers backgroundWorkIdle() (asked in
    // registration order, stopping at the first busy one), or none is registered.
    bool allIdle() const;

private:
    void pruneLocked(const PlayerMediaStatus* alsoDrop);

    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<PlayerMediaStatus>> entries_;  // guarded by mutex_
};
