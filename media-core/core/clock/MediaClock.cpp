/*
 * Turns played frames and elapsed uptime into media time through two anchor pairs: a media time
 * with a played-frame count for audio, and a media time with an uptime reading for the wall clock.
 * selectOnTick picks the pair that answers and stores the result in approxMediaNowUs_. A seek runs
 * anchorForSeek, then reanchorClockToPts for the landing frame, then
 * adoptRingStartAnchorIfPublished if the ring start was not out yet. The two halves of a pair must
 * change together, or the next reading jumps.
 */
#include "core/clock/MediaClock.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qx {

namespace {

// Played frames to microseconds at rate 1, in double precision.
double framesToUs(std::int64_t frames) {
    // Converting before dividing keeps the fraction: 4,800 frames give 100,000 µs, where integer
    // division would give 0.
    return static_cast<double>(frames) / static_cast<double>(MediaClock::kOutputRate) * 1'000'000.0;
}

// Cuts toward zero. The value must be finite and fit in 64 bits, so a non-finite rate must not
// reach playbackRate_.
std::int64_t truncUs(double us) { return static_cast<std::int64_t>(us); }

}  // namespace

// An empty function is replaced here and in setUptimeSource, so uptimeUs() can call uptime_
// without a check.
MediaClock::MediaClock(std::uint32_t logId, UptimeSource uptime)
    : logId_(logId), uptime_(uptime ? std::move(uptime) : UptimeSource(&platform::clock::uptimeMicros)) {}

void MediaClock::setUptimeSource(UptimeSource uptime) {
    uptime_ = uptime ? std::move(uptime) : UptimeSource(&platform::clock::uptimeMicros);
}

// Null is allowed: outputRuns() is then false and the wall clock answers.
void MediaClock::setAudioSource(std::shared_ptr<MediaClockAudioSource> source) { audio_ = std::move(source); }

// Not a pure conversion: the first call after the output has applied a requested rate also records
// the frame of the switch. Until then the whole span counts at the old rate, because that is what
// the device is still playing.
std::int64_t MediaClock::audioContentUsForFrames(std::int64_t fromFrames, std::int64_t toFrames) {
    const double c = framesToUs(toFrames - fromFrames);
    if (audioRateSwitchPending_) {
        if (audio_ && audio_->rateSwitchPending()) return truncUs(c * audioRateBeforeSwitch_);
        audioRateSwitchPending_ = false;
        // Without a source the switch frame becomes -1, which makes the whole span count at the
        // current rate.
        audioRateSwitchFrames_ = audio_ ? audio_->rateSwitchPlayedFrame() : -1;
    }
    const double rate = playbackRate();
    const std::int64_t s = audioRateSwitchFrames_;
    if (s < 0 || fromFrames >= s) return truncUs(c * rate);
    if (s < toFrames) {
        // The span straddles the switch, so each side gets its own rate. With frames 0 to 48,000,
        // a switch at 24,000 and a change from 1x to 2x, this is 500,000 + 1,000,000 = 1,500,000
        // µs.
        return truncUs(framesToUs(s - fromFrames) * audioRateBeforeSwitch_) + truncUs(framesToUs(toFrames - s) * rate);
    }
    return truncUs(c * audioRateBeforeSwitch_);
}

// Without a source the span is empty and the clock stands still at its base. Cannot be const,
// since the conversion may settle a pending rate switch.
std::int64_t MediaClock::audioClockNowUs() {
    const std::int64_t played = audio_ ? audio_->clockFrames() : audioBasePlayedFrames_;
    return audioClockBaseUs_ + audioContentUsForFrames(audioBasePlayedFrames_, played);
}

std::vector<QXHoleJump> MediaClock::foldDueHoleJumps(HoleJumps& jumps, std::int64_t generation) {
    if (jumps.count() == 0 || !outputRuns()) return {};
    std::vector<QXHoleJump> due = jumps.takeDue(audio_->clockFrames(), generation);
    // Each jump replaces the anchor pair, so the last one decides the reading. Anchoring at
    // dueFrame rather than at the current frame keeps the frames played since the jump in the
    // count.
    for (const QXHoleJump& j : due) {
        audioClockBaseUs_ = j.toUs;
        audioBasePlayedFrames_ = j.dueFrame;
    }
    return due;
}

// The current rate applies to all the time since the anchor, so a rate change has to re-anchor
// first.
std::int64_t MediaClock::wallClockNowUs() const {
    const std::int64_t elapsed = uptimeUs() - mediaClockWallUs_;
    return mediaClockPtsUs_ + truncUs(static_cast<double>(elapsed) * playbackRate());
}

