/*
 * Checks how fitWindowToVideo turns a window frame, its content size and a video's size into a new
 * frame, on first and later fits, with and without a screen.
 */
#include "player/WindowVideoFit.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(WindowVideoFit, APortraitVideoOnItsFirstFitIsLimitedByTheScreenHeightAndCentredThenKeptInside) {
    // Visible area 1440 x 875, a 28-point title bar, a 640 x 360 welcome window.
    const WindowRect visible{0, 25, 1440, 875};
    const WindowRect frame{400, 300, 640, 388};
    const auto fit = fitWindowToVideo(frame, {640, 360}, true, &visible, 1080, 1920);
    ASSERT_TRUE(fit);
    // The 28 points outside the content leave 875 - 28 = 847 for the picture, and 847 * 1080 /
    // 1920 = 476.4 rounds to 476.
    EXPECT_EQ(fit->content, (WindowSize{476, 847}));
    EXPECT_EQ(fit->frame.width, 476);
    EXPECT_EQ(fit->frame.height, 875);
    EXPECT_EQ(fit->frame.x, std::round(frame.midX() - 476 * 0.5));
    // Centring alone gives y = 494 - 437.5 = 56.5, and 875 more runs past the visible bottom at
    // 900.
    EXPECT_EQ(fit->frame.y, 25) << "centred, then clamped into the visible area";
}

TEST(WindowVideoFit, LaterFitsKeepTheWidthAndTheTopEdge) {
    const WindowRect visible{0, 0, 1920, 1080};
    const WindowRect frame{100, 50, 1280, 748};  // 720 content + 28 title bar
    const auto fit = fitWindowToVideo(frame, {1280, 720}, false, &visible, 1920, 800);
    ASSERT_TRUE(fit);
    // 1280 * 800 / 1920 = 533.3, rounded to 533.
    EXPECT_EQ(fit->content, (WindowSize{1280, 533}));
    EXPECT_EQ(fit->frame, (WindowRect{100, 50, 1280, 561}));
}

TEST(WindowVideoFit, NothingHappensWithinHalfAPointOrWithoutAPicture) {
    const WindowRect frame{0, 0, 1280, 720};
    // The fitted height is 1280 * 1080.4 / 1920 = 720.27, only 0.27 from the present 720.
    EXPECT_FALSE(fitWindowToVideo(frame, {1280, 720}, false, nullptr, 1920, 1080.4));
    EXPECT_FALSE(fitWindowToVideo(frame, {1280, 720}, false, nullptr, 0, 1080));
    EXPECT_FALSE(fitWindowToVideo(frame, {1280, 720}, true, nullptr, 1920, -1));
    const auto noScreen = fitWindowToVideo(frame, {640, 360}, true, nullptr, 1920, 1080);
    ASSERT_TRUE(noScreen);
    EXPECT_EQ(noScreen->content, (WindowSize{1240, 698})) << "1240 wide without a screen";
}

}  // namespace
