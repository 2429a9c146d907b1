// The render tick: once per display refresh on the main thread it holds the
// picture while a slow source rebuffers, chooses the media clock, has the
// video pipeline take the frame due at the next refresh off the frame queue
// (SteadyFrameSelection.cpp), hands it to the renderer, enforces the A-B
// loop, advances the position, reports it at most every 33 ms and checks for
// the end of the stream. While paused it only finishes a pending seek
// presentation. It never blocks except on the queues' short mutexes.
#include "BrimloPlayerZovudArod/QXPictureControls.hpp"
#include "core/clock/HoleJumps.hpp"
#include "core/clock/MediaClock.hpp"
#include "core/facts/SessionFacts.hpp"
#include "core/playback/PictureOutput.hpp"
#include "core/playback/Playback.hpp"
#include "core/policies/RebufferHold.hpp"
#include "core/status/SourceGrowthWatch.hpp"
#include "core/threads/AudioPipeline.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/FramePresentation.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/transport/Transport.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainThreadCheck.hpp"
#include "platform/NamedThread.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

namespace qx {
namespace {

// At 60 Hz two ticks span 33.3 ms, just over this limit, so the position goes out on every second
// tick; at 120 Hz it is every fourth.
constexpr double kPositionNotifySec = 0.033;
constexpr std::int64_t kEdrPollUs = 250'000;
constexpr double kEdrPushDelta = 0.01;
constexpr std::uint64_t kDebugLineTicks = 30;
constexpr std::int64_t kSyncProbeLimitUs = 60'000;
constexpr std::int64_t kSchedProbeSleepUs = 2'000;
// Measured from one wake-up to the next, so the 2 ms sleep itself is included in the 30 ms.
constexpr std::int64_t kSchedProbeGapUs = 30'000;

double toSec(std::int64_t us) { return static_cast<double>(us) / 1e6; }

// Automation mode: a positive QX_EDR_HEADROOM stands in for the screen's value.
std::optional<double> edrHeadroomOverride() {
    // The static is filled on the first call and kept for the life of the process; changing the
    // variable later has no effect.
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
    // The static's initialiser runs once, and its result sticks either way: if the variable is
    // missing on the first call, the probe is not started by a later one.
    static const bool started = [] {
        if (!platform::env::present("QX_SCHEDPROBE")) return false;
        // The thread is detached and loops until the process ends. It uses only platform calls and
        // constants, so it depends on no Playback object staying alive.
        std::thread([] {
            platform::thread::applyQos(platform::Qos::userInteractive);
            std::int64_t prev = platform::clock::uptimeMicros();
            for (;;) {
                std::this_thread::sleep_for(std::chrono::microseconds(kSchedProbeSleepUs));
                const std::int64_t now = platform::clock::uptimeMicros();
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

// Order matters here: the rebuffer hold is settled before a clock is chosen, the clock before a
// frame is picked, and the end-of-stream check comes last. Each early return skips everything
// below it for this tick.
void Playback::renderTick(const platform::DisplayLinkTick& tick) {
    platform::checkOnMainThread(__func__);
    // These two gates come before any counter or queue is touched, so a tick that arrives before
    // the renderer is ready leaves no trace in the statistics.
    if (!links_.signals->running.load() || facts().audioOnly()) return;
    if (!host().rendererSetUpForOpen() || !renderer() || !renderer()->isReady()) return;
    // One time stamp serves the whole tick: the distance to the refresh, the starvation mark, the
    // report interval and the log lines are all measured from it.
    const std::int64_t entryUs = uptimeUs();
    const bool vstats = RenderPacing::enabled();
    if (vstats) {
        pacing_.noteTickEntry(tick, entryUs);
        startSchedulerProbeOnce();
    }
    // Counted before the state is looked at, so paused ticks are included.
    ++pacing_.tickCount;

    // The frame source: the motion-frame queue while interpolation is
    // committed on, else the frame queue.
    const auto motionFrames = motionSource();
    const bool motionPath = motionFrames != nullptr;
    BoundedQueue<DecodedFrame>& source = motionPath ? *motionFrames : links_.video->frames();

    links_.output->fitRendererToView();

    if (facts().state() == QXPlayerState::QXPlayerStatePaused) {
        servicePausedTick(motionPath, motionFrames.get());
        return;
    }
    if (facts().state() != QXPlayerState::QXPlayerStatePlaying) return;

    // Read once, so that the anchor adoption and the frame selection below work for the same seek
    // even if the atomic changes in between.
    const std::int64_t generation = links_.signals->seekGeneration.load();
    if (links_.clock->landingAnchorPending() && links_.clock->adoptRingStartAnchorIfPublished(generation))
        pacing_.restartClockTracking();
    if (links_.growth->tickDue()) {
        // Taken before publishing, because the delegate may also close and reopen: the state could
        // then read Playing again, and only the generation tells that this tick belongs to the
        // earlier session.
        const std::int64_t open = facts().openGeneration();
        links_.growth->publishIfChanged();
        // The delegate may have stopped or paused the session.
        if (!generationCurrent(open) || facts().state() != QXPlayerState::QXPlayerStatePlaying) return;
    }
    // While the hold lasts the tick ends here: no frame is taken, the position stays put and the
    // end of the stream is not examined. On the tick that ends the hold this returns false and a
    // frame can be chosen at once.
    if (serviceRebufferHold(source.size())) return;

    std::int64_t mediaNowUs = chooseTickMediaClock();
    const double rate = links_.clock->playbackRate();
    // Wall time left until the refresh: a target 12 ms after entry gives 0.012. Two clocks result
    // from it: presentUs for the moment the picture appears, and mediaNowUs for now, which moves
    // the position below.
    const double dueInSec = static_cast<double>(tick.targetTimestampMicros - entryUs) / 1e6;
    std::int64_t presentUs = MediaClock::presentationClockUs(mediaNowUs, dueInSec, rate, facts().frameIntervalUs());
    if (vstats) pacing_.notePresentClock(presentUs, rate, tick);
    pollDisplayEdrHeadroom();

    DecodedFrame frame;
    // On the motion path synthetic frames are shown only while interpolation
    // is requested and only those made under the current policy epoch.
    const VideoPipeline::SteadySelection selection{generation, motionPath, links_.picture->displayMaximumFps(),
                                                   interpolationRequestedOn(), interpolationPolicyEpoch()};
    if (links_.video->selectSteadyFrame(frame, source, selection, *this, presentUs, mediaNowUs)) {
        // A new picture replaces the old one, so a requested redraw of the old one is no longer
        // needed.
        links_.video->clearRedrawRequest();
        const std::int64_t callUs = vstats ? uptimeUs() : 0;
        const bool accepted = links_.output->present(frame);
        if (vstats) {
            const std::int64_t now = uptimeUs();
            pacing_.notePresentCall(now - callUs);
            if (accepted) pacing_.noteCommit(now, frame.ptsUs, frame.synthetic, mediaNowUs);
        }
        // A refused picture is not counted here but in servicePresentRetry once it is accepted, so
        // it counts once.
        if (accepted) notePresentedOnTick();
        const std::int64_t ptsUs = frame.ptsUs, frameGen = frame.generation;
        frame.buffer.reset();
        // While playing, the seek counts as done even if the renderer refused the picture, since
        // ticks keep coming and the retry follows. The paused paths instead keep seekPending set
        // until a picture is accepted.
        links_.signals->decode.seekPending.store(false);
        links_.transport->noteFramePresentedForCoarseLanding(frameGen, ptsUs, accepted);
        // Settles a seek with the first picture of its generation. If that is refused, the
        // generation is parked in seekSettleRetryGen_ and servicePresentRetry moves it over when
        // the retry succeeds.
        if (frameGen == links_.signals->seekGeneration.load() && seekSettleGen_.load() != frameGen) {
            if (accepted) seekSettleGen_.store(frameGen);
            else seekSettleRetryGen_.store(frameGen);
        }
        // When the loop has wrapped, the rest of the tick is skipped, so neither the position
        // report nor the end-of-stream check runs on the section just left.
        if (links_.transport->wrapLoopIfDue()) {
            ++loopSeeksRequested_;
            return;
        }
    } else {
        const bool seekPending = links_.signals->decode.seekPending.load();
        // An empty queue is starvation only when frames were owed: not during a seek, and not once
        // the demuxer has reached the end.
        if (!seekPending && source.size() == 0 && !links_.demux->atEof()) {
            ++pacing_.starved;
            presentStarveWallUs_.store(entryUs);
        }
        // A refused picture goes before a plain redraw. The call returns true even when refused
        // again, so the redraw request is cleared only once no retry is pending; the accepted
        // retry has then drawn the picture anyway.
        if (servicePresentRetry(motionPath, true, nullptr)) {
            if (!links_.output->presenter().presentRetryPending()) links_.video->clearRedrawRequest();
        } else if (links_.video->redrawRequested()) {
            if (links_.output->redrawPresented(false)) links_.video->clearRedrawRequest();
        }
        // The position follows the clock between frames, never backwards and never past the end.
        if (!seekPending)
            facts().movePosition(std::max(facts().position(), std::min(toSec(mediaNowUs), facts().duration())));
    }

    logTickDiagnostics(entryUs, mediaNowUs);
    if (vstats) pacing_.maybeLogSummary(entryUs, source.size());
    const double nowSec = toSec(entryUs);
    if (nowSec - lastPosNotify_ >= kPositionNotifySec) {
        lastPosNotify_ = nowSec;
        host().announcePlaybackPosition();
    }
    // Last, so that it judges the queue after this tick's frame has been taken out.
    serviceStreamExhaustion(&source);
}

// Collects what the clock needs to decide whether it should jump to the first queued frame. False
// means the clock was left as it was.
bool Playback::reanchorClockToQueueHead(std::int64_t headPtsUs, std::int64_t clockUs, std::int64_t generation) {
    MediaClockQueueHeadInputs in;
    in.headPtsUs = headPtsUs;
    in.clockUs = clockUs;
    in.generation = generation;
    in.framePresentedThisSession = links_.output->presenter().sessionEverPresented();
    in.audioPacketQueueEmpty = links_.audio->packets().size() == 0;
    in.holeHeadGen = links_.holeJumps->headGen();
    in.holeHeadToUs = links_.holeJumps->headToUs();
    if (!links_.clock->shouldReanchorForQueueHead(in)) return false;
    links_.clock->applySteadyClockReanchorToPts(headPtsUs);
    return true;
}

// Ends the catch-up by resetting both seek targets to -1. The false only affects the log line,
// which marks targets reached directly by a preview or first picture.
void Playback::seekDisplayTargetReached(std::int64_t ptsUs) { clearReachedSeekTargetAtPts(ptsUs, false); }

void Playback::lateFrameDropped(std::int64_t droppedPtsUs, std::int64_t takenPtsUs, std::int64_t presentUs,
                                       std::size_t queued) {
    ++pacing_.dropped;
    if (RenderPacing::enabled())
        platform::log::printf("[c%u][LateDrop] 丢pts=%.3fs 改取=%.3fs 上屏钟=%.3fs 队深=%zu", links_.logId,
                              toSec(droppedPtsUs), toSec(takenPtsUs), toSec(presentUs), queued);
}

// Shows the last refused picture again. True means the retry used up this tick, accepted or not;
// false means there was nothing worth retrying and the caller may turn to other frames.
// completedPausedSeek is set only when an accepted retry finishes a paused seek.
bool Playback::servicePresentRetry(bool motionPath, bool countPresented, bool* completedPausedSeek) {
    if (completedPausedSeek) *completedPausedSeek = false;
    FramePresenter& p = links_.output->presenter();
    const PresentedFrameRecord& last = p.lastFrame();
    if (!p.presentRetryPending() || !last.buffer) return false;
    // A frame of a generation a seek has left behind is not worth showing
    // again, nor on the motion path a synthetic frame of a past
    // interpolation policy (counted as dropped).
    if (last.generation != links_.signals->seekGeneration.load() ||
        (motionPath && p.abandonStaleSyntheticRetry(interpolationRequestedOn(), interpolationPolicyEpoch()))) {
        // The flag is cleared along with the retry; left set, a later retry of an unrelated
        // picture would be taken for the end of the paused seek.
        p.giveUpRetry();
        presentRetryCompletesPausedSeek_ = false;
        return false;
    }
    // The overlay is drawn for the time of the picture being retried, not for the current clock.
    links_.output->drawOverlayAt(last.ptsUs);
    if (!links_.output->retryRefused()) return true;  // refused again: next tick
    // The exchange consumes the parked generation. If generation 5 was refused and is still
    // current, 5 becomes the settled one; if a seek has since made it 6, nothing is settled.
    const std::int64_t retryGen = seekSettleRetryGen_.exchange(-1);
    if (retryGen == links_.signals->seekGeneration.load()) seekSettleGen_.store(retryGen);
    // The first attempt was reported to the transport as not accepted; this tells it that the same
    // picture has now been shown.
    links_.transport->noteFramePresentedForCoarseLanding(last.generation, last.ptsUs, true);
    if (countPresented) notePresentedOnTick();
    if (completedPausedSeek) *completedPausedSeek = presentRetryCompletesPausedSeek_;
    presentRetryCompletesPausedSeek_ = false;
    return true;
}

// First finishes a refused picture, then, if a seek is still waiting, searches the queue for its
// landing. Once a picture is accepted the display link is stopped, as a still picture needs no
// more ticks.
void Playback::servicePausedTick(bool motionPath, BoundedQueue<DecodedFrame>* motionFrames) {
    bool completedSeek = false;
    const bool handled = servicePresentRetry(motionPath, false, &completedSeek);
    if (handled && completedSeek) {
        links_.signals->decode.seekPending.store(false);
        if (facts().state() == QXPlayerState::QXPlayerStatePaused) host().runRenderTicks(false);
    }
    // While a preview is still owed, the queue is left to tryPresentSeekFrame; taking frames here
    // would rob it of its picture.
    if (handled || !links_.signals->decode.seekPending.load() || links_.signals->decode.seekFramePending.load()) return;

    BoundedQueue<DecodedFrame>& queue = motionPath && motionFrames ? *motionFrames : links_.video->frames();
    const std::int64_t generation = links_.signals->seekGeneration.load();
    const std::int64_t target = links_.signals->decode.catchUpTargetUs.load();
    const bool interpolationOn = interpolationRequestedOn();
    const std::uint64_t epoch = interpolationPolicyEpoch();
    DecodedFrame frame;
    for (;;) {
        // A timeout of 0 never waits. With the queue drained the seek stays pending and the next
        // tick carries on with whatever has been decoded by then.
        if (!queue.popFor(frame, 0)) return;
        // On the motion path a synthetic frame must be of the current policy too.
        const bool policyHolds =
            !motionPath || !frame.synthetic || (interpolationOn && frame.interpolationEpoch == epoch);
        // A negative target accepts any frame of the current generation. With a target of
        // 12,000,000, a frame at 11,960,000 is released and one at 12,000,000 is taken.
        if (frame.generation == generation && (target < 0 || frame.ptsUs >= target) && policyHolds) break;
        if (frame.synthetic) countSyntheticFrameDropped();
        frame.buffer.reset();
    }
    const bool accepted = links_.output->present(frame);
    const std::int64_t ptsUs = frame.ptsUs;
    frame.buffer.reset();
    links_.transport->noteFramePresentedForCoarseLanding(generation, ptsUs, accepted);
    // On refusal the seek stays pending and the flag hands its completion to servicePresentRetry.
    // If that retry is given up, the next search of the queue can still find another landing.
    links_.signals->decode.seekPending.store(!accepted);
    presentRetryCompletesPausedSeek_ = !accepted;
    if (accepted) seekSettleGen_.store(generation);
    else seekSettleRetryGen_.store(generation);
    host().announcePlaybackPosition();
    // The state is read again because the position report just before may have led the host to
    // resume playback, and the link must then keep running.
    if (facts().state() == QXPlayerState::QXPlayerStatePaused && accepted) host().runRenderTicks(false);
}

// Runs the hold as a two-state machine: with rebufferHold_ set it looks only for an exit,
// otherwise only for an entry. True tells the tick to keep the current picture.
bool Playback::serviceRebufferHold(std::size_t framesInSource) {
    const std::int64_t now = uptimeUs();
    const std::size_t capacity = links_.video->packets().capacity(), packets = links_.video->packets().size();
    if (rebufferHold_) {
        RebufferExitInputs in;
        in.videoQueueCapacity = capacity;
        in.videoPackets = packets;
        // Clamped before the cast, since a negative value would turn into a huge unsigned
        // threshold.
        in.exitPackets = static_cast<std::uint64_t>(std::max<std::int64_t>(rebufferExitPackets_, 0));
        const SourceGrowthSnapshot growth = links_.demux->services().sourceGrowthState();
        in.growthMode = growth.mode;
        in.readWaiting = growth.waiting;
        in.frameIntervalUs = facts().frameIntervalUs();
        in.demuxAtEof = links_.demux->atEof();
        in.heldUs = now - rebufferHoldStartUs_;
        if (!rebufferHoldEnds(in)) return true;
        platform::log::debugCore(links_.logId, "[Core] 重缓冲结束 %.0fms（包队列=%zu 阈值=%zu）",
                                 static_cast<double>(in.heldUs) / 1000.0, packets, rebufferExitNeed(in));
        rebufferHold_ = false;
        rebufferLastExitWallUs_ = now;
        // Media time resumes from the picture that was held: after a 2 s hold at 10.0 s it goes on
        // from 10.0 s, not 12.0 s. This is done before the audio output starts again.
        links_.clock->anchorWallClock(links_.clock->lastPresentedPtsUs());
        if (const auto output = activeAudioOutput()) output->start();
        return false;
    }
    RebufferEntryInputs in;
    in.remote = links_.demux->services().remoteVolume();
    in.growthMode = links_.demux->services().sourceGrowthState().mode;
    in.seekPending = links_.signals->decode.seekPending.load();
    in.seekFramePending = links_.signals->decode.seekFramePending.load();
    in.catchUpTargetUs = links_.signals->decode.catchUpTargetUs.load();
    in.demuxAtEof = links_.demux->atEof();
    in.framesInSource = framesInSource;
    in.sinceSeekUs = now - lastDoSeekWallUs_;
    in.videoQueueCapacity = capacity;
    in.videoPackets = packets;
    if (!rebufferHoldBegins(in)) return false;
    rebufferHold_ = true;
    rebufferHoldStartUs_ = now;
    presentStarveWallUs_.store(now);
    // The exit threshold is fixed on entry, from the time since the last hold ended, and is not
    // recalculated while this hold lasts.
    rebufferExitPackets_ = static_cast<std::int64_t>(rebufferExitPacketsForHold(now, rebufferLastExitWallUs_));
    // Sound has to stop with the picture, or it would play on past the held frame.
    if (const auto output = activeAudioOutput()) output->stop();
    platform::log::debugCore(links_.logId, "[Core] 供给不足 → 重缓冲持帧（q=%zu 帧=%zu%s）", packets, framesInSource,
                             in.sinceSeekUs <= kRebufferAfterSeekUs ? " seek后宽进" : "");
    return true;
}

bool Playback::rebufferHolding() const {
    platform::checkOnMainThread(__func__);
    return rebufferHold_;
}

// Ends a hold from outside the tick. Unlike the regular exit it neither re-anchors the clock nor
// records an exit time, and it starts audio only if a hold had really stopped it.
void Playback::endRebufferHold(bool restartAudio) {
    platform::checkOnMainThread(__func__);
    const bool wasHolding = rebufferHold_;
    rebufferHold_ = false;
    if (restartAudio && wasHolding)
        if (const auto output = activeAudioOutput()) output->start();
}

void Playback::pollDisplayEdrHeadroom() {
    const std::int64_t now = uptimeUs();
    // Zero means never polled, so the first call goes through. The time is stamped before the
    // screen is asked, so a missing screen is also retried only after 250 ms.
    if (edrPollAtUs_ != 0 && now - edrPollAtUs_ < kEdrPollUs) return;
    edrPollAtUs_ = now;
    const auto screen = host().playbackScreenValues();
    if (!screen) return;
    double headroom = screen->maximumExtendedDynamicRangeColorComponentValue;
    if (const auto forced = edrHeadroomOverride()) headroom = *forced;
    // Compared with the last value pushed, not the last one read, so a slow drift still gets
    // through: after a push of 1.000, 1.006 is ignored but 1.012 is sent.
    if (std::fabs(headroom - edrLastPushed_) <= kEdrPushDelta) return;
    // A draw holding the renderer (a first draw builds its pipeline) is not
    // waited for: the next poll pushes the value.
    if (!renderer()->trySetDisplayEDRHeadroom(headroom)) return;
    // Recorded only after a successful push; otherwise the difference remains and the next poll
    // tries again.
    edrLastPushed_ = headroom;
}

// Called for accepted pictures only, from the playing tick directly or through its retry. Paused
// retries pass countPresented as false and stay out of these figures.
void Playback::notePresentedOnTick() {
    ++pacing_.presented;
    presentedFrameRate_.notePresentedFrame(links_.signals->seekGeneration.load(),
                                           facts().state() != QXPlayerState::QXPlayerStatePlaying);
}

void Playback::logTickDiagnostics(std::int64_t nowUs, std::int64_t mediaNowUs) {
    if (!platform::log::debugEnabled()) return;
    const std::uint64_t n = pacing_.tickCount;
    if (n % kDebugLineTicks == 0) {
        const double tickHz = pacing_.debugLineAtUs == 0
                                  ? 0.0
                                  : 30'000'000.0 / static_cast<double>(std::max<std::int64_t>(nowUs - pacing_.debugLineAtUs, 1));
        // Set after the rate is worked out, which is 30 ticks over the time since the previous
        // line: 500,000 us gives 60.0. The first line has nothing to compare with and prints 0.
        pacing_.debugLineAtUs = nowUs;
        platform::log::debugCore(links_.logId, "[Core] pos=%.2fs dur=%.2fs framesQ=%zu tickHz=%.1f rate=%.2fx",
                                 facts().position(), facts().duration(), links_.video->frames().size(), tickHz,
                                 links_.clock->playbackRate());
    }
    static const bool syncProbe = platform::env::present("QX_SYNCPROBE");
    static const bool clockDebug = platform::env::present("QX_CLKDBG");
    const auto output = activeAudioOutput();
    // Remainder 15 puts this probe halfway between two status lines, so both never fall on the
    // same tick.
    if (syncProbe && n % kDebugLineTicks == 15 && output && links_.clock->audioClockIsAuthoritative() &&
        links_.clock->audioRingEndPtsUs() >= 0) {
        // What is audible now lies before the end of the ring by the amount still buffered. With
        // 4,800 frames at 48,000 Hz and rate 2, that is 0.1 s of sound but 200,000 us of media, so
        // a ring end at 10.0 s means 9.8 s at the speaker.
        const std::int64_t speakerUs =
            links_.clock->audioRingEndPtsUs() - static_cast<std::int64_t>(static_cast<double>(output->bufferedFrames()) /
                                                                        48000.0 * 1e6 * links_.clock->playbackRate());
        if (std::llabs(speakerUs - mediaNowUs) > kSyncProbeLimitUs)
            platform::log::debugCore(links_.logId, "[Sync] 失步 %+.0fms（扬声器内容 %.3fs vs 媒体钟 %.3fs）",
                                     static_cast<double>(speakerUs - mediaNowUs) / 1000.0, toSec(speakerUs),
                                     toSec(mediaNowUs));
    }
    // Paced by elapsed time rather than ticks, so it appears at most once a second at any refresh
    // rate.
    if (clockDebug && nowUs - pacing_.clockDebugAtUs >= 1'000'000) {
        pacing_.clockDebugAtUs = nowUs;
        platform::log::debugCore(links_.logId, "[ClkDbg] handedOff=%d eofDrained=%d running=%d buffered=%lld pktQ=%zu",
                                 links_.clock->handedOff() ? 1 : 0,
                                 links_.clock->audioEofDrainedGen() == links_.signals->seekGeneration.load() ? 1 : 0,
                                 output && output->isRunning() ? 1 : 0,
                                 static_cast<long long>(output ? output->bufferedFrames() : 0), links_.audio->packets().size());
    }
}

}  // namespace qx
