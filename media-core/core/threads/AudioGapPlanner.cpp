/*
 * Decides whether audio jumps a forward timestamp gap. Gaps that are too short, or that have no
 * video beside them, are answered at once; otherwise a loop polls video coverage, then output
 * level and end of file, then abandonment and the time limit, sleeping between rounds. The first
 * condition met ends the loop and becomes the reason, even when the plan is no jump. With video,
 * nowUs and sleepUs must be set; the other callbacks may be empty.
 */
#include "core/threads/AudioGapPlanner.hpp"

#include <algorithm>

namespace qx {

namespace {
AudioGapPlan jump(std::int64_t from, std::int64_t to) { return AudioGapPlan{1, from, to}; }
AudioGapPlan noJump() { return AudioGapPlan{0, 0, 0}; }
}  // namespace

// Both thresholds have a floor and grow with slow video: a 40'000 us frame interval gives a 1 s
// minimum and a 200 ms margin.
std::int64_t audioGapMinimumUs(std::int64_t fi) { return fi < 500'000 ? 1'000'000 : 2 * fi; }
std::int64_t audioGapMarginUs(std::int64_t fi) { return fi < 100'000 ? 200'000 : 2 * fi; }

AudioGapDecision planAudioGap(std::int64_t from, std::int64_t to, const AudioGapEnvironment& env) {
    const std::int64_t minGap = audioGapMinimumUs(env.frameIntervalUs);
    const std::int64_t margin = audioGapMarginUs(env.frameIntervalUs);
    AudioGapDecision d;
    if (to - from < minGap) {
        d.plan = noJump();
        d.reason = AudioGapReason::tooShort;
        return d;
    }
    if (!env.hasVideo) {
        d.plan = jump(from, to);
        d.reason = AudioGapReason::noVideo;
        return d;
    }
    std::int64_t previous = env.nowUs();
    for (;;) {
        const ContentCoverage c = env.coverage ? env.coverage() : ContentCoverage{};
        d.videoReachedUs = c.maxPtsUs;
        if (c.maxPtsUs >= 0 && c.maxPtsUs >= to - margin) {
            // The video passed the gap: jump its largest hole within it, when there is one.
            d.reason = AudioGapReason::videoCoverage;
            d.plan = noJump();
            std::int64_t bestLen = 0, s = 0, e = 0;
            for (int i = 0; i < c.holeCount && i < ContentCoverage::kMaxHoles; ++i) {
                // Clipping a hole outside the gap gives a length of zero or less, which never
                // beats bestLen.
                const std::int64_t hs = std::max(c.holeFrom[i], from);
                const std::int64_t he = std::min(c.holeTo[i], to);
                if (he - hs > bestLen) {
                    bestLen = he - hs;
                    s = hs;
                    e = he;
                }
            }
            if (bestLen <= 0) return d;
            // Ends near the gap's edges snap to them before the length test: with a 200'000
            // margin, hole 150'000 to 4'900'000 in gap 0 to 5'000'000 becomes the whole gap.
            if (s <= from + margin) s = from;
            if (e >= to - margin) e = to;
            if (e - s >= minGap) d.plan = jump(s, e);
            return d;
        }
        const std::int64_t buffered = env.outputBufferedFrames ? env.outputBufferedFrames() : -1;
        const bool starving = buffered >= 0 && buffered < kAudioGapStarvingFrames && d.waitedUs > 50'000;
        const bool eof = env.demuxAtEof && env.demuxAtEof();
        if (starving || eof) {
            // The video will not come: jump from where it ended.
            d.reason = eof ? AudioGapReason::videoEnded : AudioGapReason::audioStarving;
            d.plan = noJump();
            if (c.maxPtsUs < 0) return d;
            // Video that ended before the gap is clamped to the gap's start.
            std::int64_t s = std::max(c.maxPtsUs, from);
            if (s <= from + margin) s = from;
            if (to - s >= minGap) d.plan = jump(s, to);
            return d;
        }
        if (env.abandoned && env.abandoned()) {
            d.plan = noJump();
            d.reason = AudioGapReason::abandoned;
            return d;
        }
        if (d.waitedUs > kAudioGapWaitLimitUs) {
            d.plan = noJump();
            d.reason = AudioGapReason::undecided;
            return d;
        }
        if (env.paused && env.paused()) {
            // Paused time does not count: the wait resumes with playback.
            env.sleepUs(kAudioGapPollUs);
            // Restarting the reference keeps the paused span out of the next waitedUs step.
            previous = env.nowUs();
            continue;
        }
        env.sleepUs(kAudioGapPollUs);
        const std::int64_t now = env.nowUs();
        d.waitedUs += std::max<std::int64_t>(now - previous, 0);
        previous = now;
    }
}

}  // namespace qx
