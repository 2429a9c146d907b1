// The player window's state as the media status role asks it
// (QXMediaStatus::Host), beside the picture role's (QXPictureControls.hpp):
// whether a picture of this session was ever presented, and whether playback
// is settled enough for the window's own background work.
//
// Threads: main thread only (the role checks it). The readiness snapshot
// reads atomics and the video packet queue's size (under the queue's own
// lock) only.
#include "core/policies/BackgroundScanReadiness.hpp"
#include "core/session/PlayerCoreInner.hpp"
#include "platform/Log.hpp"

namespace qx {

bool PlayerCoreInner::statusEverPresented() { return output_.presenter().sessionEverPresented(); }

bool PlayerCoreInner::statusBackgroundScanReady() {
    if (!signals_.running.load()) return false;
    BackgroundScanSnapshot s;
    s.running = true;
    s.state = facts_.state();
    s.windowVisible = picture_.windowVisibleForRendering();
    s.audioOnly = facts_.audioOnly();
    s.firstFramePending = signals_.decode.firstFramePending.load();
    s.committedSinceOpen = renderer_ && reopen_.rendererCommittedSinceOpen(renderer_->committedFrameCount());
    s.lastSubmittedVideoGeneration = output_.presenter().lastSubmittedVideoGeneration();
    s.generation = signals_.seekGeneration.load();
    s.seekPending = signals_.decode.seekPending.load();
    s.seekFramePending = signals_.decode.seekFramePending.load();
    s.catchUpTargetSet = signals_.decode.catchUpTargetUs.load() >= 0;
    s.demuxAtEnd = demux_.atEof();
    s.videoQueueCapacity = video_.packets().capacity();
    s.videoQueued = video_.packets().size();
    // The render tick's last starved presentation, on the tick's own clock.
    s.nowUs = tickUptimeUs();
    s.presentStarveWallUs = playback_.lastStarvedTickUs();
    return backgroundScanReady(s);
}

}  // namespace qx
