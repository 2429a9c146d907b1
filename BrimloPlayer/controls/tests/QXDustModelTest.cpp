// Bins from a known colour strip: data-rate brightness and density, colour
// blur and bloom, coverage, and the per-bin damage classes.
#include "controls/QXDustModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace QXDustModel;

namespace {
constexpr std::int64_t kSecond = 1'000'000;

struct Strip {
    QXThumbDustSnapshot::Bytes keys, covers;
    std::int64_t spacing = 0;
    void key(double seconds, std::int64_t pos) { QXThumbDustSnapshot::appendKey(keys, {std::int64_t(seconds * kSecond), pos}); }
    void cover(double keyS, double fromS, double toS, float hue, float sat, float valid = 1) {
        QXThumbDustSnapshot::appendCover(covers, {std::int64_t(keyS * kSecond), std::int64_t(fromS * kSecond),
                                                  std::int64_t(toS * kSecond), hue, sat, 0.5f, valid});
    }
    QXThumbDustSnapshot make() const {
        return QXThumbDustSnapshot(1, std::make_shared<const QXThumbDustSnapshot::Bytes>(keys), covers, spacing);
    }
};

// 100 s over 100 bins: one bin per second.
QXDustBins bins(const Strip& s, bool reduceMotion = false, const SampleBorn& born = {}, double now = 0) {
    auto snap = s.make();
    return makeBins(&snap, 100 * kSecond, 100, QXDustTuning{}, reduceMotion, born, now);
}

void expectColour(const QXDustRGB& got, const QXDustRGB& want, float tol = 1e-4f) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "channel " << i;
}
}  // namespace

TEST(QXDustModelTest, HsvSectorsAndTheLinearCurve) {
    expectColour(hsvColor(0, 1, 1), {1, 0, 0});
    expectColour(hsvColor(1.0f / 3, 1, 1), {0, 1, 0});
    expectColour(hsvColor(2.0f / 3, 1, 1), {0, 0, 1});
    expectColour(hsvColor(0.5f, 0.5f, 1), {0.5f, 1, 1});
    expectColour(hsvColor(1.0f, 1, 1), {1, 0, 0});  // sector 6 wraps to 0
    EXPECT_FLOAT_EQ(srgbToLinear(0.04045f), 0.04045f / 12.92f);
    EXPECT_NEAR(srgbToLinear(0.5f), 0.21404f, 1e-4);
}

TEST(QXDustModelTest, WithoutAStripEveryBinIsFaintWarmHaze) {
    const QXDustTuning t;
    for (int n : {0, 8}) {
        auto b = makeBins(nullptr, 100 * kSecond, n, t, false, {}, 0);
        EXPECT_EQ(b.count, n);
        EXPECT_EQ(b.alive.size(), std::size_t(n));
    }
    auto snap = Strip{}.make();
    auto b = makeBins(&snap, 0, 8, t, false, {}, 0);  // no duration
    EXPECT_FLOAT_EQ(b.alive[3], t.haze);
    EXPECT_FLOAT_EQ(b.bright[3], 0.5f);
    expectColour(b.color[3], kWarmWhite);
    EXPECT_EQ(b.coveredBins, 0);
}

