// Seeking: the main thread's side of precise and coarse seeks and the coarse
// landing.
//
// A seek bumps the seek generation, empties every queue, resets the audio
// output, anchors the clocks at the target and posts the request in the
// one-slot mailbox the demux thread serves. Everything older than the new
// generation is dropped where it is consumed. A precise seek shows exactly
// the target frame (decoding catches up to it, the audio is trimmed to it); a
// coarse one lands on the keyframe the demuxer finds and shows its first
// picture at once. While a burst of seeks runs, the picture of any seek of
// the burst may serve as the preview (shown by playback, which reports each
// presented frame back here for the coarse landing).
//
// Threads: everything here runs on the main thread; the demux pump serves
// the posted request (DemuxPumpSeekServe.cpp).
#include "core/transport/Transport.hpp"

#include "core/clock/HoleJumps.hpp"
#include "core/clock/MediaClock.hpp"
#include "core/facts/SessionFacts.hpp"
#include "core/policies/SeekPlanning.hpp"
#include "core/policies/TransportClamps.hpp"
#include "core/status/TimelineDamage.hpp"
#include "core/threads/AudioPipeline.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/InterpolationHandoff.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace qx {
namespace {
// A scrub hint holds the index prefetch off this long.
constexpr std::int64_t kScrubIndexPrefetchHoldUs = 2'000'000;

bool seekIgnoredIn(QXPlayerState state) {
    return state == QXPlayerState::QXPlayerStateIdle || state == QXPlayerState::QXPlayerStateOpening ||
           state == QXPlayerState::QXPlayerStateFailed;
}

std::int64_t truncUs(double seconds) { return secondsToTruncatedUs(seconds); }
}  // namespace

void Transport::seekTo(double seconds, bool precise, bool forward) {
    platform::checkOnMainThread(__func__);
    Playback& playback = *links_.playback;
    SharedSignals& signals = *links_.signals;
    MediaClock& clock = *links_.clock;
    const QXPlayerState stateAtRequest = links_.facts->state();
    if (seekIgnoredIn(stateAtRequest)) return;
    const double duration = links_.facts->duration();
    const std::optional<double> clamped = clampSeekSeconds(seconds, duration);
    if (!clamped) return;  // NaN or infinite: no position to go to
    const double s = links_.timeline->snapSeekSeconds(*clamped, forward);
    playback.seekRequestedAt(platform::clock::uptimeMicros());

    prevSeekUnsettled_ = signals.decode.seekFramePending.load();
    signals.decode.seekFlashDone.store(false);

    const bool audioOnly = links_.facts->audioOnly();
    const bool exact = precise || audioOnly;
    const std::int64_t frameIntervalUs = links_.facts->frameIntervalUs();
    std::int64_t displayTargetUs = -1;
    if (exact) displayTargetUs = preciseSeekDisplayTargetUs(s, duration, frameIntervalUs);
    // A new burst starts when no preview was pending.
    if (!prevSeekUnsettled_) signals.decode.seekBurstBaseGen.store(signals.seekGeneration.load() + 1);
    const bool noPreview = (exact && !prevSeekUnsettled_) || audioOnly;
    signals.decode.seekFramePending.store(!noPreview);
    signals.decode.seekFlashDone.store(noPreview);
    links_.video->setSeekDisplayTargetUs(audioOnly ? -1 : displayTargetUs);

    const std::int64_t targetUs = truncUs(s);
    if (!exact || audioOnly) {
        doSeek(targetUs, displayTargetUs, -1, !audioOnly && forward, 0);
        if (audioOnly) playback.settleSeekWithoutPicture(links_.signals->seekGeneration.load());
    } else {
        doSeek(targetUs, displayTargetUs, displayTargetUs, false, preciseSeekAlignToleranceUs(frameIntervalUs));
    }

    clock.setLastPresentedPtsUs(targetUs);
    links_.facts->movePosition(s);
    clock.anchorWallClock(targetUs);
    links_.session->positionChanged();

    if (stateAtRequest == QXPlayerState::QXPlayerStatePaused) {
        playback.keepLinkForPausedSeek();
    } else if (stateAtRequest == QXPlayerState::QXPlayerStateEnded) {
        resumeProcessing();
        links_.session->enterState(QXPlayerState::QXPlayerStatePlaying);
        if (!audioOnly) links_.session->runDisplayLink(true);
        playback.wakeAudioOnlyTimer();
    }
}

