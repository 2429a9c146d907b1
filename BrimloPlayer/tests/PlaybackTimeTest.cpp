/*
 * Checks that seconds become m:ss or h:mm:ss text, with fractions cut off and negative, NaN or
 * infinite input shown as 0:00.
 */
#include "player/PlaybackTime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(FormatPlaybackTime, Table) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double seconds;
        const char* text;
    };
    // Hours appear from 3600 on: 3725.5 loses its half and splits into 1 h, 2 min and 5 s. Cutting
    // instead of rounding keeps 3599.9 at 59:59.
    const Row rows[] = {
        {0, "0:00"},          {-0.0, "0:00"},        {-3, "0:00"},           {NAN, "0:00"},
        {inf, "0:00"},        {-inf, "0:00"},        {0.4, "0:00"},          {1, "0:01"},
        {59.9, "0:59"},       {60, "1:00"},          {599.99, "9:59"},       {3599, "59:59"},
        {3599.9, "59:59"},    {3600, "1:00:00"},     {3725.5, "1:02:05"},    {36000, "10:00:00"},
        {360000, "100:00:00"},
        {std::numeric_limits<double>::denorm_min(), "0:00"},
        // Far beyond any media: saturates at the largest 64-bit second count.
        {1e300, "2562047788015215:30:07"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.seconds);
        EXPECT_EQ(formatPlaybackTime(r.seconds), r.text);
    }
}