bool MediaClock::audioClockIsAuthoritative() const { return audioActive_ && outputRuns() && !audioClockHandedOff_; }

std::int64_t MediaClock::currentMediaNowUs() {
    return audioClockIsAuthoritative() ? audioClockNowUs() : wallClockNowUs();
}

MediaClockTickResult MediaClock::selectOnTick(const MediaClockTickInputs& in) {
    MediaClockTickResult r;
    bool authoritative = audioClockIsAuthoritative();
    if (!authoritative) {
        // Once audio has drained to its end in this generation, the wall clock keeps authority.
        // The buffer threshold stops a few stray frames from taking the clock back only to starve
        // again.
        const bool canTakeBack = audioClockHandedOff_ && audioEofDrainedGen_.load() != in.generation &&
                                 audioActive_ && outputRuns() &&
                                 audio_->bufferedFrames() >= kTakeBackBufferedFrames;
        if (canTakeBack) {
            const std::int64_t wall = wallClockNowUs();
            // The exchange consumes the request, so it moves the anchor once. approxMediaNowUs_
            // still holds the previous tick's time here, as this tick stores its own further down.
            // Without a request the audio clock goes on from its old anchor, and media time may
            // step back.
            if (audioResyncToNow_.exchange(false)) {
                // The audio thread skipped silence that lay in the past: the
                // audio resumes where the picture is, not where it stopped.
                audioClockBaseUs_ = approxMediaNowUs_.load();
                audioBasePlayedFrames_ = audio_->clockFrames();
            }
            audioClockHandedOff_ = false;
            starving_ = false;
            audioStarveSince_ = 0;
            r.tookBack = true;
            authoritative = true;
            if (platform::log::debugEnabled()) {
                const std::int64_t audioUs = audioClockNowUs();
                platform::log::debugCore(logId_, "[Core] 音频恢复，时钟收回音频主钟 墙钟=%.3fs 音频=%.3fs 回跳=%.0fms",
                                         static_cast<double>(wall) / 1e6, static_cast<double>(audioUs) / 1e6,
                                         static_cast<double>(wall - audioUs) / 1e3);
            }
        }
    }
    if (!authoritative) {
        r.mediaUs = wallClockNowUs();
        approxMediaNowUs_.store(r.mediaUs);
        return r;
    }

    // An empty buffer alone is not starvation: packets still waiting to be decoded can refill it.
    const bool starving = audio_->bufferedFrames() == 0 && in.audioPacketQueueEmpty;
    bool handOff = false;
    if (!starving) {
        starving_ = false;
        audioStarveSince_ = 0;
    } else {
        const double nowS = static_cast<double>(uptimeUs()) / 1e6;
        if (!starving_) {
            starving_ = true;
            audioStarveSince_ = nowS;
        }
        // At the end of the audio there is nothing to wait for, so the hand-off skips the delay.
        // Otherwise starvation must outlast 0.3 s, and video packets must be waiting or the
        // demuxer be at its end; if neither holds, the audio clock keeps authority and stalls with
        // the input.
        if (audioEofDrainedGen_.load() == in.generation) {
            handOff = true;
        } else if (nowS - audioStarveSince_ > kStarveHandOffSeconds && (!in.videoPacketQueueEmpty || in.demuxAtEof)) {
            handOff = true;
        }
    }
    if (handOff) {
        // The wall clock starts from the audio clock's reading, so the hand-off itself causes no
        // jump.
        mediaClockPtsUs_ = audioClockNowUs();
        mediaClockWallUs_ = uptimeUs();
        audioClockHandedOff_ = true;
        r.handedOff = true;
        platform::log::debugCore(logId_, "[Core] 音频耗尽，时钟移交墙钟 @%.2fs",
                                 static_cast<double>(mediaClockPtsUs_) / 1e6);
        r.mediaUs = wallClockNowUs();
    } else {
        r.mediaUs = audioClockNowUs();
        r.audioRules = true;
    }
    approxMediaNowUs_.store(r.mediaUs);
    return r;
}

// Adds the lead to the refresh, scaled by rate, and a small forward bias of an eighth of a frame,
// at most 3,000 µs. A lead of 0.25 s at 2x is capped to 0.1 s and adds 200,000 µs; a 16,000 µs
// frame interval adds 2,000 more.
std::int64_t MediaClock::presentationClockUs(std::int64_t mediaUs, double dueInSeconds, double rate,
                                             std::int64_t frameIntervalUs) {
    std::int64_t presentUs = mediaUs;
    // A NaN lead (a broken display timestamp) counts as "due now".
    if (dueInSeconds > 0) presentUs += truncUs(std::min(dueInSeconds, kMaxPresentLeadSeconds) * 1'000'000.0 * rate);
    presentUs += frameIntervalUs <= 24'007 ? frameIntervalUs / 8 : 3'000;
    return presentUs;
}

