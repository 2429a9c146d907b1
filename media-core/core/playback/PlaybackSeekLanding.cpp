// Seek landings: the preview picture of a pending seek, the landing and the
// paused display link that waits for it. The request itself is the
// transport's (core/transport/TransportSeek.cpp); this is playback's side:
// the pictures the seek's generation brings are shown here and every
// presented one is reported back to the transport for the coarse landing.
//
// Threads: everything here runs on the main thread.
#include "core/clock/MediaClock.hpp"
#include "core/facts/SessionFacts.hpp"
#include "core/playback/PictureOutput.hpp"
#include "core/playback/Playback.hpp"
#include "core/threads/FramePresentation.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "core/tracks/Tracks.hpp"
#include "core/transport/Transport.hpp"

#include "core/policies/QXFrameSelection.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <chrono>

namespace qx {
namespace {
// The paused display link runs at most this long for a landing that does not come.
constexpr auto kPausedSeekWatchdog = std::chrono::milliseconds(1000);

double latencyMs(std::int64_t sinceUs) {
    return sinceUs > 0 ? static_cast<double>(platform::clock::uptimeMicros() - sinceUs) / 1000.0 : -1.0;
}
}  // namespace

void Playback::tryPresentSeekFrame() {
    platform::checkOnMainThread(__func__);
    if (!links_.signals->decode.seekFramePending.load()) return;
    if (!host().rendererSetUpForOpen()) return;

    // While interpolation is committed on the preview comes from the motion-frame queue.
    const auto motion = motionSource();
    BoundedQueue<DecodedFrame>& source = motion ? *motion : links_.video->frames();
    const QXSeekPreviewSelectionContext ctx{links_.signals->decode.seekBurstBaseGen.load(), motion != nullptr,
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

    links_.signals->decode.seekFlashDone.store(true);
    const std::int64_t targetUs = links_.video->seekDisplayTargetUs();
    platform::log::debugCore(links_.logId, "[SeekFrame] 关键帧上屏 pts=%.2fs (目标 %.2fs) 延迟=%.1fms",
                             static_cast<double>(frame.ptsUs) / 1e6, static_cast<double>(targetUs) / 1e6,
                             latencyMs(seekReqWallUs_.load()));

    const std::int64_t current = links_.signals->seekGeneration.load();
    const bool landing = frame.generation == current && (targetUs < 0 || frame.ptsUs >= targetUs);
    const bool paused = links_.signals->paused.load();
    if (landing && paused) links_.tracks->forceNextSubtitleSample();  // the landing picture gets its own subtitle

    const bool accepted = links_.output->present(frame);
    const std::int64_t framePts = frame.ptsUs, frameGen = frame.generation;
    frame.buffer.reset();
    links_.transport->noteFramePresentedForCoarseLanding(frameGen, framePts, accepted);
    if (landing) (accepted ? seekSettleGen_ : seekSettleRetryGen_).store(frameGen);
    links_.signals->decode.seekFramePending.store(false);

    if (landing && targetUs >= 0)
        clearReachedSeekTargetAtPts(framePts, true);
    else if (landing)
        links_.clock->reanchorClockToPts(framePts, current, paused);

    if (landing) {
        if (paused) {
            links_.signals->decode.seekPending.store(!accepted);
            presentRetryCompletesPausedSeek_ = !accepted;
            if (accepted) host().runRenderTicks(false);
        } else {
            links_.signals->decode.seekPending.store(false);
        }
    } else if (paused && links_.signals->decode.seekPending.load()) {
        // A pause that came before this preview stopped the link: the landing
        // still to come is shown by the paused tick, so the link runs again
        // (as a pause after the preview keeps it running).
        keepLinkForPausedSeek();
    }
    host().announcePlaybackPosition();
}

void Playback::clearReachedSeekTargetAtPts(std::int64_t ptsUs, bool direct) {
    host().noteLandingBeyondHole(links_.video->seekDisplayTargetUs(), ptsUs);
    links_.video->setSeekDisplayTargetUs(-1);
    links_.signals->decode.catchUpTargetUs.store(-1);
    const std::int64_t requestedAt = seekReqWallUs_.exchange(0);
    if (requestedAt > 0)
        platform::log::debugCore(links_.logId, "[Seek] 目标帧到达%s pts=%.2fs 延迟=%.1fms", direct ? "(直达)" : "",
                                 static_cast<double>(ptsUs) / 1e6, latencyMs(requestedAt));
}

void Playback::keepLinkForPausedSeek() {
    platform::checkOnMainThread(__func__);
    host().runRenderTicks(true);
    const std::int64_t seq = ++pausedSeekWatchdogSeq_;
    platform::postToMainAfter(kPausedSeekWatchdog, [this, alive = links_.lifetime, seq] {
        const auto keep = alive.lock();
        if (!keep || pausedSeekWatchdogSeq_ != seq) return;
        if (facts().state() != QXPlayerState::QXPlayerStatePaused) return;
        if (!links_.signals->decode.seekPending.load() && !links_.output->presenter().presentRetryPending()) return;
        platform::log::debugCore(links_.logId, "[Core] 暂停态上屏看门狗：1s 未收尾，停 DisplayLink（目标帧/重试继续等）");
        // The seek stays pending; it completes on a later tick when the link runs again.
        host().runRenderTicks(false);
    });
}

void Playback::landSeekWithFirstPicture(std::int64_t ptsUs, bool accepted) {
    platform::checkOnMainThread(__func__);
    const std::int64_t generation = links_.signals->seekGeneration.load();
    (accepted ? seekSettleGen_ : seekSettleRetryGen_).store(generation);
    if (links_.video->seekDisplayTargetUs() >= 0) clearReachedSeekTargetAtPts(ptsUs, true);
    if (links_.signals->paused.load()) {
        links_.signals->decode.seekPending.store(!accepted);
        presentRetryCompletesPausedSeek_ = !accepted;
        if (accepted) host().runRenderTicks(false);
    }
}

}  // namespace qx
