/*
 * Formats seconds as m:ss, or h:mm:ss from one hour on, dropping fractions.
 */
#include "player/PlaybackTime.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

std::string formatPlaybackTime(double seconds) {
    // NaN, infinities, zero and negative times end here, so the conversion below sees only
    // positive finite values.
    if (!std::isfinite(seconds) || !(seconds > 0)) return "0:00";
    // 2^63 is exactly representable; anything at or above it saturates instead
    // of overflowing the conversion.
    constexpr double kLimit = 9223372036854775808.0;
    const std::int64_t t = seconds >= kLimit ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(seconds);
    // 3725.9 s gives t = 3725, m = 2, s = 5 and the text "1:02:05".
    const std::int64_t m = (t % 3600) / 60;
    const std::int64_t s = t % 60;
    char text[48];
    if (t < 3600) {
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, m, s);
    } else {
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, t / 3600, m, s);
    }
    return text;
}
