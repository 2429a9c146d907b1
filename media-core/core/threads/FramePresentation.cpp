/*
 * Hands decoded frames to the renderer and keeps the last one, so that a refused frame can be
 * submitted again and a redraw has a picture to use. A refusal sets presentRetryPending_; a
 * successful retry, a newer frame or giving up ends that wait, and a synthetic frame that loses
 * its retry is normally counted as dropped. The latest real frame is also kept as the comparison
 * picture shown beside synthetic frames of the same generation.
 */
#include "core/threads/FramePresentation.hpp"

namespace qx {

// Unlike forgetLastFrame, this discards a synthetic frame still waiting for its retry without
// counting a drop.
void FramePresenter::resetForSession() {
    last_ = PresentedFrameRecord{};
    presentRetryPending_ = false;
    compareRealFrame_.reset();
    compareRealFrameGen_ = -1;
    // A comparison picture of the last session must not stay beside the next one's pictures.
    if (rendererCompareActive_) {
        if (renderer_) renderer_->setCompareBuffer(nullptr);
        rendererCompareActive_ = false;
    }
    sessionEverPresented_.store(false);
    lastSubmittedVideoGeneration_.store(-1);
}

void FramePresenter::forgetLastFrame() {
    // Must come before last_ is replaced, because its synthetic flag decides whether a drop is
    // counted.
    if (presentRetryPending_ && last_.synthetic) countDropped();
    last_ = PresentedFrameRecord{};
    last_.generation = -1;
    presentRetryPending_ = false;
    releaseCompareFrame();
}

void FramePresenter::releaseCompareFrame() {
    compareRealFrame_.reset();
    compareRealFrameGen_ = -1;
    if (rendererCompareActive_) {
        if (renderer_) renderer_->setCompareBuffer(nullptr);
        rendererCompareActive_ = false;
    }
}

// Returns true if a waiting synthetic retry was cancelled; a real frame's retry stays pending. The
// buffer remains for redraws but is relabelled as real, so later calls leave it out of the
// synthetic counts.
bool FramePresenter::interpolationTurnedOff() {
    const bool droppedRetry = presentRetryPending_ && last_.synthetic;
    if (droppedRetry) {
        countDropped();
        presentRetryPending_ = false;
    }
    last_.synthetic = false;
    last_.interpolationEpoch = 0;
    return droppedRetry;
}

// A retry waiting with epoch 4 is dropped once the current epoch is 5 or interpolation is off;
// with epoch 4 still current it is kept.
bool FramePresenter::abandonStaleSyntheticRetry(bool interpolationOn, std::uint64_t epoch) {
    if (!presentRetryPending_ || !last_.synthetic || (interpolationOn && last_.interpolationEpoch == epoch))
        return false;
    countDropped();
    presentRetryPending_ = false;
    return true;
}

void FramePresenter::giveUpRetry() {
    if (presentRetryPending_ && last_.synthetic) countDropped();
    presentRetryPending_ = false;
}

bool FramePresenter::presentDecodedFrame(const DecodedFrame& frame, bool interpolationCommitted) {
    if (!frame.buffer) return false;
    // The synthetic frame the tick would have retried is superseded: never shown.
    if (presentRetryPending_ && last_.synthetic) countDropped();
    if (!frame.synthetic && interpolationCommitted) {
        compareRealFrame_ = frame.buffer;
        compareRealFrameGen_ = frame.generation;
    }
    // Runs before the render call so that a real frame first takes down a comparison left by a
    // synthetic one.
    if (rendererCompareActive_ || frame.synthetic) syncCompareSourceForSynthetic(frame.synthetic, frame.generation);
    const bool accepted = renderer_ && renderer_->renderPixelBuffer(frame.buffer);
    presentRetryPending_ = !accepted;
    if (accepted) {
        if (frame.synthetic && counters_) ++counters_->presented;
        sessionEverPresented_.store(true);
        if (lastSubmittedVideoGeneration_.load() != frame.generation)
            lastSubmittedVideoGeneration_.store(frame.generation);
    }
    // Recorded whether accepted or not: the render tick retries it, redraws use it.
    last_ = PresentedFrameRecord{frame.buffer, frame.generation, frame.synthetic, frame.interpolationEpoch,
                                 frame.ptsUs};
    return accepted;
}

// Does not check presentRetryPending_ itself, so a repeated call after success counts a synthetic
// frame again. A refusal leaves the pending state unchanged.
bool FramePresenter::retryLastFrame() {
    if (!last_.buffer || !renderer_ || !renderer_->renderPixelBuffer(last_.buffer)) return false;
    presentRetryPending_ = false;
    if (last_.synthetic && counters_) ++counters_->presented;
    sessionEverPresented_.store(true);
    if (lastSubmittedVideoGeneration_.load() != last_.generation) lastSubmittedVideoGeneration_.store(last_.generation);
    return true;
}

// With a catch-up target of 5000000, a frame at 4960000 is discarded and one at 5000000 is
// presented. True means a frame qualified, even if the renderer refused it; the retry then covers
// it.
bool FramePresenter::presentFirstQualifyingFrame(BoundedQueue<DecodedFrame>& queue, const FirstFrameTarget& target) {
    DecodedFrame frame;
    while (queue.popFor(frame, 0)) {
        const bool onTarget = frame.generation == target.generation &&
                              (target.catchUpTargetUs < 0 || frame.ptsUs >= target.catchUpTargetUs);
        const bool policyHolds = !target.motionQueue || !frame.synthetic ||
                                 (target.interpolationOn && frame.interpolationEpoch == target.epoch);
        if (!onTarget || !policyHolds) {
            if (frame.synthetic) countDropped();
            frame.buffer.reset();
            continue;
        }
        presentDecodedFrame(frame, target.motionQueue);
        return true;
    }
    return false;
}

void FramePresenter::syncCompareSourceForSynthetic(bool synthetic, std::int64_t generation) {
    // The generation match keeps a real frame from before a seek from appearing beside a newer
    // synthetic one.
    if (synthetic && motionCompareEnabled_ && compareRealFrame_ && compareRealFrameGen_ == generation) {
        if (renderer_) renderer_->setCompareBuffer(compareRealFrame_);
        rendererCompareActive_ = true;
    } else if (rendererCompareActive_) {
        if (renderer_) renderer_->setCompareBuffer(nullptr);
        rendererCompareActive_ = false;
    }
}

void FramePresenter::setMotionCompareEnabled(bool enabled, bool redrawNow) {
    motionCompareEnabled_ = enabled;
    if (renderer_) renderer_->setCompareSplitEnabled(enabled);
    if (redrawNow && last_.buffer) {
        syncCompareSourceForSynthetic(last_.synthetic, last_.generation);
        // Calls the renderer directly, so a redraw changes neither the counters nor the retry
        // state.
        if (renderer_) renderer_->renderPixelBuffer(last_.buffer);
    }
}

}  // namespace qx