TEST(QXDustModelTest, DataRateDrivesBrightnessAndDensityOfCoveredBins) {
    const QXDustTuning t;
    {
        // Steep rates: keys every second, rate rising tenfold along the file.
        Strip s;
        std::int64_t pos = 0;
        for (int i = 0; i <= 100; ++i) {
            s.key(i, pos);
            pos += (i < 50 ? 100'000 : 1'000'000);  // 0.1 then 1 byte per microsecond
        }
        s.cover(50, 0, 100, 0, 0, 0);  // one uncoloured sample covering everything
        auto b = bins(s);
        EXPECT_EQ(b.coveredBins, 100);
        EXPECT_NEAR(b.dynRange, 10.0f, 1e-3);
        EXPECT_FLOAT_EQ(b.depth, 1.0f);  // spread above flatHi
        EXPECT_FLOAT_EQ(b.bright[10], 0.0f);
        EXPECT_FLOAT_EQ(b.bright[90], 1.0f);
        EXPECT_FLOAT_EQ(b.alive[10], t.aMin);
        EXPECT_FLOAT_EQ(b.alive[90], t.aMax);
        expectColour(b.color[40], kWarmWhite);  // no colour nearby: the warm floor
    }
    {
        // A flat file: every rate equal; density stays mid-range.
        Strip s;
        for (int i = 0; i <= 100; ++i) s.key(i, std::int64_t(i) * 500'000);
        s.cover(50, 0, 100, 0, 0, 0);
        auto b = bins(s);
        EXPECT_FLOAT_EQ(b.dynRange, 1.0f);
        EXPECT_FLOAT_EQ(b.depth, 0.0f);
        EXPECT_FLOAT_EQ(b.bright[20], 0.5f);
        EXPECT_FLOAT_EQ(b.alive[20], t.aMin + 0.5f * (t.aMax - t.aMin));
    }
    {
        // Fewer than eight bins with a rate: raw bytes per microsecond, clamped.
        Strip s;
        s.key(0, 0);
        s.key(3, 300'000);  // 0.1 B/us over bins 0..2
        s.cover(50, 0, 100, 0, 0, 0);
        auto b = bins(s);
        EXPECT_FLOAT_EQ(b.depth, 0.0f);
        EXPECT_NEAR(b.bright[1], 0.1f, 1e-6);
        EXPECT_FLOAT_EQ(b.bright[5], 0.5f);  // no rate: middle
        EXPECT_FLOAT_EQ(b.alive[1], t.aMin + 0.5f * (t.aMax - t.aMin));
    }
    {
        // One key record gives no rates; backwards or empty pairs are skipped.
        Strip s;
        s.key(0, 1000);
        s.key(5, 500);
        s.key(5, 9000);
        s.cover(50, 0, 100, 0, 0, 0);
        auto b = bins(s);
        EXPECT_FLOAT_EQ(b.bright[2], 0.5f);
    }
}

TEST(QXDustModelTest, ColourSamplesBlurAlongTheStripAndMarkCoverage) {
    Strip s;
    s.spacing = 4 * kSecond;  // half spacing 2 s: covers reach 2 s either side
    s.cover(50.5, 50.5, 50.5, 0.0f, 0.5f);  // red, sat at the top of the default range
    s.cover(80.5, 80.5, 80.5, 0.6f, 0.3f, 0);  // no colour measured
    auto b = bins(s);
    EXPECT_EQ(b.coveredBins, 10);  // bins 48..52 and 78..82
    EXPECT_FLOAT_EQ(b.alive[47], QXDustTuning{}.haze);
    expectColour(b.color[47], kWarmWhite);
    // At the sample: its colour over the 0.02 warm floor.
    const QXDustRGB red{1, srgbToLinear(0.05f), srgbToLinear(0.05f)};
    QXDustRGB want;
    for (int i = 0; i < 3; ++i) want[i] = (kWarmWhite[i] * 0.02f + red[i]) / 1.02f;
    expectColour(b.color[50], want);
    // One bin away the Gaussian (sigma 2 s) still dominates the floor.
    EXPECT_GT(b.color[52][0], 0.9f);
    EXPECT_LT(b.color[52][1], 0.1f);
    // The uncoloured sample's stretch is covered but stays warm white.
    expectColour(b.color[80], kWarmWhite, 1e-3f);
    EXPECT_FALSE(b.settling);
}

TEST(QXDustModelTest, LateSamplesBloomInUnlessMotionIsReduced) {
    Strip s;
    s.spacing = 4 * kSecond;
    s.cover(50.5, 50.5, 50.5, 0.0f, 0.5f);
    const std::int64_t key = std::int64_t(50.5 * kSecond);
    const SampleBorn born{{key, 10.0}};
    // Half way through the bloom: smoothstep(0.5) = 0.5 of the colour.
    auto half = bins(s, false, born, 10.4);
    EXPECT_TRUE(half.settling);
    const float fullRed = srgbToLinear(0.05f);
    const float midG = kWarmWhite[1] + (fullRed - kWarmWhite[1]) * 0.5f;
    EXPECT_NEAR(half.color[50][1], (kWarmWhite[1] * 0.02f + midG * 0.5f) / 0.52f, 1e-4);
    // Its Gaussian is narrower meanwhile: two bins away it fades faster.
    auto done = bins(s, false, born, 11.0);
    EXPECT_FALSE(done.settling);
    EXPECT_LT(done.color[52][1], half.color[52][1]);
    // Born long ago, absent from the dictionary or reduce motion: full colour at once.
    for (auto b : {bins(s, false, {{key, -1e9}}, 10.0), bins(s, false, {}, 10.0), bins(s, true, born, 10.0)}) {
        EXPECT_FALSE(b.settling);
        EXPECT_NEAR(b.color[50][1], done.color[50][1], 1e-6);
    }
    EXPECT_TRUE(std::isinf(sampleAge(key, true, born, 10)));
    EXPECT_DOUBLE_EQ(sampleAge(key, false, born, 10.25), 0.25);
}

TEST(QXDustModelTest, DamageBinsTakeTheHighestClassTouchingThem) {
    auto d = damageBins({{QXDamageBand::kNone, 10, 20}}, 200, 100 * kSecond);
    ASSERT_EQ(d.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(d[i], (i >= 20 && i <= 39) ? 2 : 0) << i;
    d = damageBins({{QXDamageBand::kPending, 0, 1}, {QXDamageBand::kPartial, 0, 50}, {QXDamageBand::kNone, 200, 300}},
                   100, 100 * kSecond);
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(d[99], 2);  // beyond the end clamps to the last bin
    EXPECT_TRUE(damageBins({}, 100, kSecond).empty());
    EXPECT_TRUE(damageBins({{1, 0, 1}}, 100, 0).empty());
    EXPECT_TRUE(damageBins({{1, 0, 1}}, 0, kSecond).empty());
}
