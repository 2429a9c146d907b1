// The end of a session: every playing render tick asks whether all the
// demuxer delivered has been shown and heard, and ends playback normally,
// as a partial end, after cutting a duration the content never reached, or
// (for a video track that never gave a picture) reopens the file with
// software decoding, gives the video up and keeps the audio, or fails.
// Audio-only sessions have no render tick: a 0.25 s timer advances their
// position and detects their end.
//
// Threads: the main thread.
#include "core/clock/MediaClock.hpp"
#include "core/facts/SessionFacts.hpp"
#include "core/playback/PictureOutput.hpp"
#include "core/playback/Playback.hpp"
#include "core/policies/RebufferHold.hpp"
#include "core/policies/StreamEnd.hpp"
#include "core/status/DamageEvidence.hpp"
#include "core/status/SourceGrowthWatch.hpp"
#include "core/status/TimelineDamage.hpp"
#include "core/threads/AudioPipeline.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/FramePresentation.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/transport/Transport.hpp"
#include "output/QXFrameBudgetGenerator.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>
#include <chrono>

namespace qx {
namespace {

// Audio that reaches past this counts as content the session knows about.
constexpr std::int64_t kKnownAudioContentUs = 500'000;
constexpr std::uint8_t kHardwareBackend = 1;
constexpr std::chrono::microseconds kAutoReplayDelay{1'000'000};
constexpr double kAutoReplaySeconds = 3.0;

std::int64_t toUs(double seconds) { return static_cast<std::int64_t>(seconds * 1e6); }

}  // namespace

void Playback::serviceStreamExhaustion(BoundedQueue<DecodedFrame>* queue) {
    const std::int64_t generation = links_.signals->seekGeneration.load();
    // The interpolation generator's look-ahead may still hold the last source
    // pictures (and their synthetic neighbours) on their way to the motion-frame queue.
    const bool exhausted = links_.demux->atEof() && links_.signals->decode.eofDrainedGen.load() == generation &&
                           links_.video->packets().size() == 0 && (!queue || queue->size() == 0) &&
                           !(*links_.frameGenerator && (*links_.frameGenerator)->pendingSourceFrameCount() > 0);
    if (!exhausted) {
        exhaustedSince_ = 0;
        return;
    }
    const auto output = activeAudioOutput();
    const bool audioPlaying = output && (output->bufferedFrames() > 0 || links_.audio->packets().size() > 0 ||
                                         links_.clock->audioEofDrainedGen() != generation);
    const bool audioKnown = output && links_.clock->audioRingEndPtsUs() > kKnownAudioContentUs;
    FramePresenter& p = links_.output->presenter();
    StreamEndFacts f;
    f.pictureProduced = host().videoGivenUp() || (p.sessionEverPresented() && host().rendererShowedSinceOpen()) ||
                        facts().videoIsAttachedPicture() || links_.signals->decode.decErrStreak.load() < 1;
    f.audioPlaying = audioPlaying;
    f.damageEvidence = links_.timeline->endHasEvidence();
    const double duration = facts().duration(), position = facts().position();
    f.durationSec = duration;
    f.positionSec = position;
    f.nowSec = static_cast<double>(uptimeUs()) / 1e6;
    f.exhaustedSinceSec = exhaustedSince_;
    const int streak = links_.signals->decode.decErrStreak.load();

    switch (decideStreamEnd(f)) {
    case StreamEndAction::noPicture: {
        // Another video track of the file may decode where this one never did.
        bool pending = false;
        if (host().requestAlternateVideo(&pending)) {
            // No more ticks for this session: the reopen stops it.
            host().runRenderTicks(false);
            return;
        }
        if (pending) return;
        const bool hardware = links_.video->decoderBackend() == kHardwareBackend;
        if (host().softwareReopenTried() || !hardware ||
            ((audioPlaying || audioKnown) && links_.video->softwareCandidateRejected())) {
            if (audioPlaying || audioKnown) {
                host().giveUpVideo();
                // The picture is gone from here on (at least half a second past the position).
                const std::int64_t fromUs = toUs(std::max(position, 0.0));
                noteMissingContent(true, fromUs, std::max(toUs(duration), fromUs + 500'000));
                platform::log::printf("[c%u][Resilient] 视频轨不可解（streak=%d）而音频在播 → 视频标不可用，继续音频",
                                      links_.logId, streak);
                return;
            }
            failWithoutPicture();
            return;
        }
        // Not from inside the tick: the reopen (posted) stops this session first.
        if (!host().reopenInSoftware()) return;
        platform::log::printf("[c%u][Core] 解码持续失败（streak=%d，VT 后端，无管线画面）→ 全量软解重试本文件",
                              links_.logId, streak);
        // No more ticks for this session: the next one would find the same end
        // and, with the software attempt marked, fail before the reopen runs.
        host().runRenderTicks(false);
        return;
    }
    case StreamEndAction::waitForAudio:
    case StreamEndAction::keepEarlyWait:
        if (f.audioPlaying) exhaustedSince_ = 0;
        return;
    case StreamEndAction::startEarlyWait:
        exhaustedSince_ = f.nowSec;
        return;
    case StreamEndAction::endNormally:
        exhaustedSince_ = 0;
        endPlaybackAtStreamEnd(false);
        return;
    case StreamEndAction::endPartial: {
        exhaustedSince_ = 0;
        const std::int64_t endUs = toUs(std::max(position, 0.0));
        availableEndUs_.store(endUs);
        const std::int64_t durUs = toUs(duration);
        noteMissingContent(true, endUs, durUs);
        if (audioPlaying) noteMissingContent(false, endUs, durUs);
        platform::log::printf("[c%u][Resilient] PartialEnded：内容耗尽于 %.2fs（声称时长 %.2fs 保留）", links_.logId,
                              position, duration);
        endPlaybackAtStreamEnd(true);
        return;
    }
    case StreamEndAction::cutAndEnd: {
        exhaustedSince_ = 0;
        const double contentEnd = std::max(position, 0.0);
        platform::log::debugCore(links_.logId, "[Core] 内容耗尽于 %.2fs（声称时长 %.2fs，无独立损伤证据）→ 截断收尾",
                                 contentEnd, duration);
        facts().setDuration(std::max(contentEnd, kMinCutDurationSec));
        endPlaybackAtStreamEnd(false);
        return;
    }
    }
}

void Playback::noteMissingContent(bool videoTrack, std::int64_t fromUs, std::int64_t untilUs) {
    links_.timeline->noteTrack(videoTrack ? damage::kVideoTrack : damage::kAudioTrack, damage::kMissing,
                               damage::kEstablished, fromUs, untilUs);
}

void Playback::endPlaybackAtStreamEnd(bool partial) {
    platform::log::debugCore(links_.logId, "[Core] Ended 触发 lastPresented=%.3f dur=%.3f%s",
                             static_cast<double>(links_.clock->lastPresentedPtsUs()) / 1e6, facts().duration(),
                             partial ? "（PartialEnded）" : "");
    if (!partial) facts().movePosition(facts().duration());
    links_.timeline->flushExtendedDuration();
    links_.signals->decode.seekPending.store(false);
    links_.signals->decode.seekFramePending.store(false);
    seekSettleGen_.store(links_.signals->seekGeneration.load());
    // The tick and the sound stop before the delegate hears of the end: a
    // delegate that opens the next file from that callback finds its own
    // display link and output untouched afterwards.
    host().runRenderTicks(false);
    if (const auto output = activeAudioOutput()) output->stop();
    const std::int64_t open = facts().openGeneration();
    host().enterPlaybackState(QXPlayerState::QXPlayerStateEnded);
    if (!generationCurrent(open)) return;
    host().announcePlaybackPosition();
    if (platform::log::automationEnabled() && platform::env::present("QX_AUTOREPLAY")) {
        platform::postToMainAfter(kAutoReplayDelay, [this, alive = links_.lifetime, open] {
            const auto keep = alive.lock();
            if (!keep || !generationCurrent(open)) return;
            platform::log::debugCore(links_.logId, "[Test] Ended 后重播 seek→3s");
            links_.transport->seekTo(kAutoReplaySeconds);
        });
    }
}

void Playback::failWithoutPicture() {
    platform::log::printf("[c%u][Core] 解码持续失败（streak=%d，无画面）→ 上报解码错误", links_.logId,
                          static_cast<int>(links_.signals->decode.decErrStreak.load()));
    host().runRenderTicks(false);
    if (const auto output = activeAudioOutput()) output->stop();
    const std::int64_t open = facts().openGeneration();
    // Here the state changes before the failure is reported.
    host().enterPlaybackState(QXPlayerState::QXPlayerStateFailed);
    if (!generationCurrent(open)) return;
    host().announceDecodeFailure();
}

void Playback::audioOnlyTimerTick() {
    platform::checkOnMainThread(__func__);
    if (!links_.signals->running.load() || !facts().audioOnly() ||
        facts().state() != QXPlayerState::QXPlayerStatePlaying)
        return;
    {
        const std::int64_t open = facts().openGeneration();
        links_.growth->publishIfChanged();
        // The delegate may have stopped or paused the session.
        if (!generationCurrent(open) || facts().state() != QXPlayerState::QXPlayerStatePlaying) return;
    }
    const std::int64_t generation = links_.signals->seekGeneration.load();
    links_.signals->decode.seekPending.store(false);
    seekSettleGen_.store(generation);  // seeks of audio-only sessions settle at once

    const auto output = activeAudioOutput();
    static const bool clockDebug = platform::env::present("QX_CLKDBG");
    if (clockDebug && platform::log::debugEnabled())
        platform::log::debugCore(links_.logId, "[ClkDbg/AO] base=%.2f played=%lld baseP=%lld run=%d hand=%d trim=%.2f",
                                 static_cast<double>(links_.clock->approxMediaNowUs()) / 1e6,
                                 static_cast<long long>(output ? output->clockFrames() : 0), 0LL,
                                 output && output->isRunning() ? 1 : 0, links_.clock->handedOff() ? 1 : 0,
                                 static_cast<double>(links_.audio->trimTarget().peek().us) / 1e6);

    if (host().foldHoleJumpsIntoClock()) pacing_.restartClockTracking();
    const std::int64_t mediaUs = links_.clock->currentMediaNowUs();
    const std::int64_t ringEndUs = links_.clock->audioRingEndPtsUs();
    Host& h = host();
    bool endKnown = false;
    if (mediaUs >= 1) {
        facts().movePosition(static_cast<double>(mediaUs) / 1e6);
        endKnown = ringEndUs >= 1;
        // Audio played and delivered past a claimed (or growing source's) duration lengthens it.
        if (endKnown && (facts().duration() > 0 || growingSource(links_.demux->services().sourceGrowthState().mode))) {
            const double delivered = static_cast<double>(std::min(mediaUs, ringEndUs)) / 1e6;
            if (delivered > facts().duration()) links_.timeline->extendToDeliveredContent(delivered, 0.0);
        }
        // Never past the claimed end (the wall clock runs on after the audio).
        if (facts().duration() > 0) facts().movePosition(std::min(facts().position(), facts().duration()));
    } else {
        endKnown = ringEndUs > 0;
    }
    h.announcePlaybackPosition();

    const double duration = facts().duration();
    AudioOnlyEndFacts f;
    f.audioDrained = links_.clock->audioEofDrainedGen() == generation;
    f.outputEmpty = output && output->bufferedFrames() == 0;
    f.endKnown = endKnown;
    f.damageEvidence = links_.timeline->endHasEvidence();
    f.durationSec = duration;
    f.ringEndSec = static_cast<double>(ringEndUs) / 1e6;
    const AudioOnlyEndAction action = decideAudioOnlyEnd(f);
    if (action == AudioOnlyEndAction::none) return;
    if (action == AudioOnlyEndAction::endPartial) {
        facts().movePosition(f.ringEndSec);
        availableEndUs_.store(ringEndUs);
        noteMissingContent(false, ringEndUs, static_cast<std::int64_t>(duration * 1e6));
        platform::log::printf("[c%u][Resilient] PartialEnded（纯音频）：内容耗尽于 %.2fs（声称时长 %.2fs 保留）",
                              links_.logId, f.ringEndSec, duration);
    } else {
        facts().movePosition(duration > 0 ? duration : std::max(f.ringEndSec, 0.0));
    }
    platform::log::debugCore(links_.logId, "[Core] 纯音频 Ended（dur=%.2f%s）", duration,
                             action == AudioOnlyEndAction::endPartial ? "，PartialEnded" : "");
    links_.timeline->flushExtendedDuration();
    if (output) output->stop();
    if (audioOnlyTimer_) audioOnlyTimer_->park();
    const std::int64_t open = facts().openGeneration();
    host().enterPlaybackState(QXPlayerState::QXPlayerStateEnded);
    if (generationCurrent(open)) host().announcePlaybackPosition();
}

}  // namespace qx
