// Picture geometry, orientation composition and the boost headroom as
// values; the pictures they produce are checked in DrawPassTest.
#include "output/BoostHeadroom.hpp"
#include "output/PictureGeometry.hpp"

#include <gtest/gtest.h>

namespace {

using qx::VideoOrientation;

TEST(PictureGeometry, Table) {
    struct Case {
        const char* name;
        VideoOrientation stream;
        int w, h;
        float sar, forced, crop;
        float override_, cropU, cropV;
    };
    const float k169 = 16.0f / 9.0f;
    const Case cases[] = {
        {"plain", {0, false}, 1920, 1080, 1, 0, 0, 0, 0, 0},
        {"forced", {0, false}, 1920, 1080, 1, 2.35f, 0, 2.35f, 0, 0},
        {"forced at the threshold is off", {0, false}, 1920, 1080, 1, 0.1f, 0, 0, 0, 0},
        {"crop narrower", {0, false}, 1920, 1080, 1, 0, 1, 1, 1 / k169, 1},
        {"crop wider", {0, false}, 1920, 1080, 1, 0, 2.35f, 2.35f, 1, k169 / 2.35f},
        {"crop of a forced aspect", {2, false}, 1920, 1080, 1, 2, 1, 1, 0.5f, 1},
        {"sample aspect", {0, false}, 960, 1080, 2, 0, 1, 1, 1 / k169, 1},
        {"no sample aspect counts as 1", {0, false}, 1920, 1080, 0, 0, 1, 1, 1 / k169, 1},
        {"no size counts as 16:9", {0, false}, 0, 0, 1, 0, 1, 1, 1 / k169, 1},
        {"quarter turn, forced portrait", {1, false}, 1920, 1080, 1, 9.0f / 16, 0, k169, 0, 0},
        {"quarter turn, crop square", {3, true}, 1920, 1080, 1, 0, 1, 1, 9.0f / 16, 1},
        {"quarter turn, crop wide", {1, false}, 1920, 1080, 1, 0, 2, 0.5f, 9.0f / 32, 1},
    };
    for (const auto& c : cases) {
        const auto g = qx::pictureGeometry(c.stream, c.w, c.h, c.sar, c.forced, c.crop);
        EXPECT_NEAR(g.aspectOverride, c.override_, 1e-5) << c.name;
        EXPECT_NEAR(g.cropU, c.cropU, 1e-5) << c.name;
        EXPECT_NEAR(g.cropV, c.cropV, 1e-5) << c.name;
    }
}

TEST(PictureGeometry, Orientation) {
    using qx::DisplayOrientation;
    // A vertical mirror is a horizontal one after a half turn.
    EXPECT_EQ(qx::composeOrientation(0, 2, {}), (DisplayOrientation{2, 1}));
    // Two horizontal mirrors cancel; the turns add up.
    EXPECT_EQ(qx::composeOrientation(0, 1, {0, true}), (DisplayOrientation{0, 0}));
    EXPECT_EQ(qx::composeOrientation(1, 0, {1, false}), (DisplayOrientation{2, 0}));
    // A mirror after a turn equals the opposite turn before the mirror.
    EXPECT_EQ(qx::composeOrientation(0, 1, {1, false}), (DisplayOrientation{1, 1}));
    EXPECT_EQ(qx::composeOrientation(1, 0, {0, true}), (DisplayOrientation{3, 1}));
}

TEST(BoostHeadroom, FirstFrameAtOnceRisesSmoothlyFallsAtOnce) {
    qx::BoostHeadroom b;
    EXPECT_FLOAT_EQ(b.next(true, 2.0, 1'000'000), 1.7f);  // the target at once
    EXPECT_FLOAT_EQ(b.next(true, 2.0, 1'016'000), 1.7f);

    // The screen's headroom rises from 2 to 4: target 3.4, time constant 0.3 s.
    std::int64_t t = 1'016'000;
    float v = 0;
    for (int i = 0; i < 6; ++i) v = b.next(true, 4.0, t += 16'667);
    EXPECT_GT(v, 1.9f);
    EXPECT_LT(v, 3.0f);
    for (int i = 0; i < 114; ++i) v = b.next(true, 4.0, t += 16'667);  // 2 s of frames in all
    EXPECT_NEAR(v, 3.4f, 0.005f);
    EXPECT_FLOAT_EQ(b.next(true, 4.0, t += 16'667), 3.4f);  // snapped

    EXPECT_FLOAT_EQ(b.next(true, 1.0, t += 16'667), 1.0f);  // a fall is followed at once, never below 1
    EXPECT_FLOAT_EQ(b.next(false, 4.0, t += 16'667), 0.0f);
    EXPECT_EQ(b.smoothed, 0.0f);
    EXPECT_EQ(b.atUs, 0);
    EXPECT_FLOAT_EQ(b.next(true, 4.0, t += 16'667), 3.4f);  // boost back on: the target at once
    // A clock that steps back counts as no time.
    b.next(true, 2.0, t);
    EXPECT_FLOAT_EQ(b.next(true, 4.0, t - 1'000'000), 1.7f);
}

}  // namespace
