#include "core/policies/DecoderThreads.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(DecoderThreads, FollowThePixelRateBetweenTwoAndTheCores) {
    struct Case { int w, h; double fps; unsigned cores; int want; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {1920, 1080, 30, 8, 2},    // 62 Mpx/s: the floor
        {1920, 1080, 60, 8, 2},    // 124 Mpx/s
        {3840, 2160, 25, 8, 3},    // 207 Mpx/s
        {3840, 2160, 30, 8, 4},    // 249 Mpx/s
        {3840, 2160, 60, 8, 7},    // 498 Mpx/s
        {3840, 2160, 60, 4, 4},    // the cores cap it
        {7680, 4320, 60, 64, 16},  // and so does 16
        {3840, 2160, 30, 1, 2},    // one core still gets two threads
        {3840, 2160, 30, 0, 2},    // unknown cores
        {3840, 2160, 0, 8, 4},     // unknown rate counts as 30
        {3840, 2160, nan, 8, 4},
        {3840, 2160, 1e300, 8, 8}, // an absurd rate stays within the cores
        {0, -5, 30, 8, 2},         // no picture
    };
    for (const auto& c : cases)
        EXPECT_EQ(qx::decoderThreadCount(c.w, c.h, c.fps, c.cores), c.want)
            << c.w << "x" << c.h << "@" << c.fps << " on " << c.cores;
}

}  // namespace
