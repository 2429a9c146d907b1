// The end of a session: every playing render tick asks whether all the
// demuxer delivered has been shown and heard, and ends playback normally,
// as a partial end, after cutting a duration the content never reached, or
// (for a video track that never gave a picture) reopens the file with
// software decoding, gives the video up and keeps the audio, or fails.
// Audio-only sessions have no render tick: a 0.25 s timer advances their
// position and detects their end.
#include "core/policies/RebufferHold.hpp"
#include "core/policies/StreamEnd.hpp"
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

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

void PlayerCoreInner::resetTickStateForOpen() {
    platform::checkOnMainThread(__func__);
    mediaClock_.resetForSession();
    pacing_.resetForSession();
    lastPosNotify_ = 0;
    lastViewportPx_ = {};
    video_.clearRedrawRequest();
    presentRetryCompletesPausedSeek_ = false;
    seekSettleRetryGen_.store(-1);
    rebufferHold_ = false;
    rebufferExitPackets_ = static_cast<std::int64_t>(kRebufferExitPackets);
    rebufferLastExitWallUs_ = 0;
    lastDoSeekWallUs_ = 0;
    exhaustedSince_ = 0;
    availableEndUs_.store(-1);
}

void PlayerCoreInner::serviceStreamExhaustion(BoundedQueue<DecodedFrame>* queue) {
    const std::int64_t generation = signals_.seekGeneration.load();
    // The interpolation generator's look-ahead may still hold the last source
    // pictures (and their synthetic neighbours) on their way to the motion-frame queue.
    const bool exhausted = demux_.atEof() && signals_.decode.eofDrainedGen.load() == generation &&
                           video_.packets().size() == 0 && (!queue || queue->size() == 0) &&
                           !(frameGenerator_ && frameGenerator_->pendingSourceFrameCount() > 0);
    if (!exhausted) {
        exhaustedSince_ = 0;
        return;
    }
    const auto output = mediaClock_.audioActive() ? ensureAudioOutput() : nullptr;
    const bool audioPlaying = output && (output->bufferedFrames() > 0 || audio_.packets().size() > 0 ||
                                         mediaClock_.audioEofDrainedGen() != generation);
    const bool audioKnown = output && mediaClock_.audioRingEndPtsUs() > kKnownAudioContentUs;
    FramePresenter& p = presenter();
    const bool rendererShowed =
        renderer_ && (renderer_->committedFrameCount() != openCommittedBase_ ||
                      renderer_->hardRenderFailureCount() <= openHardFailBase_);
    StreamEndFacts f;
    f.pictureProduced = videoTrackGivenUp_ || (p.sessionEverPresented() && rendererShowed) ||
                        media_.videoIsAttachedPic || signals_.decode.decErrStreak.load() < 1;
    f.audioPlaying = audioPlaying;
    f.damageEvidence = resilientEndHasEvidence();
    f.durationSec = duration_;
    f.positionSec = position_;
    f.nowSec = static_cast<double>(tickUptimeUs()) / 1e6;
    f.exhaustedSinceSec = exhaustedSince_;
    const int streak = signals_.decode.decErrStreak.load();

    switch (decideStreamEnd(f)) {
    case StreamEndAction::noPicture: {
        // Another video track of the file may decode where this one never did.
        bool pending = false;
        if (statusReports_.requestAlternateVideoTrack("终局无画面", &pending)) {
            // No more ticks for this session: the reopen stops it.
            if (displayLink_) displayLink_->setPaused(true);
            return;
        }
        if (pending) return;
        const bool hardware = video_.decoderBackend() == kHardwareBackend;
        if (swTerminalFallbackTried_ || !hardware ||
            ((audioPlaying || audioKnown) && video_.softwareCandidateRejected())) {
            if (audioPlaying || audioKnown) {
                videoTrackGivenUp_ = true;
                // The picture is gone from here on (at least half a second past the position).
                const std::int64_t fromUs = toUs(std::max(position_, 0.0));
                resilientNoteTrack(damage::kVideoTrack, damage::kMissing, damage::kEstablished, fromUs,
                                   std::max(toUs(duration_), fromUs + 500'000));
                platform::log::printf("[c%u][Resilient] 视频轨不可解（streak=%d）而音频在播 → 视频标不可用，继续音频",
                                      qxLogId_, streak);
                return;
            }
            failWithoutPicture();
            return;
        }
        if (!currentFilePath_) return;
        swTerminalFallbackTried_ = true;
        pendingForceSW_ = true;
        pendingForceSWPath_ = *currentFilePath_;
        platform::log::printf("[c%u][Core] 解码持续失败（streak=%d，VT 后端，无管线画面）→ 全量软解重试本文件",
                              qxLogId_, streak);
        // Not from inside the tick: the reopen stops this session first.
        std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
        const std::int64_t open = openGeneration();
        const std::string path = pendingForceSWPath_;
        platform::postToMain([weak, open, path] {
            if (auto self = weak.lock(); self && self->generationCurrent(open)) self->openFileAtPath(path, nullptr);
        });
        // No more ticks for this session: the next one would find the same end
        // and, with the software attempt marked, fail before the reopen runs.
        if (displayLink_) displayLink_->setPaused(true);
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
        const std::int64_t endUs = toUs(std::max(position_, 0.0));
        availableEndUs_.store(endUs);
        const std::int64_t durUs = toUs(duration_);
        resilientNoteTrack(damage::kVideoTrack, damage::kMissing, damage::kEstablished, endUs, durUs);
        if (audioPlaying) resilientNoteTrack(damage::kAudioTrack, damage::kMissing, damage::kEstablished, endUs, durUs);
        platform::log::printf("[c%u][Resilient] PartialEnded：内容耗尽于 %.2fs（声称时长 %.2fs 保留）", qxLogId_,
                              position_, duration_);
        endPlaybackAtStreamEnd(true);
        return;
    }
    case StreamEndAction::cutAndEnd: {
        exhaustedSince_ = 0;
        const double contentEnd = std::max(position_, 0.0);
        platform::log::debugCore(qxLogId_, "[Core] 内容耗尽于 %.2fs（声称时长 %.2fs，无独立损伤证据）→ 截断收尾",
                                 contentEnd, duration_);
        duration_ = std::max(contentEnd, kMinCutDurationSec);
        endPlaybackAtStreamEnd(false);
        return;
    }
    }
}

void PlayerCoreInner::endPlaybackAtStreamEnd(bool partial) {
    platform::log::debugCore(qxLogId_, "[Core] Ended 触发 lastPresented=%.3f dur=%.3f%s",
                             static_cast<double>(mediaClock_.lastPresentedPtsUs()) / 1e6, duration_,
                             partial ? "（PartialEnded）" : "");
    if (!partial) position_ = duration_;
    flushExtendedDurationSnapshot();
    signals_.decode.seekPending.store(false);
    signals_.decode.seekFramePending.store(false);
    seekSettleGen_.store(signals_.seekGeneration.load());
    // The tick and the sound stop before the delegate hears of the end: a
    // delegate that opens the next file from that callback finds its own
    // display link and output untouched afterwards.
    if (displayLink_) displayLink_->setPaused(true);
    if (mediaClock_.audioActive())
        if (auto output = ensureAudioOutput()) output->stop();
    const std::int64_t open = openGeneration();
    setState(QXPlayerState::QXPlayerStateEnded);
    if (!generationCurrent(open)) return;
    notifyPosition();
    if (platform::log::automationEnabled() && platform::env::present("QX_AUTOREPLAY")) {
        std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
        const std::uint32_t id = qxLogId_;
        platform::postToMainAfter(kAutoReplayDelay, [weak, open, id] {
            auto self = weak.lock();
            if (!self || !self->generationCurrent(open)) return;
            platform::log::debugCore(id, "[Test] Ended 后重播 seek→3s");
            self->transport_.seekTo(kAutoReplaySeconds);
        });
    }
}

void PlayerCoreInner::failWithoutPicture() {
    platform::log::printf("[c%u][Core] 解码持续失败（streak=%d，无画面）→ 上报解码错误", qxLogId_,
                          static_cast<int>(signals_.decode.decErrStreak.load()));
    if (displayLink_) displayLink_->setPaused(true);
    if (mediaClock_.audioActive())
        if (auto output = ensureAudioOutput()) output->stop();
    const std::int64_t open = openGeneration();
    // Here the state changes before the failure is reported.
    setState(QXPlayerState::QXPlayerStateFailed);
    if (!generationCurrent(open)) return;
    tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidFailWithError(core, decodeError(-102)); });
}

