#include "core/clock/PresentedFrameRate.hpp"

#include <gtest/gtest.h>

namespace {

class PresentedFrameRateTest : public ::testing::Test {
protected:
    PresentedFrameRateTest() : rate([this] { return now; }) {}
    // n frames every intervalUs, starting one interval from now.
    void present(int n, std::int64_t intervalUs, std::int64_t gen = 0) {
        for (int i = 0; i < n; ++i) {
            now += intervalUs;
            rate.notePresentedFrame(gen, false);
        }
    }
    std::int64_t now = 5'000'000;
    qx::PresentedFrameRate rate;
};

TEST_F(PresentedFrameRateTest, PublishesAfterOneSecondWindow) {
    rate.setFrameIntervalUs(40'000);
    present(25, 40'000);  // 24 gaps: 0.96 s
    EXPECT_EQ(rate.value(), 0.0);
    present(1, 40'000);  // 26 frames over 1.0 s
    EXPECT_DOUBLE_EQ(rate.value(), 26.0);
    // The next window starts with count 0 at that frame.
    present(25, 40'000);
    EXPECT_DOUBLE_EQ(rate.value(), 25.0);
}

TEST_F(PresentedFrameRateTest, GapsGenerationsAndPauseRestartOrIgnore) {
    rate.setFrameIntervalUs(40'000);
    present(20, 40'000);
    now += 600'000;  // a gap over 0.5 s restarts the window
    rate.notePresentedFrame(0, false);
    present(20, 40'000);
    EXPECT_EQ(rate.value(), 0.0);
    present(10, 40'000, 1);  // a new seek generation restarts too
    EXPECT_EQ(rate.value(), 0.0);
    now += 2'000'000;
    rate.notePresentedFrame(1, true);  // paused: ignored
    EXPECT_EQ(rate.value(), 0.0);
}

TEST_F(PresentedFrameRateTest, SlowStreamsAllowThreeIntervals) {
    rate.setFrameIntervalUs(400'000);  // 2.5 fps
    present(4, 1'000'000);             // gaps of 1 s stay within 1.2 s
    EXPECT_DOUBLE_EQ(rate.value(), 1.0);
    rate.reset();
    EXPECT_EQ(rate.value(), 0.0);
}

}  // namespace
