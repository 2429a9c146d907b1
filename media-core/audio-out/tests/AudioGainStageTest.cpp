// Fade-in, volume ramp and limiter values of the render thread's gain.
#include "audio-out/AudioGainStage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using qx::AudioGainStage;

// Drives the gain stage directly on small buffers and checks the samples it rewrites in place,
// along with its ramp and limiter state. A fade-in is armed with restartFadeIn; process then takes
// the buffer, channel count, block length, number of real frames and target gain. State carries
// over between process calls, so the tests of steady gain first run a 960-frame warm-up block that
// uses up the fade.
std::vector<float> constant(int frames, int channels, float v) { return std::vector<float>(std::size_t(frames) * channels, v); }

TEST(AudioGainStage, FadesInOverNineHundredSixtyRealFrames) {
    AudioGainStage g;
    g.restartFadeIn(1.0f);
    auto buf = constant(1000, 2, 0.5f);
    g.process(buf.data(), 2, 1000, 1000, 1.0f);
    EXPECT_NEAR(buf[0], 0.5f / 960, 1e-6);           // first frame: one step
    EXPECT_NEAR(buf[479 * 2], 0.5f * 480 / 960, 1e-4);  // half way
    EXPECT_EQ(buf[959 * 2], 0.5f);                    // the last step lands exactly
    EXPECT_EQ(buf[999 * 2 + 1], 0.5f);
    EXPECT_EQ(g.rampRemaining, 0);
}

TEST(AudioGainStage, SilenceDoesNotAdvanceTheRamp) {
    AudioGainStage g;
    g.restartFadeIn(1.0f);
    auto buf = constant(512, 2, 0.5f);
    g.process(buf.data(), 2, 512, 100, 1.0f);  // 100 real frames, the rest silence from the ring
    // Only the 100 real frames use up steps: 960 - 100 = 860 are left, so an underrun does not
    // swallow the fade.
    EXPECT_EQ(g.rampRemaining, 860);
}

TEST(AudioGainStage, UnityLeavesTheBlockUntouchedAndZeroGainSilences) {
    AudioGainStage g;
    g.restartFadeIn(1.0f);
    auto warm = constant(960, 1, 0.1f);
    g.process(warm.data(), 1, 960, 960, 1.0f);
    std::vector<float> buf = {0.25f, -1.0f, 1.0f, 0.0f};
    const auto before = buf;
    g.process(buf.data(), 1, 4, 4, 1.0f);
    EXPECT_EQ(buf, before);

    // With a target of 0 the fade ends at gain 0, so the next block of 0.5 must come out as exact
    // zeros.
    AudioGainStage muted;
    muted.restartFadeIn(0.0f);
    auto m = constant(960, 1, 0.5f);
    muted.process(m.data(), 1, 960, 960, 0.0f);
    auto again = constant(8, 1, 0.5f);
    muted.process(again.data(), 1, 8, 8, 0.0f);
    for (float v : again) EXPECT_EQ(v, 0.0f);
}

TEST(AudioGainStage, VolumeAboveUnityIsHeldAtFullScaleByTheLimiter) {
    AudioGainStage g;
    g.restartFadeIn(1.0f);
    auto warm = constant(960, 2, 0.0f);
    g.process(warm.data(), 2, 960, 960, 1.0f);
    // 2.5 on a full-scale sine: the ramp raises the gain, the limiter keeps every peak at 1.
    std::vector<float> sine(4800 * 2);
    for (int f = 0; f < 4800; ++f) sine[f * 2] = sine[f * 2 + 1] = static_cast<float>(std::sin(2 * 3.14159265 * 1000 * f / 48000.0));
    g.process(sine.data(), 2, 4800, 4800, 2.5f);
    float peak = 0;
    for (float v : sine) peak = std::max(peak, std::fabs(v));
    EXPECT_LE(peak, 1.0f + 1e-6f);
    EXPECT_GT(peak, 0.99f);
    // The ramp from 1 to 2.5 ends within the 4800 frames and lands exactly. The limiter is a
    // separate factor, still below 1 here because the amplified peaks keep coming.
    EXPECT_EQ(g.current, 2.5f);
    EXPECT_LT(g.limiter, 1.0f);
}

TEST(AudioGainStage, LimiterDropsAtOnceAndRecoversSlowly) {
    AudioGainStage g;
    g.restartFadeIn(1.0f);
    auto warm = constant(960, 1, 0.0f);
    g.process(warm.data(), 1, 960, 960, 1.0f);
    std::vector<float> loud = {2.0f};
    g.process(loud.data(), 1, 1, 1, 1.0f);
    EXPECT_EQ(loud[0], 1.0f);  // instant attack to 1/2
    EXPECT_EQ(g.limiter, 0.5f);
    auto quiet = constant(100, 1, 0.5f);
    g.process(quiet.data(), 1, 100, 100, 1.0f);
    EXPECT_NEAR(g.limiter, 0.5f + 100.0f / 4800.0f, 1e-5);
    // The limiter has risen by 100/4800 to about 0.5208, and the last frame already uses that
    // value: 0.5 * 0.5208 is about 0.2604.
    EXPECT_NEAR(quiet[99], 0.5f * g.limiter, 1e-6);
}

TEST(AudioGainStage, NonFiniteSamplesBecomeSilence) {
    AudioGainStage g;
    g.restartFadeIn(1.0f);
    auto warm = constant(960, 1, 0.0f);
    g.process(warm.data(), 1, 960, 960, 1.0f);
    // At unity the untouched-block shortcut must not let NaN through.
    std::vector<float> bad = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.5f};
    g.process(bad.data(), 1, 3, 3, 1.0f);
    EXPECT_EQ(bad[0], 0.0f);
    EXPECT_EQ(bad[1], 0.0f);
    // The infinite sample must not count as a peak: a limiter pulled down by it would change this
    // finite one.
    EXPECT_EQ(bad[2], 0.5f);
}

}  // namespace
