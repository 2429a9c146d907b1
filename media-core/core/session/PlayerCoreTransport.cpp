// Transport commands: play, pause, rate, volume, the A-B loop and the
// background-idle query.
//
// Threads: every operation runs on the main thread except playbackRate and
// backgroundWorkIdle, which any thread may call.
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/TransportClamps.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <algorithm>
#include <cmath>

namespace qx {
namespace {
constexpr float kMaxVolume = 5.0f;
// Resuming realigns the audio when queue steps moved the picture more than
// 2.5 frame intervals ahead of it (compared as 5 × interval < 2 × lead).
constexpr std::int64_t kRealignLeadHalfIntervals = 5;
// An audio-only session counts as buffered once this much sound is queued (100 ms).
constexpr std::int64_t kIdleBufferedFrames = 4800;
// A tick that starved this recently keeps background work waiting.
constexpr std::int64_t kStarveQuietUs = 3'000'000;

bool isOneOf(QXPlayerState s, std::initializer_list<QXPlayerState> states) {
    return std::find(states.begin(), states.end(), s) != states.end();
}
}  // namespace

void PlayerCoreInner::play() {
    platform::checkOnMainThread(__func__);
    if (renderer_ && !renderer_->isReady()) return;
    using S = QXPlayerState;
    if (isOneOf(state_, {S::QXPlayerStateIdle, S::QXPlayerStateOpening, S::QXPlayerStateFailed})) return;
    if (state_ == S::QXPlayerStateEnded) {
        seekTo(0, true);  // the seek resumes playing
        return;
    }
    const std::int64_t ahead = frameStepAheadUs_;
    frameStepAheadUs_ = 0;
    const bool realign = kRealignLeadHalfIntervals * media_.frameIntervalUs < 2 * ahead && sessionAudioActive() &&
                         !audioOnlySession_.load();
    resumeProcessing();
    setState(S::QXPlayerStatePlaying);
    if (displayLink_ && !audioOnlySession_.load()) displayLink_->setPaused(false);
    fireAudioOnlyTimerNow();
    if (realign) {
        const std::int64_t ptsUs = mediaClock_.lastPresentedPtsUs();
        platform::log::debugCore(qxLogId_, "[Step] 恢复播放：音频对齐 seek → %.3fs（步进领先 %.0fms）",
                                 static_cast<double>(ptsUs) / 1e6, static_cast<double>(ahead) / 1e3);
        seekTo(static_cast<double>(ptsUs) / 1e6, true);
    }
}

void PlayerCoreInner::resumeProcessing() {
    signals_.paused.store(false);
    const std::int64_t anchorUs = audioOnlySession_.load() ? static_cast<std::int64_t>(position_ * 1e6)
                                                           : mediaClock_.lastPresentedPtsUs();
    mediaClock_.anchorWallClock(anchorUs);
    if (sessionAudioActive()) {
        if (auto output = existingAudioOutput()) output->start();
    }
    demux_.wake();
}

void PlayerCoreInner::pause() {
    platform::checkOnMainThread(__func__);
    using S = QXPlayerState;
    if (isOneOf(state_, {S::QXPlayerStateIdle, S::QXPlayerStateOpening, S::QXPlayerStateEnded, S::QXPlayerStateFailed}))
        return;
    signals_.paused.store(true);
    clearRebufferHold(false);
    demux_.wakeFromPause();
    // A seek whose preview is on screen keeps the link running until its target frame is shown.
    if (signals_.decode.seekPending.load() && !signals_.decode.seekFramePending.load()) armPausedSeekPresentation();
    else if (displayLink_) displayLink_->setPaused(true);
    // Paused, an audio-only session has nothing to advance: its timer sleeps
    // until play() fires it again.
    if (audioOnlyTimer_) audioOnlyTimer_->park();
    if (auto output = existingAudioOutput()) output->stop();
    setState(S::QXPlayerStatePaused);
    refreshSubtitleDisplay();
}

void PlayerCoreInner::togglePlayPause() {
    platform::checkOnMainThread(__func__);
    using S = QXPlayerState;
    if (state_ == S::QXPlayerStatePaused || state_ == S::QXPlayerStateEnded) play();
    else if (state_ == S::QXPlayerStatePlaying) pause();
}

void PlayerCoreInner::setPlaybackRate(double rate) {
    platform::checkOnMainThread(__func__);
    const std::optional<double> clamped = clampPlaybackRate(rate);
    if (!clamped) return;
    using S = QXPlayerState;
    if (isOneOf(state_, {S::QXPlayerStateIdle, S::QXPlayerStateOpening, S::QXPlayerStateFailed})) {
        // No session plays: the clock's anchors belong to the preparation's
        // session start (open queue) until playback begins, so only the rate
        // is stored; the output takes it now, ahead of the next session's sound.
        if (!mediaClock_.setRateBetweenSessions(*clamped)) return;
        if (auto output = existingAudioOutput()) syncOutputRate(*output);
        platform::log::debugCore(qxLogId_, "[Core] 倍速=%.2fx (无播放会话)", *clamped);
        return;
    }
    MediaClockRateContext ctx;
    ctx.audioOnly = audioOnlySession_.load();
    ctx.positionUs = static_cast<std::int64_t>(position_ * 1e6);
    ctx.lastPresentedPtsUs = mediaClock_.lastPresentedPtsUs();
    ctx.paused = signals_.paused.load();
    // The clock re-anchors so it stays continuous; false: below 0.001 from the current rate.
    if (!mediaClock_.setPlaybackRate(*clamped, ctx)) return;
    if (sessionAudioActive() && signals_.running.load()) {
        if (auto output = existingAudioOutput()) {
            syncOutputRate(*output);
            // The audio thread applies the switch in order with the packets it decodes.
            audio_.packets().pushControl(TaggedPacket::controlRecord(signals_.seekGeneration.load()));
        }
    }
    // The interpolation policy depends on the rate: synthetic frames made
    // for the old one are not shown, and the decode thread resets the generator.
    if (interpolation_) interpolation_->advancePolicyEpoch();
    video_.wake();
    platform::log::debugCore(qxLogId_, "[Core] 倍速=%.2fx", *clamped);
}

void PlayerCoreInner::syncOutputRate(CoreAudioOutput& output) {
    audio_.syncOutputRate(output, mediaClock_.playbackRate());
}

void PlayerCoreInner::setVolume(float volume) {
    platform::checkOnMainThread(__func__);
    if (!std::isfinite(volume)) return;
    volume_ = std::max(std::min(volume, kMaxVolume), 0.0f);
    if (muted_) return;
    if (auto output = existingAudioOutput()) output->setVolume(volume_);
}

void PlayerCoreInner::setMuted(bool muted) {
    platform::checkOnMainThread(__func__);
    muted_ = muted;
    if (auto output = existingAudioOutput()) output->setVolume(muted ? 0.0f : volume_.load());
}

// A loop point that is not a finite number is refused (it would never compare).
void PlayerCoreInner::setLoopPointA(double seconds) {
    platform::checkOnMainThread(__func__);
    if (std::isfinite(seconds)) loopA_ = std::max(seconds, 0.0);
}
void PlayerCoreInner::setLoopPointB(double seconds) {
    platform::checkOnMainThread(__func__);
    if (std::isfinite(seconds)) loopB_ = std::max(seconds, 0.0);
}
void PlayerCoreInner::clearLoop() {
    platform::checkOnMainThread(__func__);
    loopA_ = loopB_ = -1;
}

bool PlayerCoreInner::wrapLoopIfDue() {
    // A loop with B at or before A never acts.
    if (loopA_ < 0 || !(loopA_ < loopB_) || loopB_ > position_) return false;
    seekTo(loopA_, true);
    return true;
}

bool PlayerCoreInner::backgroundWorkIdle() const {
    using S = QXPlayerState;
    const std::int64_t open0 = openGeneration();
    const S state0 = backgroundPlaybackState_.load();
    const std::int64_t gen0 = signals_.seekGeneration.load();
    const bool running = signals_.running.load();
    const bool audioOnly = audioOnlySession_.load();
    const bool firstPending = signals_.decode.firstFramePending.load();
    const bool seekPending = signals_.decode.seekPending.load();
    const bool seekFramePending = signals_.decode.seekFramePending.load();
    const bool catchUp = signals_.decode.catchUpTargetUs.load() >= 0;
    const bool hintPending = demux_.scrubHintPending();
    const std::int64_t demuxDone = signals_.decode.seekDemuxDoneGen.load();
    bool flushOrTrim = false, endDrained = false, outputRuns = false, buffered = false;
    if (audioOnly && running && (state0 == S::QXPlayerStatePlaying || state0 == S::QXPlayerStatePaused)) {
        flushOrTrim = audio_.flushPending() || audio_.trimPending();
        endDrained = mediaClock_.audioEofDrainedGen() == gen0;
        if (auto output = existingAudioOutput()) {
            outputRuns = output->isRunning();
            buffered = output->bufferedFrames() >= kIdleBufferedFrames;
        }
    }
    const std::int64_t starveWallUs = presentStarveWallUs_.load();
    if (openGeneration() != open0 || signals_.seekGeneration.load() != gen0 || backgroundPlaybackState_.load() != state0)
        return false;

    if (state0 == S::QXPlayerStateIdle || state0 == S::QXPlayerStateFailed) return true;
    if (state0 != S::QXPlayerStatePlaying && state0 != S::QXPlayerStatePaused && state0 != S::QXPlayerStateEnded)
        return false;  // opening (and the unused value)
    if (!running || hintPending || demuxDone != gen0) return false;
    if (audioOnly) {
        if (state0 == S::QXPlayerStateEnded) return true;
        if (flushOrTrim && !endDrained) return false;
        if (state0 == S::QXPlayerStatePaused || endDrained) return true;
        return buffered && outputRuns;
    }
    if (seekPending) return false;
    if (state0 == S::QXPlayerStateEnded) return true;
    if (firstPending || seekFramePending || catchUp) return false;
    if (state0 == S::QXPlayerStatePaused || starveWallUs < 1) return true;
    return platform::clock::uptimeMicros() - starveWallUs > kStarveQuietUs;
}

}  // namespace qx
