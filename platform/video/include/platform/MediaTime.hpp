// Media times: a rational time value/timescale with validity flags, as the
// media code passes presentation times and durations around.
#pragma once

#include <cstdint>

namespace platform {

enum : std::uint32_t {
    kCMTimeFlags_Valid = 1,
    kCMTimeFlags_HasBeenRounded = 2,
    kCMTimeFlags_PositiveInfinity = 4,
    kCMTimeFlags_NegativeInfinity = 8,
    kCMTimeFlags_Indefinite = 16,
};

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    // value/timescale; a timescale below 1 gives the invalid time.
    static MediaTime make(std::int64_t value, std::int32_t timescale);
    // Seconds rounded to the nearest tick of timescale; invalid for a
    // non-finite number or a timescale below 1, infinite when out of range.
    static MediaTime fromSeconds(double seconds, std::int32_t timescale);
    static MediaTime invalid() { return {}; }
    static MediaTime zero() { return {0, 1, kCMTimeFlags_Valid, 0}; }
    static MediaTime positiveInfinity() { return {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity, 0}; }
    static MediaTime negativeInfinity() { return {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0}; }

    bool isValid() const { return flags & kCMTimeFlags_Valid; }
    bool isNumeric() const {
        return isValid() && !(flags & (kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite));
    }
    // NaN for an invalid or indefinite time, +-infinity for infinite ones.
    double seconds() const;
    // The same instant in another timescale, rounded to nearest (halfway away
    // from zero); non-numeric times are returned unchanged.
    MediaTime convertScale(std::int32_t newTimescale) const;
    // Microseconds (rounded), or INT64_MIN when not numeric.
    std::int64_t microseconds() const;
};

// Orders numeric times exactly (cross-multiplied in 128 bits); invalid times
// sort before everything, negative infinity before and positive infinity
// after all numeric times. Returns -1, 0 or 1.
int compare(const MediaTime& a, const MediaTime& b);
inline bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }
inline bool operator<(const MediaTime& a, const MediaTime& b) { return compare(a, b) < 0; }

struct MediaTimeRange {
    MediaTime start;
    MediaTime duration;
};

}  // namespace platform
