// Frame stepping while paused. A single step forward takes the next decoded
// picture straight from the frame queue (the decode thread keeps decoding
// ahead while paused); every other step, and every step while frame
// interpolation is committed on, is a precise seek. Queue steps move
// the picture ahead of the audio; the lead is kept so that resuming
// realigns the audio when it grew too large.
//
// Threads: main thread.
#include "core/transport/Transport.hpp"

#include "core/clock/MediaClock.hpp"
#include "core/facts/SessionFacts.hpp"
#include "core/policies/QXFrameSelection.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/InterpolationHandoff.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "core/tracks/Tracks.hpp"
#include "platform/Log.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>

namespace qx {

void Transport::stepFrame(int n) {
    platform::checkOnMainThread(__func__);
    const double fps = links_.facts->videoFps();
    const QXPlayerState state = links_.facts->state();
    if (n == 0 || !(fps > 0) || state == QXPlayerState::QXPlayerStateIdle) return;
    const bool wasPlaying = state == QXPlayerState::QXPlayerStatePlaying;
    if (wasPlaying) pause();
    if (n != 1 || !tryStepForwardFromFrameQueue())
        seekTo(links_.facts->position() + static_cast<double>(n) / links_.facts->videoFps());
    if (wasPlaying) play();
}

bool Transport::tryStepForwardFromFrameQueue() {
    Playback& playback = *links_.playback;
    SharedSignals& signals = *links_.signals;
    MediaClock& clock = *links_.clock;
    VideoPipeline& video = *links_.video;
    const std::int64_t lastPts = clock.lastPresentedPtsUs();
    if (!signals.paused.load() || links_.facts->state() != QXPlayerState::QXPlayerStatePaused ||
        links_.facts->audioOnly() || !(links_.facts->videoFps() > 0))
        return false;
    if (signals.decode.firstFramePending.load() || signals.decode.seekPending.load() ||
        signals.decode.seekFramePending.load() || signals.decode.catchUpTargetUs.load() >= 0 || lastPts < 0)
        return false;
    if (!links_.session->rendererConfiguredForOpen()) return false;
    // While interpolation is committed the queued pictures are the motion-frame
    // queue's, synthetic ones among them: a step seeks to the next real picture.
    if (auto* handoff = interpolation(); handoff && handoff->committedMode() != 0) return false;

    const QXStepFrameSelectionContext ctx{signals.seekGeneration.load(), lastPts};
    DecodedFrame frame;
    while (video.frames().popFor(frame, 0)) {
        const QXFrameCandidateMetadata meta{frame.ptsUs, frame.generation, frame.synthetic, frame.interpolationEpoch};
        if (qxEvaluateStepFrame(meta, ctx) != QXFrameSelectionVerdict::Take) {
            frame.buffer.reset();
            continue;
        }
        links_.tracks->forceNextSubtitleSample();  // the stepped picture gets its own subtitle
        playback.presentSteppedFrame(frame);
        frame.buffer.reset();
        frameStepAheadUs_ += std::max<std::int64_t>(clock.lastPresentedPtsUs() - lastPts, 0);
        links_.session->positionChanged();
        platform::log::debugCore(links_.logId, "[Step] 弹帧 pts=%.3fs（领先音频 %.0fms）",
                                 static_cast<double>(clock.lastPresentedPtsUs()) / 1e6,
                                 static_cast<double>(frameStepAheadUs_) / 1e3);
        return true;
    }
    // Only when everything read was also decoded is the picture on screen the
    // last one: a short file is read to its end long before its pictures are.
    if (links_.demux->atEof() && video.packets().size() == 0 &&
        signals.decode.eofDrainedGen.load() == signals.seekGeneration.load()) {
        platform::log::debugCore(links_.logId, "[Step] 已在末帧，前向步进 no-op");
        return true;
    }
    return false;
}

}  // namespace qx
