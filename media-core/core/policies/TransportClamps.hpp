// The clamps of values the host hands the core for times and rates. A value
// that is not a finite number is refused, never clamped: NaN compares false
// with every bound and would pass min/max untouched.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

namespace qx {

inline constexpr double kMinPlaybackRate = 0.25;
inline constexpr double kMaxPlaybackRate = 5.0;

// [0.25, 5]; none for NaN and infinities.
inline std::optional<double> clampPlaybackRate(double rate) {
    if (!std::isfinite(rate)) return std::nullopt;
    return std::max(std::min(rate, kMaxPlaybackRate), kMinPlaybackRate);
}

// A seek target in [0, duration]; none when the target is not finite. A
// duration that is not a finite positive number leaves only 0.
inline std::optional<double> clampSeekSeconds(double seconds, double duration) {
    if (!std::isfinite(seconds)) return std::nullopt;
    const double d = std::isfinite(duration) && duration > 0 ? duration : 0.0;
    return std::clamp(seconds, 0.0, d);
}

// The start time of an open: negative and non-finite values start at 0.
inline double sanitizeStartSeconds(double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
}

}  // namespace qx
