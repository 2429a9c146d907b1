// Transport commands: play, pause, rate, volume and the A-B loop.
//
// Threads: every operation runs on the main thread except playbackRate,
// volume, isMuted and applyToOutput (the open queue, as it takes the output).
#include "core/transport/Transport.hpp"

#include "core/clock/MediaClock.hpp"
#include "core/facts/SessionFacts.hpp"
#include "core/policies/TransportClamps.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/threads/AudioPipeline.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/InterpolationHandoff.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "platform/Log.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>

namespace qx {
namespace {
constexpr float kMaxVolume = 5.0f;
// Resuming realigns the audio when queue steps moved the picture more than
// 2.5 frame intervals ahead of it (compared as 5 × interval < 2 × lead).
constexpr std::int64_t kRealignLeadHalfIntervals = 5;

bool isOneOf(QXPlayerState s, std::initializer_list<QXPlayerState> states) {
    return std::find(states.begin(), states.end(), s) != states.end();
}
}  // namespace

void Transport::play() {
    platform::checkOnMainThread(__func__);
    Playback& playback = *links_.playback;
    if (!links_.session->rendererReadyForTransport()) return;
    using S = QXPlayerState;
    const S state = links_.facts->state();
    if (isOneOf(state, {S::QXPlayerStateIdle, S::QXPlayerStateOpening, S::QXPlayerStateFailed})) return;
    if (state == S::QXPlayerStateEnded) {
        seekTo(0, true);  // the seek resumes playing
        return;
    }
    const std::int64_t ahead = frameStepAheadUs_;
    frameStepAheadUs_ = 0;
    const bool audioOnly = links_.facts->audioOnly();
    const bool realign = kRealignLeadHalfIntervals * links_.facts->frameIntervalUs() < 2 * ahead &&
                         links_.session->transportAudioActive() && !audioOnly;
    resumeProcessing();
    links_.session->enterState(S::QXPlayerStatePlaying);
    if (!audioOnly) links_.session->runDisplayLink(true);
    playback.wakeAudioOnlyTimer();
    if (realign) {
        const std::int64_t ptsUs = links_.clock->lastPresentedPtsUs();
        platform::log::debugCore(links_.logId, "[Step] 恢复播放：音频对齐 seek → %.3fs（步进领先 %.0fms）",
                                 static_cast<double>(ptsUs) / 1e6, static_cast<double>(ahead) / 1e3);
        seekTo(static_cast<double>(ptsUs) / 1e6, true);
    }
}

void Transport::resumeProcessing() {
    links_.signals->paused.store(false);
    const std::int64_t anchorUs = links_.facts->audioOnly() ? static_cast<std::int64_t>(links_.facts->position() * 1e6)
                                                            : links_.clock->lastPresentedPtsUs();
    links_.clock->anchorWallClock(anchorUs);
    if (links_.session->transportAudioActive()) {
        if (auto output = links_.audio->output()) output->start();
    }
    links_.demux->wake();
}

void Transport::pause() {
    platform::checkOnMainThread(__func__);
    Playback& playback = *links_.playback;
    using S = QXPlayerState;
    if (isOneOf(links_.facts->state(),
                {S::QXPlayerStateIdle, S::QXPlayerStateOpening, S::QXPlayerStateEnded, S::QXPlayerStateFailed}))
        return;
    SharedSignals& signals = *links_.signals;
    signals.paused.store(true);
    playback.endRebufferHold(false);
    links_.demux->wakeFromPause();
    // A seek whose preview is on screen keeps the link running until its target frame is shown.
    if (signals.decode.seekPending.load() && !signals.decode.seekFramePending.load())
        playback.keepLinkForPausedSeek();
    else
        links_.session->runDisplayLink(false);
    // Paused, an audio-only session has nothing to advance: its timer sleeps
    // until play() fires it again.
    playback.parkAudioOnlyTimer();
    if (auto output = links_.audio->output()) output->stop();
    links_.session->enterState(S::QXPlayerStatePaused);
    links_.session->redrawSubtitles();
}

void Transport::togglePlayPause() {
    platform::checkOnMainThread(__func__);
    using S = QXPlayerState;
    const S state = links_.facts->state();
    if (state == S::QXPlayerStatePaused || state == S::QXPlayerStateEnded)
        play();
    else if (state == S::QXPlayerStatePlaying)
        pause();
}

void Transport::setPlaybackRate(double rate) {
    platform::checkOnMainThread(__func__);
    const std::optional<double> clamped = clampPlaybackRate(rate);
    if (!clamped) return;
    MediaClock& clock = *links_.clock;
    SharedSignals& signals = *links_.signals;
    using S = QXPlayerState;
    if (isOneOf(links_.facts->state(), {S::QXPlayerStateIdle, S::QXPlayerStateOpening, S::QXPlayerStateFailed})) {
        // No session plays: the clock's anchors belong to the preparation's
        // session start (open queue) until playback begins, so only the rate
        // is stored; the output takes it now, ahead of the next session's sound.
        if (!clock.setRateBetweenSessions(*clamped)) return;
        if (auto output = links_.audio->output()) syncOutputRate(*output);
        platform::log::debugCore(links_.logId, "[Core] 倍速=%.2fx (无播放会话)", *clamped);
        return;
    }
    MediaClockRateContext ctx;
    ctx.audioOnly = links_.facts->audioOnly();
    ctx.positionUs = static_cast<std::int64_t>(links_.facts->position() * 1e6);
    ctx.lastPresentedPtsUs = clock.lastPresentedPtsUs();
    ctx.paused = signals.paused.load();
    // The clock re-anchors so it stays continuous; false: below 0.001 from the current rate.
    if (!clock.setPlaybackRate(*clamped, ctx)) return;
    if (links_.session->transportAudioActive() && signals.running.load()) {
        if (auto output = links_.audio->output()) {
            syncOutputRate(*output);
            // The audio thread applies the switch in order with the packets it decodes.
            links_.audio->packets().pushControl(TaggedPacket::controlRecord(signals.seekGeneration.load()));
        }
    }
    // The interpolation policy depends on the rate: synthetic frames made
    // for the old one are not shown, and the decode thread resets the generator.
    if (auto* handoff = interpolation()) handoff->advancePolicyEpoch();
    links_.video->wake();
    platform::log::debugCore(links_.logId, "[Core] 倍速=%.2fx", *clamped);
}

double Transport::playbackRate() const { return links_.clock->playbackRate(); }

void Transport::syncOutputRate(CoreAudioOutput& output) {
    links_.audio->syncOutputRate(output, links_.clock->playbackRate());
}

void Transport::applyToOutput(CoreAudioOutput& output) {
    output.setVolume(muted_.load() ? 0.0f : volume_.load());
    syncOutputRate(output);
}

void Transport::setVolume(float volume) {
    platform::checkOnMainThread(__func__);
    if (!std::isfinite(volume)) return;
    volume_ = std::max(std::min(volume, kMaxVolume), 0.0f);
    if (muted_) return;
    if (auto output = links_.audio->output()) output->setVolume(volume_);
}

void Transport::setMuted(bool muted) {
    platform::checkOnMainThread(__func__);
    muted_ = muted;
    if (auto output = links_.audio->output()) output->setVolume(muted ? 0.0f : volume_.load());
}

// A loop point that is not a finite number is refused (it would never compare).
void Transport::setLoopPointA(double seconds) {
    platform::checkOnMainThread(__func__);
    if (std::isfinite(seconds)) loopA_ = std::max(seconds, 0.0);
}
void Transport::setLoopPointB(double seconds) {
    platform::checkOnMainThread(__func__);
    if (std::isfinite(seconds)) loopB_ = std::max(seconds, 0.0);
}
void Transport::clearLoop() {
    platform::checkOnMainThread(__func__);
    loopA_ = loopB_ = -1;
}
double Transport::loopPointA() const {
    platform::checkOnMainThread(__func__);
    return loopA_;
}
double Transport::loopPointB() const {
    platform::checkOnMainThread(__func__);
    return loopB_;
}

bool Transport::wrapLoopIfDue() {
    // A loop with B at or before A never acts.
    if (loopA_ < 0 || !(loopA_ < loopB_) || loopB_ > links_.facts->position()) return false;
    seekTo(loopA_, true);
    return true;
}

void Transport::resetForStop() {
    platform::checkOnMainThread(__func__);
    loopA_ = loopB_ = -1;
    frameStepAheadUs_ = 0;
    settledCoarseLandingUs_ = -1;
}

std::int64_t Transport::frameStepAheadUs() const {
    platform::checkOnMainThread(__func__);
    return frameStepAheadUs_;
}

std::int64_t Transport::coarseLandingGeneration() const {
    platform::checkOnMainThread(__func__);
    return coarseLandingGen_;
}

}  // namespace qx
