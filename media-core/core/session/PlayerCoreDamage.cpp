// The core's side of the timeline's damage (the media status role's
// TimelineDamage does the work): the session start's reset with the clock's
// hole jumps, and what it asks of the core (TimelineDamage::Host): the open
// generation, the claimed duration it lengthens, the session's kind, the
// demuxer's growth and truncation readings and the skipped-stretch notice.
//
// Threads: the session-start reset runs on the open queue under
// lifecycleMtx_; span recording on any thread; the rest on the main thread.
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/RebufferHold.hpp"

namespace qx {

void PlayerCoreInner::resilientResetForNewSessionLocked(bool hasVideo) {
    holeJumps_.resetForSession();
    timeline_.resetForSession(hasVideo, prepared().media.frameIntervalUs);
}

void PlayerCoreInner::epochOffsetChanged(std::int64_t open) {
    platform::checkOnMainThread(__func__);
    if (generationCurrent(open)) timeline_.epochOffsetChanged();
}

void PlayerCoreInner::setTimelineDuration(double seconds, bool announce) {
    platform::checkOnMainThread(__func__);
    facts_.setDuration(seconds);
    if (announce) notifyPosition();
}

bool PlayerCoreInner::timelineSourceGrowing() const {
    return growingSource(demux_.services().sourceGrowthState().mode);
}

void PlayerCoreInner::announceSkippedContent(double from, double to, bool afterSeek) {
    tellDelegate([from, to, afterSeek](QXPlayerCoreDelegate& d, QXPlayerCore& core) {
        d.playerCoreDidSkipMissingContentFrom(core, from, to, afterSeek);
    });
}

}  // namespace qx