void PlayerCoreInner::audioOnlyTimerTick() {
    platform::checkOnMainThread(__func__);
    if (!signals_.running.load() || !audioOnlySession_.load() || state_ != QXPlayerState::QXPlayerStatePlaying) return;
    {
        const std::int64_t open = openGeneration();
        growth_.publishIfChanged();
        // The delegate may have stopped or paused the session.
        if (!generationCurrent(open) || state_ != QXPlayerState::QXPlayerStatePlaying) return;
    }
    const std::int64_t generation = signals_.seekGeneration.load();
    signals_.decode.seekPending.store(false);
    seekSettleGen_.store(generation);  // seeks of audio-only sessions settle at once

    const auto output = mediaClock_.audioActive() ? ensureAudioOutput() : nullptr;
    static const bool clockDebug = platform::env::present("QX_CLKDBG");
    if (clockDebug && platform::log::debugEnabled())
        platform::log::debugCore(qxLogId_, "[ClkDbg/AO] base=%.2f played=%lld baseP=%lld run=%d hand=%d trim=%.2f",
                                 static_cast<double>(mediaClock_.approxMediaNowUs()) / 1e6,
                                 static_cast<long long>(output ? output->clockFrames() : 0), 0LL,
                                 output && output->isRunning() ? 1 : 0, mediaClock_.handedOff() ? 1 : 0,
                                 static_cast<double>(audio_.trimTarget().peek().us) / 1e6);

    foldDueHoleJumps();
    const std::int64_t mediaUs = mediaClock_.currentMediaNowUs();
    const std::int64_t ringEndUs = mediaClock_.audioRingEndPtsUs();
    bool endKnown = false;
    if (mediaUs >= 1) {
        position_ = static_cast<double>(mediaUs) / 1e6;
        endKnown = ringEndUs >= 1;
        // Audio played and delivered past a claimed (or growing source's) duration lengthens it.
        if (endKnown && (duration_ > 0 || growingSource(demux_.services().sourceGrowthState().mode))) {
            const double delivered = static_cast<double>(std::min(mediaUs, ringEndUs)) / 1e6;
            if (delivered > duration_) extendDurationToDeliveredContentSec(delivered, 0.0);
        }
        // Never past the claimed end (the wall clock runs on after the audio).
        if (duration_ > 0) position_ = std::min(position_, duration_);
    } else {
        endKnown = ringEndUs > 0;
    }
    notifyPosition();

    AudioOnlyEndFacts f;
    f.audioDrained = mediaClock_.audioEofDrainedGen() == generation;
    f.outputEmpty = output && output->bufferedFrames() == 0;
    f.endKnown = endKnown;
    f.damageEvidence = resilientEndHasEvidence();
    f.durationSec = duration_;
    f.ringEndSec = static_cast<double>(ringEndUs) / 1e6;
    const AudioOnlyEndAction action = decideAudioOnlyEnd(f);
    if (action == AudioOnlyEndAction::none) return;
    if (action == AudioOnlyEndAction::endPartial) {
        position_ = f.ringEndSec;
        availableEndUs_.store(ringEndUs);
        resilientNoteTrack(damage::kAudioTrack, damage::kMissing, damage::kEstablished, ringEndUs,
                           static_cast<std::int64_t>(duration_ * 1e6));
        platform::log::printf("[c%u][Resilient] PartialEnded（纯音频）：内容耗尽于 %.2fs（声称时长 %.2fs 保留）", qxLogId_,
                              f.ringEndSec, duration_);
    } else {
        position_ = duration_ > 0 ? duration_ : std::max(f.ringEndSec, 0.0);
    }
    platform::log::debugCore(qxLogId_, "[Core] 纯音频 Ended（dur=%.2f%s）", duration_,
                             action == AudioOnlyEndAction::endPartial ? "，PartialEnded" : "");
    flushExtendedDurationSnapshot();
    if (output) output->stop();
    if (audioOnlyTimer_) audioOnlyTimer_->park();
    const std::int64_t open = openGeneration();
    setState(QXPlayerState::QXPlayerStateEnded);
    if (generationCurrent(open)) notifyPosition();
}

}  // namespace qx
