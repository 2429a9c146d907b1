// The coordinator's side of the index prefetch: whether the session's
// playback leaves room for it now (the demux pump asks before each index
// prefetch, DemuxPumpPrefetch.cpp).
//
// Threads: any (it reads atomics and the queues' sizes only).
#include "core/session/PlayerCoreInner.hpp"

namespace qx {

bool PlayerCoreInner::indexPrefetchAllowed(std::int64_t openGeneration) const {
    return indexPrefetchConditionsHold(indexPrefetchInputs(openGeneration));
}

IndexPrefetchInputs PlayerCoreInner::indexPrefetchInputs(std::int64_t openGeneration) const {
    IndexPrefetchInputs in;
    in.openGenerationCurrent = generationCurrent(openGeneration);
    in.visibleForRendering = picture_.windowVisibleForRendering();
    in.audioOnly = facts_.audioOnly();
    in.firstFramePending = signals_.decode.firstFramePending.load();
    in.seekPending = signals_.decode.seekPending.load();
    in.seekFramePending = signals_.decode.seekFramePending.load();
    in.catchUpTargetSet = signals_.decode.catchUpTargetUs.load() >= 0;
    // The first picture of the session went to the renderer once it is no
    // longer pending; the seek generation settled means the last picture
    // handed over belongs to the current generation.
    in.frameCommittedSinceOpen = !in.firstFramePending;
    in.lastSubmittedFrameCurrent = playback_.seekSettled();
    in.videoQueued = video_.packets().size();
    in.videoCapacity = video_.packets().capacity();
    // The render tick's last starved refresh, on the tick's own clock.
    in.presentStarveWallUs = playback_.lastStarvedTickUs();
    in.nowUs = tickUptimeUs();
    return in;
}

}  // namespace qx
