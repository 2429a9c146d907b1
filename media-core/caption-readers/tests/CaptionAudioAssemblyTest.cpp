// How a window is assembled from placed stretches and losses: what lands
// inside it, how far a loss counts towards its length, and where a window
// that meets the end of the file stops.
#include "caption-readers/QXCaptionAudioWindow.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<std::int16_t> ramp(int n, int from = 1) {
    std::vector<std::int16_t> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(from + i);
    return v;
}

TEST(CaptionAudioAssembly, PlacementKeepsToTheWindow) {
    // 10 s window of 160,000 samples starting at 5 s.
    qx::QXCaptionAudioWindow w(5.0, 10.0);
    EXPECT_EQ(w.sampleCount(), 160000);
    EXPECT_EQ(w.indexOf(5.0), 0);
    EXPECT_EQ(w.indexOf(4.0), -16000);
    const auto samples = ramp(100);
    w.place(samples.data(), 100, -40);      // the first 40 fall before the window
    w.place(samples.data(), 100, 159950);   // the last 50 fall after it
    w.place(samples.data(), 100, 160000);   // entirely after it
    w.place(samples.data(), 100, -100);     // entirely before it
    EXPECT_TRUE(w.wrote());
    const auto pcm = w.take(false);
    ASSERT_EQ(pcm.size(), 160000u);
    EXPECT_EQ(pcm[0], 41);
    EXPECT_EQ(pcm[59], 100);
    EXPECT_EQ(pcm[60], 0);
    EXPECT_EQ(pcm[159950], 1);
    EXPECT_EQ(pcm[159999], 50);
}

TEST(CaptionAudioAssembly, LossesCountTowardsTheLengthAtTheEndOfTheFile) {
    // Audio up to 1.5 s, then a lost packet of 0.25 s, then the end of the file.
    qx::QXCaptionAudioWindow w(1.0, 2.0);
    const auto samples = ramp(8000);
    w.place(samples.data(), 8000, 0);
    w.accountLoss(1.5, 0.25);
    EXPECT_TRUE(w.touched);
    EXPECT_FALSE(w.discontinuity);  // time and length known: the stream goes on
    EXPECT_DOUBLE_EQ(w.expected, 1.75);
    EXPECT_EQ(w.take(true).size(), 12000u);
}

TEST(CaptionAudioAssembly, LossesOutsideTheWindowOrWithoutATime) {
    qx::QXCaptionAudioWindow w(1.0, 1.0);
    w.accountLoss(0.5, 0.25);  // ends before the window
    EXPECT_FALSE(w.touched);
    w.accountLoss(2.0, 0.1);   // starts at its end
    EXPECT_FALSE(w.touched);
    w.accountLoss(0.9, 0.0);   // no length: before the end counts
    EXPECT_TRUE(w.touched);
    EXPECT_TRUE(w.discontinuity);
    EXPECT_EQ(w.expected, -1);
    qx::QXCaptionAudioWindow untimed(1.0, 1.0);
    untimed.accountLoss(std::nan(""), 0.1);
    EXPECT_TRUE(untimed.touched);
    EXPECT_TRUE(untimed.discontinuity);
    EXPECT_TRUE(untimed.unresolvedLoss());
}

}  // namespace
