// qx::RepairCalls: how the demuxer asks the container repairs. The demuxer
// names a routine of the recovery registry it took at its construction and
// the call goes through here: an empty slot declines, and so does every slot
// while container recovery is off (QX_RESILIENT=0) or the demuxer aborts,
// which the open pipeline and the read path treat exactly as a repair that
// found nothing to do.
//
// Ownership: one per demuxer, a member of it; it refers to its demuxer (the
// host the repairs work on) and to the demuxer's recovery switch.
//
// Threads: the demux owner's, like every repair it calls; registry() is an
// immutable table and may be read from any thread.
#pragma once

#include "io/RecoveryRegistry.hpp"

#include <memory>
#include <utility>

namespace qx {

class RepairCalls {
public:
    // enabled: the host's recovery switch, read at every call (it changes at open).
    RepairCalls(RecoveryHost& host, const bool& enabled) : host_(host), enabled_(enabled) {}
    RepairCalls(const RepairCalls&) = delete;
    RepairCalls& operator=(const RepairCalls&) = delete;

    // Whether a repair may be asked now: recovery is on and the host has not aborted.
    bool active() const { return enabled_ && !host_.aborted(); }

    // The routine in `slot` over the host: its answer, or false when the slot
    // is empty, recovery is off or the host aborted.
    template <class Routine, class... Args>
    bool ask(Routine RecoveryRegistry::*slot, Args&&... args) const {
        const Routine& routine = (*registry_).*slot;
        return enabled_ && !host_.aborted() && routine && routine(host_, std::forward<Args>(args)...);
    }

    // A delivery watch of the table (bytes handed to libavformat), when the slot is filled and recovery is on.
    template <class Watch, class... Args>
    void watch(Watch RecoveryRegistry::*slot, Args&&... args) const {
        const Watch& routine = (*registry_).*slot;
        if (enabled_ && routine) routine(host_, std::forward<Args>(args)...);
    }

    // The table itself: the planners and evidence scans the demuxer calls with its own readers.
    const RecoveryRegistry& registry() const { return *registry_; }
    // The same, shared with a scan that may outlive the call.
    const std::shared_ptr<const RecoveryRegistry>& sharedRegistry() const { return registry_; }

private:
    RecoveryHost& host_;
    const bool& enabled_;
    const std::shared_ptr<const RecoveryRegistry> registry_ = recoveryRegistry();
};

}  // namespace qx