// The rate, source, audio-active flag and frame interval survive. The anchors are also left alone;
// anchorForSessionStart or anchorForSeek sets them.
void MediaClock::resetForSession() {
    audioClockHandedOff_ = false;
    starving_ = false;
    audioStarveSince_ = 0;
    audioRateSwitchPending_ = false;
    audioRateSwitchFrames_ = -1;
    coarseAnchorPendingGen_ = -1;
    coarseAnchorCandidateUs_ = 0;
    lastPresentedPtsUs_ = 0;
    audioResyncToNow_.store(false);
    approxMediaNowUs_.store(0);
    audioEofDrainedGen_.store(-1);
    audioRingEndPtsUs_.store(-1);
    ringStartGen_.store(-1);
    ringStartPtsUs_.store(-1);
}

// The frame count is kept as the segment start too, which coarseAnchorDecisionFor uses as base
// when it cannot use the ring start.
void MediaClock::anchorClocksAt(std::int64_t us) {
    const std::int64_t frames = audio_ ? audio_->clockFrames() : 0;
    mediaClockPtsUs_ = us;
    mediaClockWallUs_ = uptimeUs();
    audioClockBaseUs_ = us;
    audioBasePlayedFrames_ = frames;
    audioSegmentStartFrames_ = frames;
}

void MediaClock::anchorForSessionStart(std::int64_t startUs) {
    anchorClocksAt(startUs);
    lastPresentedPtsUs_ = startUs;
    approxMediaNowUs_.store(startUs);
}

// The frame count is read here, so an output reset made afterwards would leave the audio anchor on
// a stale count. A landing anchor still waiting from an earlier seek is dropped later by its
// generation.
void MediaClock::anchorForSeek(std::int64_t targetUs) {
    anchorClocksAt(targetUs);
    audioClockHandedOff_ = false;
    starving_ = false;
    audioStarveSince_ = 0;
    audioResyncToNow_.store(false);
    audioRingEndPtsUs_.store(-1);
    approxMediaNowUs_.store(targetUs);
}

void MediaClock::anchorWallClock(std::int64_t ptsUs) {
    mediaClockPtsUs_ = ptsUs;
    mediaClockWallUs_ = uptimeUs();
}

MediaClock::RingStart MediaClock::readRingStart() const {
    RingStart rs;
    const std::int64_t gen = ringStartGen_.load();
    rs.ptsUs = ringStartPtsUs_.load();
    rs.frames = ringStartFrames_.load();
    // The writer withdraws the generation before replacing the values, so a
    // changed generation means the values may belong to another one.
    rs.generation = ringStartGen_.load() == gen ? gen : -1;
    return rs;
}

// The generation goes in last, so a reader that sees it also sees the values belonging to it.
void MediaClock::publishRingStart(std::int64_t ptsUs, std::int64_t clockFramesBeforeWrite, std::int64_t generation) {
    ringStartGen_.store(-1);
    ringStartPtsUs_.store(ptsUs);
    ringStartFrames_.store(clockFramesBeforeWrite);
    ringStartGen_.store(generation);
}

