// The cores of all player windows with a media session, held weakly, so caption
// work can tell whether playback is busy. The registry never keeps a core alive.
// Thread safety: every operation takes the registry's lock; any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

class PlayerEngine;

class CaptionProbeRegistry {
public:
    static CaptionProbeRegistry& shared();

    // Drops entries whose core is gone and any earlier entry of this core, then adds it.
    void registerCore(const std::shared_ptr<PlayerEngine>& core);
    // Drops this core and every entry whose core is gone.
    void unregisterCore(const PlayerEngine* core);
    // The cores still alive, in registration order.
    std::vector<std::shared_ptr<PlayerEngine>> liveCores() const;

private:
    void pruneLocked(const PlayerEngine* alsoDrop);

    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<PlayerEngine>> entries_;  // guarded by mutex_
};
