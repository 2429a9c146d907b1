// The numbers a seek request derives from its target: the display target of
// a precise seek and the alignment tolerance the demuxer may nudge it by.
// Pure functions (any thread).
#pragma once

#include <algorithm>
#include <cstdint>

namespace qx {

// Seeks to the very end target the frame two intervals before it: the last
// frame's own time is often past what the stream delivers.
inline constexpr std::int64_t kSeekEndTargetIntervals = 2;
// Precise seeks: the demuxer may nudge a target by a quarter frame interval,
// at most this much (and not at all when the interval is unknown).
inline constexpr std::int64_t kPreciseAlignSmallIntervalUs = 16'000;
inline constexpr std::int64_t kPreciseAlignMaxUs = 4'000;

inline std::int64_t secondsToTruncatedUs(double seconds) { return static_cast<std::int64_t>(seconds * 1e6); }

// seconds: the clamped target; durationSeconds <= 0: unknown (no limit).
inline std::int64_t preciseSeekDisplayTargetUs(double seconds, double durationSeconds, std::int64_t frameIntervalUs) {
    std::int64_t target = secondsToTruncatedUs(seconds);
    if (durationSeconds > 0) {
        const std::int64_t last = std::max<std::int64_t>(
            secondsToTruncatedUs(durationSeconds) - kSeekEndTargetIntervals * std::max<std::int64_t>(frameIntervalUs, 0),
            0);
        target = std::min(target, last);
    }
    return target;
}

inline std::int64_t preciseSeekAlignToleranceUs(std::int64_t frameIntervalUs) {
    if (frameIntervalUs <= 0) return 0;
    return frameIntervalUs < kPreciseAlignSmallIntervalUs ? frameIntervalUs / 4 : kPreciseAlignMaxUs;
}

}  // namespace qx
