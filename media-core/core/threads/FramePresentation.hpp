// Frame presentation: the one place a decoded picture is handed to the
// renderer, and the first picture of a session put on screen as soon as the
// decode thread queued it, without waiting for a render tick. Every presented
// frame is recorded (the last frame for redraws, the last real frame while
// interpolation is on as the comparison source).
//
// Threads: a FramePresenter belongs to the main thread; the queue it reads
// has its own lock (non-blocking pops only).
#pragma once

#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/threads/CoreComponents.hpp"
#include "output/QXFrameBudgetGenerator.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qx {

struct PresentedFrameRecord {
    platform::PixelBufferRef buffer;
    std::int64_t generation = 0;
    bool synthetic = false;
    std::uint64_t interpolationEpoch = 0;
    std::int64_t ptsUs = -1;
};

// What a first-picture attempt checks a queued frame against.
struct FirstFrameTarget {
    std::int64_t generation = 0;
    std::int64_t catchUpTargetUs = -1;  // -1: any time
    // From the motion-frame queue (interpolation committed on): a synthetic
    // frame qualifies only while interpolation is requested and it was made
    // under the current policy epoch.
    bool motionQueue = false;
    bool interpolationOn = false;
    std::uint64_t epoch = 0;
};

class FramePresenter {
public:
    explicit FramePresenter(std::shared_ptr<CoreRenderer> renderer) : renderer_(std::move(renderer)) {}

    // The interpolation generator's counters (null: none): synthetic frames
    // shown are counted as presented, those superseded or skipped as dropped.
    void setGeneratorCounters(QXFrameGeneratorCounters* counters) { counters_ = counters; }

    // A new session: forgets the last frame, the retry and the comparison state.
    void resetForSession();

    // A seek: the recorded last frame, its retry and the comparison picture
    // belong to the old position and go (the session's marks stay); a
    // synthetic frame waiting for its retry counts as dropped.
    void forgetLastFrame();

    // Interpolation turned off: the comparison source goes, and the renderer
    // stops drawing it beside the picture.
    void releaseCompareFrame();
    // Interpolation was committed off: a synthetic frame waiting for its
    // retry is given up (counted as dropped; true when there was one) and
    // the picture on screen counts as a real one of no policy epoch.
    bool interpolationTurnedOff();
    // The tick's retry on the motion path: a synthetic last frame made under
    // another policy (interpolation no longer requested, or another epoch) is
    // given up and counted as dropped; true when it was.
    bool abandonStaleSyntheticRetry(bool interpolationOn, std::uint64_t epoch);
    // The retry of a frame a seek has left behind is given up (a synthetic
    // one counted as dropped); the recorded frame stays for redraws.
    void giveUpRetry();

    // Hands the frame to the renderer; true when it was accepted. The caller
    // keeps its reference. interpolationCommitted: real frames become the comparison source.
    bool presentDecodedFrame(const DecodedFrame& frame, bool interpolationCommitted = false);

    // Hands the recorded last frame to the renderer again (the tick's retry
    // after a refusal); true when accepted this time.
    bool retryLastFrame();

    // Pops queued frames without waiting until one is on target and presents
    // it; frames of another generation or before the target are released
    // (synthetic ones, and those of a past policy, counted as dropped).
    // True when a frame was presented.
    bool presentFirstQualifyingFrame(BoundedQueue<DecodedFrame>& queue, const FirstFrameTarget& target);

    // The motion-compare view (main thread); redraws the last frame when asked.
    void setMotionCompareEnabled(bool enabled, bool redrawNow);
    void syncCompareSourceForSynthetic(bool synthetic, std::int64_t generation);

    const PresentedFrameRecord& lastFrame() const { return last_; }
    const platform::PixelBufferRef& compareRealFrame() const { return compareRealFrame_; }
    bool presentRetryPending() const { return presentRetryPending_; }
    bool motionCompareEnabled() const { return motionCompareEnabled_; }
    bool sessionEverPresented() const { return sessionEverPresented_.load(); }
    std::int64_t lastSubmittedVideoGeneration() const { return lastSubmittedVideoGeneration_.load(); }

private:
    void countDropped() {
        if (counters_) ++counters_->dropped;
    }

    const std::shared_ptr<CoreRenderer> renderer_;
    QXFrameGeneratorCounters* counters_ = nullptr;
    PresentedFrameRecord last_;
    bool presentRetryPending_ = false;
    bool motionCompareEnabled_ = false;
    bool rendererCompareActive_ = false;
    platform::PixelBufferRef compareRealFrame_;
    std::int64_t compareRealFrameGen_ = -1;
    std::atomic<bool> sessionEverPresented_{false};
    std::atomic<std::int64_t> lastSubmittedVideoGeneration_{-1};
};

}  // namespace qx
