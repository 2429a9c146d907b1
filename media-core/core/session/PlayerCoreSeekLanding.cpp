// Seek landings: the preview picture of a pending seek, the landing and the
// paused display link that waits for it. The request itself is the
// transport's (core/transport/TransportSeek.cpp); this is playback's side:
// the pictures the seek's generation brings are shown here and every
// presented one is reported back to the transport for the coarse landing.
//
// Threads: everything here runs on the main thread.
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/QXFrameSelection.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <chrono>

namespace qx {
namespace {
// The paused display link runs at most this long for a landing that does not come.
constexpr auto kPausedSeekWatchdog = std::chrono::milliseconds(1000);

double latencyMs(std::int64_t sinceUs) {
    return sinceUs > 0 ? static_cast<double>(platform::clock::uptimeMicros() - sinceUs) / 1000.0 : -1.0;
}
}  // namespace

void PlayerCoreInner::resetSeekRequestsForSessionLocked() { demux_.clearRequests(); }

void PlayerCoreInner::tryPresentSeekFrame() {
    platform::checkOnMainThread(__func__);
    if (!signals_.decode.seekFramePending.load()) return;
    if (open_.rendererConfiguredGeneration() != openGeneration()) return;

    // While interpolation is committed on the preview comes from the motion-frame queue.
    const auto motion = motionSource();
    BoundedQueue<DecodedFrame>& source = motion ? *motion : video_.frames();
    const QXSeekPreviewSelectionContext ctx{signals_.decode.seekBurstBaseGen.load(), motion != nullptr,
                                            interpolationRequestedOn(), interpolationPolicyEpoch()};
    DecodedFrame frame;
    bool found = false;
    while (source.popFor(frame, 0)) {
        const QXFrameCandidateMetadata meta{frame.ptsUs, frame.generation, frame.synthetic, frame.interpolationEpoch};
        if (qxEvaluateSeekPreviewFrame(meta, ctx) == QXFrameSelectionVerdict::Take) {
            found = true;
            break;
        }
        if (frame.synthetic) countSyntheticFrameDropped();
        frame.buffer.reset();
    }
    if (!found) return;  // stays pending for the next queued picture

    signals_.decode.seekFlashDone.store(true);
    const std::int64_t targetUs = video_.seekDisplayTargetUs();
    platform::log::debugCore(qxLogId_, "[SeekFrame] 关键帧上屏 pts=%.2fs (目标 %.2fs) 延迟=%.1fms",
                             static_cast<double>(frame.ptsUs) / 1e6, static_cast<double>(targetUs) / 1e6,
                             latencyMs(seekReqWallUs_.load()));

    const std::int64_t current = signals_.seekGeneration.load();
    const bool landing = frame.generation == current && (targetUs < 0 || frame.ptsUs >= targetUs);
    const bool paused = signals_.paused.load();
    if (landing && paused) forceNextSubtitleSample();  // the landing picture gets its own subtitle

    const bool accepted = presentDecodedFrame(frame);
    const std::int64_t framePts = frame.ptsUs, frameGen = frame.generation;
    frame.buffer.reset();
    transport_.noteFramePresentedForCoarseLanding(frameGen, framePts, accepted);
    if (landing) (accepted ? seekSettleGen_ : seekSettleRetryGen_).store(frameGen);
    signals_.decode.seekFramePending.store(false);

    if (landing && targetUs >= 0)
        clearReachedSeekTargetAtPts(framePts, true);
    else if (landing)
        mediaClock_.reanchorClockToPts(framePts, current, paused);

    if (landing) {
        if (paused) {
            signals_.decode.seekPending.store(!accepted);
            presentRetryCompletesPausedSeek_ = !accepted;
            if (accepted && displayLink_) displayLink_->setPaused(true);
        } else {
            signals_.decode.seekPending.store(false);
        }
    } else if (paused && signals_.decode.seekPending.load()) {
        // A pause that came before this preview stopped the link: the landing
        // still to come is shown by the paused tick, so the link runs again
        // (as a pause after the preview keeps it running).
        armPausedSeekPresentation();
    }
    notifyPosition();
}

void PlayerCoreInner::clearReachedSeekTargetAtPts(std::int64_t ptsUs, bool direct) {
    noteSeekLandingBeyondHole(video_.seekDisplayTargetUs(), ptsUs);
    video_.setSeekDisplayTargetUs(-1);
    signals_.decode.catchUpTargetUs.store(-1);
    const std::int64_t requestedAt = seekReqWallUs_.exchange(0);
    if (requestedAt > 0)
        platform::log::debugCore(qxLogId_, "[Seek] 目标帧到达%s pts=%.2fs 延迟=%.1fms", direct ? "(直达)" : "",
                                 static_cast<double>(ptsUs) / 1e6, latencyMs(requestedAt));
}

void PlayerCoreInner::armPausedSeekPresentation() {
    if (displayLink_) displayLink_->setPaused(false);
    const std::int64_t seq = pausedSeekWatchdogSeq_.fetch_add(1) + 1;
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    platform::postToMainAfter(kPausedSeekWatchdog, [weak, seq] {
        auto self = weak.lock();
        if (!self || self->pausedSeekWatchdogSeq_.load() != seq) return;
        if (self->state_ != QXPlayerState::QXPlayerStatePaused) return;
        if (!self->signals_.decode.seekPending.load() && !self->presenter().presentRetryPending()) return;
        platform::log::debugCore(self->qxLogId_,
                                 "[Core] 暂停态上屏看门狗：1s 未收尾，停 DisplayLink（目标帧/重试继续等）");
        // The seek stays pending; it completes on a later tick when the link runs again.
        if (self->displayLink_) self->displayLink_->setPaused(true);
    });
}

}  // namespace qx
