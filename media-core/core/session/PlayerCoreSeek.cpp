// Seeking: the main thread's side of precise and coarse seeks, the preview
// picture, the landing and paused seeks.
//
// A seek bumps the seek generation, empties every queue, resets the audio
// output, anchors the clocks at the target and posts the request in the
// one-slot mailbox the demux thread serves. Everything older than the new
// generation is dropped where it is consumed. A precise seek shows exactly
// the target frame (decoding catches up to it, the audio is trimmed to it); a
// coarse one lands on the keyframe the demuxer finds and shows its first
// picture at once. While a burst of seeks runs, the picture of any seek of
// the burst may serve as the preview.
//
// Threads: everything here runs on the main thread; the demux pump serves
// the posted request (DemuxPumpSeekServe.cpp).
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/QXFrameSelection.hpp"
#include "core/policies/SeekPlanning.hpp"
#include "core/policies/TransportClamps.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qx {
namespace {
// The paused display link runs at most this long for a landing that does not come.
constexpr auto kPausedSeekWatchdog = std::chrono::milliseconds(1000);
// A scrub hint holds the index prefetch off this long.
constexpr std::int64_t kScrubIndexPrefetchHoldUs = 2'000'000;

bool seekIgnoredIn(QXPlayerState state) {
    return state == QXPlayerState::QXPlayerStateIdle || state == QXPlayerState::QXPlayerStateOpening ||
           state == QXPlayerState::QXPlayerStateFailed;
}

std::int64_t truncUs(double seconds) { return secondsToTruncatedUs(seconds); }

double latencyMs(std::int64_t sinceUs) {
    return sinceUs > 0 ? static_cast<double>(platform::clock::uptimeMicros() - sinceUs) / 1000.0 : -1.0;
}
}  // namespace

void PlayerCoreInner::resetSeekRequestsForSessionLocked() { demux_.clearRequests(); }

void PlayerCoreInner::seekTo(double seconds, bool precise, bool forward) {
    platform::checkOnMainThread(__func__);
    const QXPlayerState stateAtRequest = state_;
    if (seekIgnoredIn(stateAtRequest)) return;
    const std::optional<double> clamped = clampSeekSeconds(seconds, duration_);
    if (!clamped) return;  // NaN or infinite: no position to go to
    const double s = resilientSnapSeekSeconds(*clamped, forward);
    seekReqWallUs_.store(platform::clock::uptimeMicros());

    prevSeekUnsettled_ = signals_.decode.seekFramePending.load();
    signals_.decode.seekFlashDone.store(false);

    const bool audioOnly = audioOnlySession_.load();
    const bool exact = precise || audioOnly;
    std::int64_t displayTargetUs = -1;
    if (exact) displayTargetUs = preciseSeekDisplayTargetUs(s, duration_, media_.frameIntervalUs);
    // A new burst starts when no preview was pending.
    if (!prevSeekUnsettled_) signals_.decode.seekBurstBaseGen.store(signals_.seekGeneration.load() + 1);
    const bool noPreview = (exact && !prevSeekUnsettled_) || audioOnly;
    signals_.decode.seekFramePending.store(!noPreview);
    signals_.decode.seekFlashDone.store(noPreview);
    video_.setSeekDisplayTargetUs(audioOnly ? -1 : displayTargetUs);

    const std::int64_t targetUs = truncUs(s);
    if (!exact || audioOnly) {
        doSeek(targetUs, displayTargetUs, -1, !audioOnly && forward, 0);
        if (audioOnly) seekSettleGen_.store(signals_.seekGeneration.load());
    } else {
        doSeek(targetUs, displayTargetUs, displayTargetUs, false, preciseSeekAlignToleranceUs(media_.frameIntervalUs));
    }

    mediaClock_.setLastPresentedPtsUs(targetUs);
    position_ = s;
    mediaClock_.anchorWallClock(targetUs);
    notifyPosition();

    if (stateAtRequest == QXPlayerState::QXPlayerStatePaused) {
        armPausedSeekPresentation();
    } else if (stateAtRequest == QXPlayerState::QXPlayerStateEnded) {
        resumeProcessing();
        setState(QXPlayerState::QXPlayerStatePlaying);
        if (displayLink_ && !audioOnly) displayLink_->setPaused(false);
        fireAudioOnlyTimerNow();
    }
}

