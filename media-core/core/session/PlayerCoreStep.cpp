// Frame stepping while paused. A single step forward takes the next decoded
// picture straight from the frame queue (the decode thread keeps decoding
// ahead while paused); every other step, and every step while frame
// interpolation is committed on, is a precise seek. Queue steps move
// the picture ahead of the audio; the lead is kept so that resuming
// realigns the audio when it grew too large.
//
// Threads: main thread.
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/QXFrameSelection.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <algorithm>

namespace qx {

void PlayerCoreInner::stepFrame(int n) {
    platform::checkOnMainThread(__func__);
    if (n == 0 || !(media_.videoFps > 0) || state_ == QXPlayerState::QXPlayerStateIdle) return;
    const bool wasPlaying = state_ == QXPlayerState::QXPlayerStatePlaying;
    if (wasPlaying) pause();
    if (n != 1 || !tryStepForwardFromFrameQueue()) seekTo(position_ + static_cast<double>(n) / media_.videoFps);
    if (wasPlaying) play();
}

bool PlayerCoreInner::tryStepForwardFromFrameQueue() {
    const std::int64_t lastPts = mediaClock_.lastPresentedPtsUs();
    if (!signals_.paused.load() || state_ != QXPlayerState::QXPlayerStatePaused || audioOnlySession_.load() ||
        !(media_.videoFps > 0))
        return false;
    if (signals_.decode.firstFramePending.load() || signals_.decode.seekPending.load() ||
        signals_.decode.seekFramePending.load() || signals_.decode.catchUpTargetUs.load() >= 0 || lastPts < 0)
        return false;
    if (open_.rendererConfiguredGeneration() != openGeneration()) return false;
    // While interpolation is committed the queued pictures are the motion-frame
    // queue's, synthetic ones among them: a step seeks to the next real picture.
    if (interpolation_ && interpolation_->committedMode() != 0) return false;

    const QXStepFrameSelectionContext ctx{signals_.seekGeneration.load(), lastPts};
    DecodedFrame frame;
    while (video_.frames().popFor(frame, 0)) {
        const QXFrameCandidateMetadata meta{frame.ptsUs, frame.generation, frame.synthetic, frame.interpolationEpoch};
        if (qxEvaluateStepFrame(meta, ctx) != QXFrameSelectionVerdict::Take) {
            frame.buffer.reset();
            continue;
        }
        forceNextSubtitleSample();  // the stepped picture gets its own subtitle
        const bool accepted = presentDecodedFrame(frame);
        frame.buffer.reset();
        if (!accepted) {
            // The render tick shows it again; the paused link runs until it is on screen.
            presentRetryCompletesPausedSeek_ = true;
            armPausedSeekPresentation();
        }
        frameStepAheadUs_ += std::max<std::int64_t>(mediaClock_.lastPresentedPtsUs() - lastPts, 0);
        notifyPosition();
        platform::log::debugCore(qxLogId_, "[Step] 弹帧 pts=%.3fs（领先音频 %.0fms）",
                                 static_cast<double>(mediaClock_.lastPresentedPtsUs()) / 1e6,
                                 static_cast<double>(frameStepAheadUs_) / 1e3);
        return true;
    }
    // Only when everything read was also decoded is the picture on screen the
    // last one: a short file is read to its end long before its pictures are.
    if (demux_.atEof() && video_.packets().size() == 0 &&
        signals_.decode.eofDrainedGen.load() == signals_.seekGeneration.load()) {
        platform::log::debugCore(qxLogId_, "[Step] 已在末帧，前向步进 no-op");
        return true;
    }
    return false;
}

}  // namespace qx