void Transport::doSeek(std::int64_t targetUs, std::int64_t trimUs, std::int64_t catchUpUs, bool forward,
                       std::int64_t alignToleranceUs) {
    SharedSignals& signals = *links_.signals;
    MediaClock& clock = *links_.clock;
    DemuxPump& demux = *links_.demux;
    AudioPipeline& audio = *links_.audio;
    const std::int64_t now = platform::clock::uptimeMicros();
    signals.decode.seekPending.store(true);
    frameStepAheadUs_ = 0;

    // The speculative first picture, the thumbnailer and the rebuffer hold
    // hear of the seek; a held picture waits no longer.
    links_.session->seekStarting(now);
    // A seek ends the index prefetch for the session and whatever the scrub worker still reads.
    demux.services().preemptIndexPrefetch();
    demux.services().preemptScrubTasks();
    demux.dropScrubHint();
    // The generator's look-ahead holds pictures of the old position: the
    // decode thread resets it before the first picture of the new one.
    if (auto* handoff = interpolation()) handoff->requestReset();

    const std::int64_t g = signals.seekGeneration.fetch_add(1) + 1;
    settledCoarseLandingUs_ = -1;
    coarseLandingGen_ = trimUs < 0 ? g : -1;

    signals.decode.catchUpTargetUs.store(catchUpUs);
    audio.trimTarget().set(trimUs);

    signals.decode.seekDemuxDoneGen.store(-1);
    signals.decode.seekBoostDecode.store(true);
    clock.setAudioEofDrainedGen(-1);
    links_.holeJumps->clear();

    // The picture a refused present would retry, and the record of the last
    // picture, belong to the old position.
    links_.session->seekGenerationAdvanced();

    drainQueuesForSeek();

    audio.requestFlush();
    if (auto output = audio.output()) output->reset();
    // Both clocks at the target; the audio clock counts from the output's played frames now.
    clock.anchorForSeek(targetUs);

    std::int64_t originUs = -1;
    const std::int64_t openGeneration = signals.openGeneration.load(std::memory_order_acquire);
    if (forward) {
        if (forwardSeekFloorOpenGen_ != openGeneration) forwardSeekFloorUs_ = -1;
        originUs = std::max(clock.lastPresentedPtsUs(), forwardSeekFloorUs_);
        forwardSeekFloorUs_ = std::max(originUs, targetUs);
        forwardSeekFloorOpenGen_ = openGeneration;
    } else {
        forwardSeekFloorUs_ = -1;
    }
    demux.mailbox().post({targetUs, g, forward, originUs, now, alignToleranceUs});

    demux.wake();
    demux.services().wakeSourceWait();
}

void Transport::drainQueuesForSeek() {
    InterpolationHandoff* handoff = interpolation();
    DemuxPump::drainQueuesForSeek(*links_.video, links_.audio->packets(), [handoff] {
        if (handoff) handoff->drainMotionFramesForSeek();
    });
}

bool Transport::seekSettled() const { return links_.playback->seekSettled(); }

double Transport::lastSettledCoarseSeekLandingSeconds() const {
    platform::checkOnMainThread(__func__);
    return settledCoarseLandingUs_ < 0 ? -1.0 : static_cast<double>(settledCoarseLandingUs_) / 1e6;
}

void Transport::noteFramePresentedForCoarseLanding(std::int64_t generation, std::int64_t ptsUs, bool submitted) {
    if (coarseLandingGen_ < 0) return;
    const std::int64_t current = links_.signals->seekGeneration.load();
    if (coarseLandingGen_ == current) {
        if (generation != current || !submitted) return;
        const std::int64_t keyUs = links_.demux->landingKey().forGeneration(generation);
        if (keyUs >= 0 && keyUs == ptsUs) {
            settledCoarseLandingUs_ = ptsUs;
        } else {
            platform::log::debugCore(links_.logId,
                                     "[SeekFrame] 落点属性本代无值 gen=%lld pts=%.3fs（首个上屏帧非落点 KEY）",
                                     static_cast<long long>(generation), static_cast<double>(ptsUs) / 1e6);
        }
    } else {
        platform::log::debugCore(links_.logId,
                                 "[SeekFrame] 落点属性本代无值 gen=%lld pts=%.3fs（首个上屏帧非落点 KEY）",
                                 static_cast<long long>(coarseLandingGen_), static_cast<double>(ptsUs) / 1e6);
    }
    coarseLandingGen_ = -1;
}

void Transport::prefetchScrubHintAt(double seconds) {
    platform::checkOnMainThread(__func__);
    if (seekIgnoredIn(links_.facts->state()) || !std::isfinite(seconds) || seconds < 0) return;
    links_.demux->postScrubHint(truncUs(seconds), platform::clock::uptimeMicros() + kScrubIndexPrefetchHoldUs);
}

}  // namespace qx