void PlayerCoreInner::doSeek(std::int64_t targetUs, std::int64_t trimUs, std::int64_t catchUpUs, bool forward,
                             std::int64_t alignToleranceUs) {
    const std::int64_t now = platform::clock::uptimeMicros();
    signals_.decode.seekPending.store(true);
    speculativeFirstFrameRevoked_.store(true);
    lastDoSeekWallUs_ = now;
    frameStepAheadUs_ = 0;

    previews_.noteInteraction();
    // A seek ends the index prefetch for the session and whatever the scrub worker still reads.
    demux_.services().preemptIndexPrefetch();
    demux_.services().preemptScrubTasks();
    demux_.dropScrubHint();

    rebufferExitPackets_ = 8;
    rebufferLastExitWallUs_ = 0;
    if (rebufferHold_) clearRebufferHold(sessionAudioActive());
    // The generator's look-ahead holds pictures of the old position: the
    // decode thread resets it before the first picture of the new one.
    if (interpolation_) interpolation_->requestReset();

    const std::int64_t g = signals_.seekGeneration.fetch_add(1) + 1;
    seekSettleRetryGen_.store(-1);
    settledCoarseLandingUs_ = -1;
    coarseLandingGen_ = trimUs < 0 ? g : -1;

    signals_.decode.catchUpTargetUs.store(catchUpUs);
    audio_.trimTarget().set(trimUs);

    signals_.decode.seekDemuxDoneGen.store(-1);
    signals_.decode.seekBoostDecode.store(true);
    mediaClock_.setAudioEofDrainedGen(-1);
    holeJumps_.clear();

    // The picture a refused present would retry, and the record of the last
    // picture, belong to the old position.
    presentRetryCompletesPausedSeek_ = false;
    presenter().forgetLastFrame();

    drainSessionQueuesForSeek();

    audio_.requestFlush();
    if (auto output = existingAudioOutput()) output->reset();
    // Both clocks at the target; the audio clock counts from the output's played frames now.
    mediaClock_.anchorForSeek(targetUs);

    std::int64_t originUs = -1;
    if (forward) {
        if (forwardSeekFloorOpenGen_ != openGeneration()) forwardSeekFloorUs_ = -1;
        originUs = std::max(mediaClock_.lastPresentedPtsUs(), forwardSeekFloorUs_);
        forwardSeekFloorUs_ = std::max(originUs, targetUs);
        forwardSeekFloorOpenGen_ = openGeneration();
    } else {
        forwardSeekFloorUs_ = -1;
    }
    demux_.mailbox().post({targetUs, g, forward, originUs, now, alignToleranceUs});

    demux_.wake();
    demux_.services().wakeSourceWait();
}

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
    noteFramePresentedForCoarseLanding(frameGen, framePts, accepted);
    if (landing) (accepted ? seekSettleGen_ : seekSettleRetryGen_).store(frameGen);
    signals_.decode.seekFramePending.store(false);

    if (landing && targetUs >= 0) clearReachedSeekTargetAtPts(framePts, true);
    else if (landing) mediaClock_.reanchorClockToPts(framePts, current, paused);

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

void PlayerCoreInner::noteFramePresentedForCoarseLanding(std::int64_t generation, std::int64_t ptsUs,
                                                         bool submitted) {
    if (coarseLandingGen_ < 0) return;
    const std::int64_t current = signals_.seekGeneration.load();
    if (coarseLandingGen_ == current) {
        if (generation != current || !submitted) return;
        const std::int64_t keyUs = demux_.landingKey().forGeneration(generation);
        if (keyUs >= 0 && keyUs == ptsUs) {
            settledCoarseLandingUs_ = ptsUs;
        } else {
            platform::log::debugCore(qxLogId_, "[SeekFrame] 落点属性本代无值 gen=%lld pts=%.3fs（首个上屏帧非落点 KEY）",
                                     static_cast<long long>(generation), static_cast<double>(ptsUs) / 1e6);
        }
    } else {
        platform::log::debugCore(qxLogId_, "[SeekFrame] 落点属性本代无值 gen=%lld pts=%.3fs（首个上屏帧非落点 KEY）",
                                 static_cast<long long>(coarseLandingGen_), static_cast<double>(ptsUs) / 1e6);
    }
    coarseLandingGen_ = -1;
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
        platform::log::debugCore(self->qxLogId_, "[Core] 暂停态上屏看门狗：1s 未收尾，停 DisplayLink（目标帧/重试继续等）");
        // The seek stays pending; it completes on a later tick when the link runs again.
        if (self->displayLink_) self->displayLink_->setPaused(true);
    });
}

void PlayerCoreInner::prefetchScrubHintAt(double seconds) {
    platform::checkOnMainThread(__func__);
    if (seekIgnoredIn(state_) || !std::isfinite(seconds) || seconds < 0) return;
    demux_.postScrubHint(truncUs(seconds), platform::clock::uptimeMicros() + kScrubIndexPrefetchHoldUs);
}

}  // namespace qx