// At least one second: a 40,000 µs frame interval gives 1,000,000 µs, and only intervals above
// half a second widen it.
std::int64_t MediaClock::anchorToleranceUs() const { return 2 * std::max<std::int64_t>(frameIntervalUs_, 500'000); }

// Three outcomes: no record for this generation yet (anchor on the picture, ringPending set), a
// record too far from the picture (anchor on the picture for good), or a close one. With a landing
// frame at 10.0 s and a ring start at 9.6 s, the 0.4 s gap is within tolerance and the audio
// anchors at 9.6 s.
QXCoarseAnchorDecision MediaClock::coarseAnchorDecisionFor(std::int64_t ptsUs, std::int64_t generation) const {
    const RingStart rs = readRingStart();
    if (rs.generation != generation || rs.ptsUs < 0) return {0, ptsUs, audioSegmentStartFrames_, true};
    if (std::llabs(rs.ptsUs - ptsUs) > anchorToleranceUs()) return {0, ptsUs, audioSegmentStartFrames_, false};
    return {1, rs.ptsUs, rs.frames, false};
}

void MediaClock::reanchorClockToPts(std::int64_t ptsUs, std::int64_t generation, bool paused) {
    std::int64_t anchor = ptsUs;
    if (audioActive_ && audio_ && !audioClockHandedOff_) {
        const QXCoarseAnchorDecision d = coarseAnchorDecisionFor(ptsUs, generation);
        audioClockBaseUs_ = d.anchorUs;
        audioBasePlayedFrames_ = d.baseFrames;
        // While paused no wait is registered, so a ring start published later does not move this
        // anchor.
        coarseAnchorPendingGen_ = d.ringPending && !paused ? generation : -1;
        coarseAnchorCandidateUs_ = ptsUs;
        // Audio may have played on since its base frame, so the wall clock is set to where the
        // audio clock stands now, not to the landing frame.
        anchor = d.anchorUs + audioContentUsForFrames(d.baseFrames, audio_->clockFrames());
        if (platform::log::debugEnabled() && std::llabs(anchor - ptsUs) > 30'000) {
            const RingStart rs = readRingStart();
            if (d.useRingStart) {
                platform::log::debugCore(logId_, "[Seek] 重锚到扬声器位置 %.3fs（候选帧 %.3fs，音频先行 %.0fms）",
                                         static_cast<double>(anchor) / 1e6, static_cast<double>(ptsUs) / 1e6,
                                         static_cast<double>(anchor - ptsUs) / 1e3);
            } else if (rs.generation == generation) {
                platform::log::debugCore(logId_, "[Seek] 环起点 %.3fs 离落点画面 %.3fs 过远 → 按画面锚（坏交织）",
                                         static_cast<double>(rs.ptsUs) / 1e6, static_cast<double>(ptsUs) / 1e6);
            }
        }
    }
    mediaClockPtsUs_ = anchor;
    mediaClockWallUs_ = uptimeUs();
}

bool MediaClock::adoptRingStartAnchorIfPublished(std::int64_t generation) {
    if (coarseAnchorPendingGen_ < 0) return false;
    if (coarseAnchorPendingGen_ != generation) {
        coarseAnchorPendingGen_ = -1;
        return false;
    }
    const RingStart rs = readRingStart();
    // Not published yet: the wait stays registered for the next tick. Past this point it ends,
    // whatever the decision.
    if (rs.generation != generation) return false;
    coarseAnchorPendingGen_ = -1;
    if (!(audioActive_ && audio_ && !audioClockHandedOff_)) return false;
    const QXCoarseAnchorDecision d = coarseAnchorDecisionFor(coarseAnchorCandidateUs_, generation);
    if (d.useRingStart) {
        const std::int64_t shift = d.anchorUs - audioClockBaseUs_;
        audioClockBaseUs_ = d.anchorUs;
        audioBasePlayedFrames_ = d.baseFrames;
        if (platform::log::debugEnabled() && std::llabs(shift) > 5'000) {
            platform::log::debugCore(logId_, "[Seek] 环起点已发布 → 换锚到 %.3fs（落点画面 %.3fs，差 %.0fms）",
                                     static_cast<double>(d.anchorUs) / 1e6,
                                     static_cast<double>(coarseAnchorCandidateUs_) / 1e6,
                                     static_cast<double>(shift) / 1e3);
        }
        return true;
    }
    platform::log::debugCore(logId_, "[Seek] 环起点 %.3fs 离落点画面 %.3fs 过远 → 不换锚（坏交织）",
                             static_cast<double>(rs.ptsUs) / 1e6, static_cast<double>(coarseAnchorCandidateUs_) / 1e6);
    return false;
}

// Only the clock in charge is moved; the other keeps its old anchor.
void MediaClock::applySteadyClockReanchorToPts(std::int64_t ptsUs) {
    if (audioClockIsAuthoritative()) {
        audioClockBaseUs_ = ptsUs;
        audioBasePlayedFrames_ = audio_->clockFrames();
    } else {
        anchorWallClock(ptsUs);
    }
}

// True lets the caller pull the clock to the queue head; false holds the frame until the clock
// reaches it. The checks run in order: a queued hole jump, a head close to the last picture, then
// audio that is still playing.
bool MediaClock::shouldReanchorForQueueHead(const MediaClockQueueHeadInputs& in) {
    const std::int64_t t = anchorToleranceUs();
    const bool audioRules = audioClockIsAuthoritative();
    if (in.holeHeadGen >= 0 && in.holeHeadGen == in.generation && audioRules &&
        lastPresentedPtsUs_ < in.holeHeadToUs - t) {
        return false;  // the audio clock jumps there by itself
    }
    const bool debug = platform::log::debugEnabled();
    const std::int64_t now = debug ? uptimeUs() : 0;
    // With a tolerance of 1 s and the last picture at 10.0 s, a head at 10.8 s is held, while one
    // at 12.0 s goes on to the next check. Zero means no picture has been recorded.
    if (lastPresentedPtsUs_ > 0 && in.headPtsUs - lastPresentedPtsUs_ <= t) {
        if (debug && (lastSuppressLogUs_ < 0 || now - lastSuppressLogUs_ >= 1'000'000)) {
            lastSuppressLogUs_ = now;
            platform::log::debugCore(logId_, "[Clk] ReanchorClock %s 队首=%.3fs 时钟=%.3fs 已上屏=%.3fs audio=%d",
                                     "抑制（持帧等回追）", static_cast<double>(in.headPtsUs) / 1e6,
                                     static_cast<double>(in.clockUs) / 1e6,
                                     static_cast<double>(lastPresentedPtsUs_) / 1e6, audioRules ? 1 : 0);
        }
        return false;
    }
    const bool audioStillPlaying = audioEofDrainedGen_.load() != in.generation &&
                                   (audio_ && (audio_->bufferedFrames() > 0 || !in.audioPacketQueueEmpty));
    // Moving the clock here would skip sound that is still to be heard. Before the first picture
    // of the session this does not hold the frame.
    if (in.framePresentedThisSession && audioRules && audioStillPlaying) {
        if (debug && (lastHoldLogUs_ < 0 || now - lastHoldLogUs_ >= 1'000'000)) {
            lastHoldLogUs_ = now;
            platform::log::debugCore(logId_, "[Resilient] 视频队首 %.3fs 超前音频钟 %.3fs（已上屏 %.3fs）：持帧等待，声音继续",
                                     static_cast<double>(in.headPtsUs) / 1e6, static_cast<double>(in.clockUs) / 1e6,
                                     static_cast<double>(lastPresentedPtsUs_) / 1e6);
        }
        return false;
    }
    if (debug) {
        platform::log::debugCore(logId_, "[Clk] ReanchorClock %s 队首=%.3fs 时钟=%.3fs 已上屏=%.3fs audio=%d", "放行",
                                 static_cast<double>(in.headPtsUs) / 1e6, static_cast<double>(in.clockUs) / 1e6,
                                 static_cast<double>(lastPresentedPtsUs_) / 1e6, audioRules ? 1 : 0);
    }
    return true;
}

// Every reading of the old position must come before the new rate is stored at the end. The caller
// has to request the rate from the output before the next audio clock reading, which would
// otherwise find no switch pending and record an outdated switch frame.
bool MediaClock::setPlaybackRate(double rate, const MediaClockRateContext& ctx) {
    // A non-finite rate would poison every clock product; refuse it whole.
    if (!std::isfinite(rate)) return false;
    rate = std::max(std::min(rate, kMaxRate), kMinRate);
    const double oldRate = playbackRate();
    if (std::fabs(rate - oldRate) < 0.001) return false;

    if (audioActive_ && audio_) {
        const bool audioRules = audioClockIsAuthoritative();
        std::int64_t base;
        if (audioRules) base = currentMediaNowUs();
        else if (ctx.audioOnly) base = ctx.positionUs;
        else if (audioClockHandedOff_) base = ctx.lastPresentedPtsUs;
        else base = audioClockNowUs();
        audioClockBaseUs_ = base;
        audioBasePlayedFrames_ = audio_->clockFrames();
        // If a second change arrives while the first is pending, the device still plays at the
        // rate before the first: going 1x, 1.5x, 2x keeps 1x here.
        if (!audioRateSwitchPending_) audioRateBeforeSwitch_ = oldRate;
        audioRateSwitchPending_ = true;
        audioRateSwitchFrames_ = -1;
        // Closes the elapsed time at the old rate. Without it, 10 s elapsed at 1x would read as 20
        // s after a change to 2x.
        if (!audioRules && audioClockHandedOff_ && !ctx.paused) anchorWallClock(wallClockNowUs());
    } else {
        anchorWallClock(ctx.lastPresentedPtsUs);
    }
    playbackRate_.store(rate);
    return true;
}

// Touches only the atomic rate, which is what lets other threads call it.
bool MediaClock::setRateBetweenSessions(double rate) {
    if (!std::isfinite(rate)) return false;
    rate = std::max(std::min(rate, kMaxRate), kMinRate);
    if (std::fabs(rate - playbackRate()) < 0.001) return false;
    playbackRate_.store(rate);
    return true;
}

}  // namespace qx
