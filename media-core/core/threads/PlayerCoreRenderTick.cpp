// The render tick: once per display refresh on the main thread it holds the
// picture while a slow source rebuffers, chooses the media clock, has the
// video pipeline take the frame due at the next refresh off the frame queue
// (SteadyFrameSelection.cpp), hands it to the renderer, enforces the A-B
// loop, advances the position, reports it at most every 33 ms and checks for
// the end of the stream. While paused it only finishes a pending seek
// presentation. It never blocks except on the queues' short mutexes.
#include "core/policies/RebufferHold.hpp"
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/NamedThread.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

namespace qx {
namespace {

constexpr double kPositionNotifySec = 0.033;
// Together with edrPollAtUs_ this limits pollDisplayEdrHeadroom to at most four screen reads per
// second, however fast the display refreshes.
constexpr std::int64_t kEdrPollUs = 250'000;
constexpr double kEdrPushDelta = 0.01;
// logTickDiagnostics also relies on this being 30 in two literals: the 30'000'000.0 of its rate
// formula and the remainder 15 of the sync probe. Change them together.
constexpr std::uint64_t kDebugLineTicks = 30;
constexpr std::int64_t kSyncProbeLimitUs = 60'000;
constexpr std::int64_t kSchedProbeSleepUs = 2'000;
constexpr std::int64_t kSchedProbeGapUs = 30'000;

double toSec(std::int64_t us) { return static_cast<double>(us) / 1e6; }

// Automation mode: a positive QX_EDR_HEADROOM stands in for the screen's value.
std::optional<double> edrHeadroomOverride() {
    // The environment is read on the first call only; a later change to the variable has no effect
    // in this process.
    static const std::optional<double> value = []() -> std::optional<double> {
        if (!platform::log::automationEnabled()) return std::nullopt;
        // Out of range (or unset) gives 0: no override.
        const double v = platform::env::number("QX_EDR_HEADROOM", 0.0, 1e-9, 1e9);
        if (v > 0) return v;
        return std::nullopt;
    }();
    return value;
}

// QX_SCHEDPROBE with QX_VSTATS: once per process, a thread that reports
// scheduler gaps (how late a 2 ms sleep wakes up).
void startSchedulerProbeOnce() {
    // The static initialiser makes later calls free. The thread is detached and its loop has no
    // exit, so it must not touch any session's state.
    static const bool started = [] {
        if (!platform::env::present("QX_SCHEDPROBE")) return false;
        std::thread([] {
            platform::thread::applyQos(platform::Qos::userInteractive);
            std::int64_t prev = platform::clock::uptimeMicros();
            for (;;) {
                std::this_thread::sleep_for(std::chrono::microseconds(kSchedProbeSleepUs));
                const std::int64_t now = platform::clock::uptimeMicros();
                // The gap includes the sleep itself: a wake-up 35 ms after the last one is logged
                // as 35.0 ms, not 33.
                if (now - prev > kSchedProbeGapUs)
                    platform::log::printf("[SchedGap] wall=%.1fms", static_cast<double>(now - prev) / 1000.0);
                prev = now;
            }
        }).detach();
        return true;
    }();
    (void)started;
}

}  // namespace

// Passes the size on only when it changed. A zero width or height is ignored, so the renderer
// keeps its last usable size.
void PlayerCoreInner::applyViewportPixelSize() {
    if (!renderer_) return;
    const QXSize viewport = currentViewportPx();
    if (viewport.width > 0 && viewport.height > 0 &&
        (viewport.width != lastViewportPx_.width || viewport.height != lastViewportPx_.height)) {
        renderer_->setViewportPixelSize(viewport.width, viewport.height);
        lastViewportPx_ = viewport;
    }
}

// The early returns set the order here: session and renderer checks, viewport, paused service,
// rebuffer hold, then clock and frame. A step placed after one of them is skipped whenever that
// return is taken.
void PlayerCoreInner::displayLinkTick(const platform::DisplayLinkTick& tick) {
    if (!signals_.running.load() || audioOnlySession_.load()) return;
    // A renderer still configured for an earlier open must not be drawn to, so ticks do nothing
    // until its generation matches the current open.
    if (open_.rendererConfiguredGeneration() != openGeneration() || !renderer_ || !renderer_->isReady()) return;
    const std::int64_t entryUs = tickUptimeUs();
    const bool vstats = RenderPacing::enabled();
    if (vstats) {
        pacing_.noteTickEntry(tick, entryUs);
        startSchedulerProbeOnce();
    }
    // Ticks refused above are not counted, but paused ones and those that end in a rebuffer hold
    // are. The log intervals in logTickDiagnostics are measured in this count.
    ++pacing_.tickCount;

    // The frame source: the motion-frame queue while interpolation is
    // committed on, else the frame queue.
    const auto motionFrames = motionSource();
    const bool motionPath = motionFrames != nullptr;
    // The reference points into the queue that motionFrames owns, so motionFrames has to stay in
    // scope until the end of the tick.
    BoundedQueue<DecodedFrame>& source = motionPath ? *motionFrames : video_.frames();

    // Runs before the state checks so that a resize while paused still reaches the renderer.
    applyViewportPixelSize();

    if (state_ == QXPlayerState::QXPlayerStatePaused) {
        servicePausedTick(motionPath, motionFrames.get());
        return;
    }
    if (state_ != QXPlayerState::QXPlayerStatePlaying) return;

    const std::int64_t generation = signals_.seekGeneration.load();
    if (mediaClock_.landingAnchorPending() && mediaClock_.adoptRingStartAnchorIfPublished(generation))
        pacing_.restartClockTracking();
    if (growth_.tickDue()) {
        const std::int64_t open = openGeneration();
        growth_.publishIfChanged();
        // The delegate may have stopped or paused the session.
        if (!generationCurrent(open) || state_ != QXPlayerState::QXPlayerStatePlaying) return;
    }
    // While the hold lasts, the tick ends here: no frame is taken, and neither the position report
    // nor the end-of-stream check runs.
    if (serviceRebufferHold(source.size())) return;

    std::int64_t mediaNowUs = chooseTickMediaClock();
    const double rate = mediaClock_.playbackRate();
    // Time left until the refresh this frame is meant for: a target 8,000 µs after entry gives
    // 0.008 s. It turns negative if the tick runs later than its target.
    const double dueInSec = static_cast<double>(tick.targetTimestampMicros - entryUs) / 1e6;
    // Two times are in use from here on: presentUs is the media time at the coming refresh and
    // picks the frame, while mediaNowUs is the media time now and moves the position.
    std::int64_t presentUs = MediaClock::presentationClockUs(mediaNowUs, dueInSec, rate, media_.frameIntervalUs);
    if (vstats) pacing_.notePresentClock(presentUs, rate, tick);
    pollDisplayEdrHeadroom();

    DecodedFrame frame;
    // On the motion path synthetic frames are shown only while interpolation
    // is requested and only those made under the current policy epoch.
    const VideoPipeline::SteadySelection selection{generation, motionPath, picture_.displayMaximumFps(),
                                                   interpolationRequestedOn(), interpolationPolicyEpoch()};
    if (video_.selectSteadyFrame(frame, source, selection, *this, presentUs, mediaNowUs)) {
        video_.clearRedrawRequest();
        const std::int64_t callUs = vstats ? tickUptimeUs() : 0;
        const bool accepted = presentDecodedFrame(frame);
        if (vstats) {
            const std::int64_t now = tickUptimeUs();
            pacing_.notePresentCall(now - callUs);
            if (accepted) pacing_.noteCommit(now, frame.ptsUs, frame.synthetic, mediaNowUs);
        }
        if (accepted) notePresentedOnTick();
        const std::int64_t ptsUs = frame.ptsUs, frameGen = frame.generation;
        frame.buffer.reset();
        // Cleared even if the renderer refused the frame. The refused frame is then left to
        // servicePresentRetry, whereas servicePausedTick keeps the flag set until a frame is
        // accepted.
        signals_.decode.seekPending.store(false);
        transport_.noteFramePresentedForCoarseLanding(frameGen, ptsUs, accepted);
        // The first accepted frame of the current seek generation marks that seek as settled. A
        // refused one parks its generation in seekSettleRetryGen_, and servicePresentRetry settles
        // it once the same frame is accepted. Frames of an older generation settle nothing.
        if (frameGen == signals_.seekGeneration.load() && seekSettleGen_.load() != frameGen) {
            if (accepted) seekSettleGen_.store(frameGen);
            else seekSettleRetryGen_.store(frameGen);
        }
        if (transport_.wrapLoopIfDue()) {
            ++loopSeeksRequested_;
            return;
        }
    } else {
        // An empty queue counts as starvation only in mid-stream. During a seek or after the
        // demuxer reached the end it is expected, and counting it would distort the figures.
        const bool seekPending = signals_.decode.seekPending.load();
        if (!seekPending && source.size() == 0 && !demux_.atEof()) {
            ++pacing_.starved;
            presentStarveWallUs_.store(entryUs);
        }
        // A refused frame goes before a plain redraw. Once it is accepted the picture has been
        // drawn afresh, which also satisfies a redraw request; while it is still refused, the
        // request stays open.
        if (servicePresentRetry(motionPath, true, nullptr)) {
            if (!presenter().presentRetryPending()) video_.clearRedrawRequest();
        } else if (video_.redrawRequested()) {
            // The local reference keeps the picture alive during the draw. The request is cleared
            // only if the draw succeeded, so a failed one is tried again on a later tick.
            const platform::PixelBufferRef last = presenter().lastFrame().buffer;
            platform::MutexLock lock(renderMtx_);
            if (last && renderer_->renderPixelBuffer(last)) video_.clearRedrawRequest();
        }
        // The position follows the clock between frames, never backwards and never past the end.
        if (!seekPending) position_ = std::max(position_, std::min(toSec(mediaNowUs), duration_));
    }

    logTickDiagnostics(entryUs, mediaNowUs);
    if (vstats) pacing_.maybeLogSummary(entryUs, source.size());
    const double nowSec = toSec(entryUs);
    // At 60 Hz two ticks take about 33.3 ms, so every second tick reports; at 120 Hz it is about
    // every fourth.
    if (nowSec - lastPosNotify_ >= kPositionNotifySec) {
        lastPosNotify_ = nowSec;
        notifyPosition();
    }
    serviceStreamExhaustion(&source);
}

// Gathers the state the media clock needs to decide whether it should jump to the first queued
// frame. True means the clock was moved to headPtsUs; false leaves it untouched.
bool PlayerCoreInner::reanchorClockToQueueHead(std::int64_t headPtsUs, std::int64_t clockUs, std::int64_t generation) {
    MediaClockQueueHeadInputs in;
    in.headPtsUs = headPtsUs;
    in.clockUs = clockUs;
    in.generation = generation;
    in.framePresentedThisSession = presenter().sessionEverPresented();
    in.audioPacketQueueEmpty = audio_.packets().size() == 0;
    in.holeHeadGen = holeJumps_.headGen();
    in.holeHeadToUs = holeJumps_.headToUs();
    if (!mediaClock_.shouldReanchorForQueueHead(in)) return false;
    mediaClock_.applySteadyClockReanchorToPts(headPtsUs);
    return true;
}

void PlayerCoreInner::seekDisplayTargetReached(std::int64_t ptsUs) { clearReachedSeekTargetAtPts(ptsUs, false); }

void PlayerCoreInner::lateFrameDropped(std::int64_t droppedPtsUs, std::int64_t takenPtsUs, std::int64_t presentUs,
                                       std::size_t queued) {
    ++pacing_.dropped;
    if (RenderPacing::enabled())
        platform::log::printf("[c%u][LateDrop] 丢pts=%.3fs 改取=%.3fs 上屏钟=%.3fs 队深=%zu", qxLogId_,
                              toSec(droppedPtsUs), toSec(takenPtsUs), toSec(presentUs), queued);
}

// True means the retry used up this tick, even if the renderer refused again, so the caller must
// not present anything else. False means there was nothing worth retrying. completedPausedSeek
// becomes true only when the accepted frame was the one a paused seek was waiting for.
bool PlayerCoreInner::servicePresentRetry(bool motionPath, bool countPresented, bool* completedPausedSeek) {
    if (completedPausedSeek) *completedPausedSeek = false;
    FramePresenter& p = presenter();
    const PresentedFrameRecord& last = p.lastFrame();
    if (!p.presentRetryPending() || !last.buffer) return false;
    // A frame of a generation a seek has left behind is not worth showing
    // again, nor on the motion path a synthetic frame of a past
    // interpolation policy (counted as dropped).
    if (last.generation != signals_.seekGeneration.load() ||
        (motionPath && p.abandonStaleSyntheticRetry(interpolationRequestedOn(), interpolationPolicyEpoch()))) {
        p.giveUpRetry();
        presentRetryCompletesPausedSeek_ = false;
        return false;
    }
    // The subtitle is set for the time of the frame shown again, so that text and picture belong
    // together.
    updateSubtitleTextureForTime(last.ptsUs);
    bool accepted = false;
    {
        platform::MutexLock lock(renderMtx_);
        accepted = p.retryLastFrame();
    }
    if (!accepted) return true;  // refused again: next tick
    // The exchange empties the slot, so a parked generation settles a seek at most once, and only
    // if no newer seek has replaced it.
    const std::int64_t retryGen = seekSettleRetryGen_.exchange(-1);
    if (retryGen == signals_.seekGeneration.load()) seekSettleGen_.store(retryGen);
    transport_.noteFramePresentedForCoarseLanding(last.generation, last.ptsUs, true);
    // servicePausedTick passes false here, which keeps pictures shown while paused out of the
    // presented count and the frame rate.
    if (countPresented) notePresentedOnTick();
    if (completedPausedSeek) *completedPausedSeek = presentRetryCompletesPausedSeek_;
    presentRetryCompletesPausedSeek_ = false;
    return true;
}

// First retries a refused frame, then looks for the first frame that answers the pending seek.
// Once that picture is accepted the display link is paused, since nothing more needs drawing.
void PlayerCoreInner::servicePausedTick(bool motionPath, BoundedQueue<DecodedFrame>* motionFrames) {
    bool completedSeek = false;
    const bool handled = servicePresentRetry(motionPath, false, &completedSeek);
    if (handled && completedSeek) {
        signals_.decode.seekPending.store(false);
        if (state_ == QXPlayerState::QXPlayerStatePaused && displayLink_) displayLink_->setPaused(true);
    }
    if (handled || !signals_.decode.seekPending.load() || signals_.decode.seekFramePending.load()) return;

    BoundedQueue<DecodedFrame>& queue = motionPath && motionFrames ? *motionFrames : video_.frames();
    const std::int64_t generation = signals_.seekGeneration.load();
    const std::int64_t target = signals_.decode.catchUpTargetUs.load();
    const bool interpolationOn = interpolationRequestedOn();
    const std::uint64_t epoch = interpolationPolicyEpoch();
    DecodedFrame frame;
    for (;;) {
        // The zero timeout keeps the main thread from waiting. If the queue runs dry, seekPending
        // stays set and the next tick goes on searching.
        if (!queue.popFor(frame, 0)) return;
        // On the motion path a synthetic frame must be of the current policy too.
        const bool policyHolds =
            !motionPath || !frame.synthetic || (interpolationOn && frame.interpolationEpoch == epoch);
        // With a target of 5,000,000 µs a frame at 4,960,000 is thrown away and one at 5,000,000
        // is taken. A negative target accepts the first frame of the generation.
        if (frame.generation == generation && (target < 0 || frame.ptsUs >= target) && policyHolds) break;
        if (frame.synthetic) countSyntheticFrameDropped();
        frame.buffer.reset();
    }
    const bool accepted = presentDecodedFrame(frame);
    const std::int64_t ptsUs = frame.ptsUs;
    frame.buffer.reset();
    transport_.noteFramePresentedForCoarseLanding(generation, ptsUs, accepted);
    // After a refusal the seek stays pending, and presentRetryCompletesPausedSeek_ lets a
    // successful retry on a later tick finish it and pause the link.
    signals_.decode.seekPending.store(!accepted);
    presentRetryCompletesPausedSeek_ = !accepted;
    if (accepted) seekSettleGen_.store(generation);
    else seekSettleRetryGen_.store(generation);
    notifyPosition();
    // state_ is read again after notifyPosition, so the link is not stopped if playback has
    // resumed by then.
    if (state_ == QXPlayerState::QXPlayerStatePaused && accepted && displayLink_) displayLink_->setPaused(true);
}

// Returns true while the picture is held. Entry stops the audio output and exit starts it again,
// so the two branches must stay paired.
bool PlayerCoreInner::serviceRebufferHold(std::size_t framesInSource) {
    const std::int64_t now = tickUptimeUs();
    const std::size_t capacity = video_.packets().capacity(), packets = video_.packets().size();
    if (rebufferHold_) {
        RebufferExitInputs in;
        in.videoQueueCapacity = capacity;
        in.videoPackets = packets;
        // The clamp matters because a negative value would turn into a huge unsigned threshold.
        in.exitPackets = static_cast<std::uint64_t>(std::max<std::int64_t>(rebufferExitPackets_, 0));
        const SourceGrowthSnapshot growth = demux_.services().sourceGrowthState();
        in.growthMode = growth.mode;
        in.readWaiting = growth.waiting;
        in.frameIntervalUs = media_.frameIntervalUs;
        in.demuxAtEof = demux_.atEof();
        in.heldUs = now - rebufferHoldStartUs_;
        if (!rebufferHoldEnds(in)) return true;
        platform::log::debugCore(qxLogId_, "[Core] 重缓冲结束 %.0fms（包队列=%zu 阈值=%zu）",
                                 static_cast<double>(in.heldUs) / 1000.0, packets, rebufferExitNeed(in));
        rebufferHold_ = false;
        rebufferLastExitWallUs_ = now;
        // The clock restarts from the last picture shown, so the time spent holding does not count
        // as playback. This happens before the audio output starts again.
        mediaClock_.anchorWallClock(mediaClock_.lastPresentedPtsUs());
        if (mediaClock_.audioActive())
            if (auto output = ensureAudioOutput()) output->start();
        return false;
    }
    RebufferEntryInputs in;
    in.remote = demux_.services().remoteVolume();
    in.growthMode = demux_.services().sourceGrowthState().mode;
    in.seekPending = signals_.decode.seekPending.load();
    in.seekFramePending = signals_.decode.seekFramePending.load();
    in.catchUpTargetUs = signals_.decode.catchUpTargetUs.load();
    in.demuxAtEof = demux_.atEof();
    in.framesInSource = framesInSource;
    in.sinceSeekUs = now - lastDoSeekWallUs_;
    in.videoQueueCapacity = capacity;
    in.videoPackets = packets;
    if (!rebufferHoldBegins(in)) return false;
    rebufferHold_ = true;
    rebufferHoldStartUs_ = now;
    presentStarveWallUs_.store(now);
    // The exit threshold is fixed on entry and depends on how long ago the previous hold ended,
    // which is why each regular exit records its time.
    rebufferExitPackets_ = static_cast<std::int64_t>(rebufferExitPacketsForHold(now, rebufferLastExitWallUs_));
    if (mediaClock_.audioActive())
        if (auto output = ensureAudioOutput()) output->stop();
    platform::log::debugCore(qxLogId_, "[Core] 供给不足 → 重缓冲持帧（q=%zu 帧=%zu%s）", packets, framesInSource,
                             in.sinceSeekUs <= kRebufferAfterSeekUs ? " seek后宽进" : "");
    return true;
}

// Drops the hold without the clock anchor and exit time of a regular exit. Audio is restarted only
// if a hold was in force, so an output that was not held is left alone.
void PlayerCoreInner::clearRebufferHold(bool restartAudio) {
    const bool wasHolding = rebufferHold_;
    rebufferHold_ = false;
    if (restartAudio && wasHolding && mediaClock_.audioActive())
        if (auto output = ensureAudioOutput()) output->start();
}

void PlayerCoreInner::pollDisplayEdrHeadroom() {
    const std::int64_t now = tickUptimeUs();
    // Zero means never polled, so the first call reads the screen at once.
    if (edrPollAtUs_ != 0 && now - edrPollAtUs_ < kEdrPollUs) return;
    edrPollAtUs_ = now;
    const auto screen = view_ ? view_->screenValues() : std::nullopt;
    if (!screen) return;
    double headroom = screen->maximumExtendedDynamicRangeColorComponentValue;
    if (const auto forced = edrHeadroomOverride()) headroom = *forced;
    // The comparison is with the last value pushed, not the last one read, so slow drift adds up:
    // after pushing 1.000, a reading of 1.006 is skipped but 1.012 is sent.
    if (std::fabs(headroom - edrLastPushed_) <= kEdrPushDelta) return;
    // A draw holding the renderer (a first draw builds its pipeline) is not
    // waited for: the next poll pushes the value.
    if (!renderer_->trySetDisplayEDRHeadroom(headroom)) return;
    edrLastPushed_ = headroom;
}

void PlayerCoreInner::notePresentedOnTick() {
    ++pacing_.presented;
    presentedFrameRate_.notePresentedFrame(signals_.seekGeneration.load(), state_ != QXPlayerState::QXPlayerStatePlaying);
}

void PlayerCoreInner::logTickDiagnostics(std::int64_t nowUs, std::int64_t mediaNowUs) {
    if (!platform::log::debugEnabled()) return;
    const std::uint64_t n = pacing_.tickCount;
    if (n % kDebugLineTicks == 0) {
        // Thirty ticks over 500,000 µs give 60 Hz. The first line has no earlier time to measure
        // from and prints 0.
        const double tickHz = pacing_.debugLineAtUs == 0
                                  ? 0.0
                                  : 30'000'000.0 / static_cast<double>(std::max<std::int64_t>(nowUs - pacing_.debugLineAtUs, 1));
        pacing_.debugLineAtUs = nowUs;
        platform::log::debugCore(qxLogId_, "[Core] pos=%.2fs dur=%.2fs framesQ=%zu tickHz=%.1f rate=%.2fx", position_,
                                 duration_, video_.frames().size(), tickHz, mediaClock_.playbackRate());
    }
    static const bool syncProbe = platform::env::present("QX_SYNCPROBE");
    static const bool clockDebug = platform::env::present("QX_CLKDBG");
    const auto output = mediaClock_.audioActive() ? ensureAudioOutput() : nullptr;
    // Remainder 15 places this check halfway between two debug lines.
    if (syncProbe && n % kDebugLineTicks == 15 && output && mediaClock_.audioClockIsAuthoritative() &&
        mediaClock_.audioRingEndPtsUs() >= 0) {
        // What is being heard lies behind the end of the ring by the audio still buffered, scaled
        // by the rate: with the end at 10 s and 4,800 frames buffered, that is 9.9 s at 1x and 9.8
        // s at 2x.
        const std::int64_t speakerUs =
            mediaClock_.audioRingEndPtsUs() - static_cast<std::int64_t>(static_cast<double>(output->bufferedFrames()) /
                                                                        48000.0 * 1e6 * mediaClock_.playbackRate());
        if (std::llabs(speakerUs - mediaNowUs) > kSyncProbeLimitUs)
            platform::log::debugCore(qxLogId_, "[Sync] 失步 %+.0fms（扬声器内容 %.3fs vs 媒体钟 %.3fs）",
                                     static_cast<double>(speakerUs - mediaNowUs) / 1000.0, toSec(speakerUs),
                                     toSec(mediaNowUs));
    }
    if (clockDebug && nowUs - pacing_.clockDebugAtUs >= 1'000'000) {
        pacing_.clockDebugAtUs = nowUs;
        platform::log::debugCore(qxLogId_, "[ClkDbg] handedOff=%d eofDrained=%d running=%d buffered=%lld pktQ=%zu",
                                 mediaClock_.handedOff() ? 1 : 0,
                                 mediaClock_.audioEofDrainedGen() == signals_.seekGeneration.load() ? 1 : 0,
                                 output && output->isRunning() ? 1 : 0,
                                 static_cast<long long>(output ? output->bufferedFrames() : 0), audio_.packets().size());
    }
}

}  // namespace qx
