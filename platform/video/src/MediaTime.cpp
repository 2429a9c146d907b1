/*
 * Arithmetic on times kept as a count of 1/timescale units, with flags that mark a time valid,
 * rounded, infinite or indefinite. Scale conversions run through one 128-bit rounding helper, so a
 * result outside 64 bits becomes an infinity or a sentinel instead of wrapping. Comparison first
 * sorts both times into classes and looks at the numbers only when both are ordinary ones.
 */
#include "platform/MediaTime.hpp"

#include <cmath>
#include <limits>

namespace platform {
namespace {

std::int64_t rescaleRounded(std::int64_t value, std::int64_t num, std::int64_t den, bool* overflow) {
    // value * num / den, rounded half away from zero, in 128 bits.
    __int128 p = static_cast<__int128>(value) * num;
    // Adding half the divisor away from zero turns truncating division into rounding: -3 * 1 / 2
    // gives (-3 - 1) / 2 = -2.
    __int128 half = den / 2;
    __int128 q = p >= 0 ? (p + half) / den : (p - half) / den;
    if (q > std::numeric_limits<std::int64_t>::max() || q < std::numeric_limits<std::int64_t>::min()) {
        *overflow = true;
        return 0;
    }
    return static_cast<std::int64_t>(q);
}

// Sort classes: invalid, negative infinity, ordinary number, positive infinity, indefinite.
// compare() relies on 2 meaning an ordinary number.
int rank(const MediaTime& t) {
    if (!t.isValid()) return 0;
    if (t.flags & kCMTimeFlags_NegativeInfinity) return 1;
    if (t.flags & kCMTimeFlags_PositiveInfinity) return 3;
    if (t.flags & kCMTimeFlags_Indefinite) return 4;
    return 2;
}

}  // namespace

MediaTime MediaTime::make(std::int64_t value, std::int32_t timescale) {
    if (timescale < 1) return invalid();
    return {value, timescale, kCMTimeFlags_Valid, 0};
}

MediaTime MediaTime::fromSeconds(double seconds, std::int32_t timescale) {
    if (timescale < 1 || std::isnan(seconds)) return invalid();
    const double ticks = std::round(seconds * timescale);
    // The bounds sit just inside the 64-bit range, so the cast below is defined; infinite input
    // also ends here.
    if (ticks >= 9.2e18) return positiveInfinity();
    if (ticks <= -9.2e18) return negativeInfinity();
    MediaTime t = make(static_cast<std::int64_t>(ticks), timescale);
    if (ticks != seconds * timescale) t.flags |= kCMTimeFlags_HasBeenRounded;
    return t;
}

double MediaTime::seconds() const {
    if (!isValid() || (flags & kCMTimeFlags_Indefinite)) return std::numeric_limits<double>::quiet_NaN();
    if (flags & kCMTimeFlags_PositiveInfinity) return std::numeric_limits<double>::infinity();
    if (flags & kCMTimeFlags_NegativeInfinity) return -std::numeric_limits<double>::infinity();
    return static_cast<double>(value) / timescale;
}

MediaTime MediaTime::convertScale(std::int32_t newTimescale) const {
    if (!isNumeric() || newTimescale < 1) return newTimescale < 1 ? invalid() : *this;
    bool overflow = false;
    std::int64_t v = rescaleRounded(value, newTimescale, timescale, &overflow);
    if (overflow) return value >= 0 ? positiveInfinity() : negativeInfinity();
    MediaTime t{v, newTimescale, flags, epoch};
    // Cross-multiplying detects an inexact result without division: 1/7 at timescale 10 becomes 1,
    // and 1 * 7 differs from 1 * 10, so the flag is set.
    if (static_cast<__int128>(v) * timescale != static_cast<__int128>(value) * newTimescale)
        t.flags |= kCMTimeFlags_HasBeenRounded;
    return t;
}

std::int64_t MediaTime::microseconds() const {
    if (!isNumeric()) return std::numeric_limits<std::int64_t>::min();
    bool overflow = false;
    std::int64_t v = rescaleRounded(value, 1000000, timescale, &overflow);
    return overflow ? std::numeric_limits<std::int64_t>::min() : v;
}

int compare(const MediaTime& a, const MediaTime& b) {
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra != 2) return 0;
    // The epoch outranks the value: a later epoch compares greater whatever the two times are.
    if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
    __int128 l = static_cast<__int128>(a.value) * b.timescale;
    __int128 r = static_cast<__int128>(b.value) * a.timescale;
    return l < r ? -1 : (l > r ? 1 : 0);
}

}  // namespace platform
