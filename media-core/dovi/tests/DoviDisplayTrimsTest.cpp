// Display preparation of packed Dolby Vision blocks: which trim an output
// gets, the content-mapping curve, invalid input, and the active area.
#include "dovi/DoviGpuBlock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace g = qx::dovi_gpu;

// ST 2084 inverse EOTF, written out independently of the code under test.
float pq(double nits) {
    // The input is scaled so that 10000 nits is 1: there y is 1 and the quotient is 19.6875 /
    // 19.6875, giving a PQ value of 1.
    const double y = std::pow(nits / 10000.0, 0.1593017578125);
    return static_cast<float>(std::pow((0.8359375 + 18.8515625 * y) / (1.0 + 18.6875 * y), 78.84375));
}

// The default kind 0 makes a level 2 trim. Other kinds are the gamut plus 1, so 2 is P3 and 3 is
// BT.2020, and adding 4 marks the trim as not exact, so 6 is an inexact P3 trim. For these, extra
// is the target's minimum PQ code.
qx::DoviTrim trim(float target, float slope, int kind = 0, float extra = 0.0f) {
    qx::DoviTrim t;
    t.targetMaxPq = target;
    t.slope = slope;
    t.kind = kind;
    t.extra = extra;
    return t;
}

// The list must hold at most kDoviMaxTrims entries, because they are copied into the record's
// fixed array without a bounds check.
qx::DoviReshape record(std::vector<qx::DoviTrim> trims) {
    qx::DoviReshape r;
    r.valid = true;
    for (std::size_t i = 0; i < trims.size(); ++i) r.trims[i] = trims[i];
    r.trimCount = static_cast<int>(trims.size());
    return r;
}

// Sets cm4Usable as well as cm4Present, so a case that needs unusable content mapping must clear
// the flag afterwards.
qx::DoviReshape withCm4(qx::DoviReshape r, bool level8) {
    r.cm4Present = r.cm4Usable = true;
    r.hasLevel8 = level8;
    r.cm4MinPq = 0.0f;
    r.cm4AvgPq = 0.3f;
    r.cm4MaxPq = 0.8f;
    return r;
}

std::vector<float> packed(const qx::DoviReshape& r) {
    std::vector<float> v(g::FloatCount);
    qx::doviToGpuFloats(r, v.data());
    return v;
}

TEST(DoviDisplayTrims, SelectionTable) {
    const float p100 = pq(100), p1000 = pq(1000), p4000 = pq(4000), p600 = pq(600);
    // The weight is taken between PQ values, not nits: it comes to about 0.77, where nits would
    // give 500 / 900, about 0.56. The expected slope for 600 nits is therefore about 0.89.
    const float t600 = (p600 - p100) / (p1000 - p100);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        qx::DoviReshape rec;
        float peak;
        qx::DoviDisplayGamut gamut;
        int result;
        float slope;  // TrimSlope when a trim is enabled
        // Kept apart from the result because a neutral trim is still reported as selected (1)
        // while TrimEnabled stays 0.
        bool trimEnabled;
        bool cm4Selected;
    };
    // The cases pin the order of choice. A trim 0.4 of a 12-bit code from the output's target is
    // used as it stands, giving 0.9 without interpolation. Conflicting trims for one target give
    // no level 2 result, yet content mapping can still take over with 2. Once the record has level
    // 8, a P3 output needs an exact P3 trim: kinds 3 and 6 both end in 5, not in the plain
    // content-mapping result.
    const Case cases[] = {
        {"no trims", record({}), 600, qx::kDoviGamutBt709, 0, 0, false, false},
        {"100 and 1000 nits, 600-nit output", record({trim(p100, 1.2f), trim(p1000, 0.8f)}), 600,
         qx::kDoviGamutBt709, 1, 1.2f + t600 * (0.8f - 1.2f), true, false},
        {"output within half a code of a trim", record({trim(p100, 1.2f), trim(p600 + 0.4f / 4095, 0.9f)}), 600,
         qx::kDoviGamutBt709, 1, 0.9f, true, false},
        {"a neutral trim selects but is off", record({trim(p100, 1.0f), trim(p1000, 1.0f)}), 600,
         qx::kDoviGamutBt709, 1, 1.0f, false, false},
        {"trims only above the peak", record({trim(p1000, 1.2f), trim(p4000, 0.8f)}), 600, qx::kDoviGamutBt709, 0,
         0, false, false},
        {"two trims for one target disagree", record({trim(p100, 1.2f), trim(p1000, 1.1f), trim(p1000, 1.3f)}), 600,
         qx::kDoviGamutBt709, 0, 0, false, false},
        {"disagreeing trims fall back to content mapping",
         withCm4(record({trim(p100, 1.2f), trim(p1000, 1.1f), trim(p1000, 1.3f)}), false), 600,
         qx::kDoviGamutP3, 2, 0, false, true},
        {"level 8 for BT.2020 only, P3 output",
         withCm4(record({trim(p100, 1.2f, 3, 62), trim(p1000, 0.8f, 3, 62)}), true), 600, qx::kDoviGamutP3, 5, 0,
         false, false},
        {"level 8 for P3, P3 output", withCm4(record({trim(p100, 1.2f, 2, 62), trim(p1000, 0.8f, 2, 62)}), true),
         1000, qx::kDoviGamutP3, 3, 0.8f, true, true},
        {"level 8 marked not exact", withCm4(record({trim(p100, 1.2f, 6, 62), trim(p1000, 0.8f, 6, 62)}), true),
         1000, qx::kDoviGamutP3, 5, 0, false, false},
        {"content mapping unusable", [&] {
             // Built in a lambda because the flag has to be cleared after withCm4 has set it.
             auto r = withCm4(record({}), false);
             r.cm4Usable = false;
             return r;
         }(), 600, qx::kDoviGamutP3, 4, 0, false, false},
        {"content mapping, gamut out of range", withCm4(record({}), false), 600,
         static_cast<qx::DoviDisplayGamut>(3), 5, 0, false, false},
        {"peak 0", record({trim(p100, 1.2f), trim(p1000, 0.8f)}), 0, qx::kDoviGamutBt709, 5, 0, false, false},
        {"peak NaN", record({trim(p100, 1.2f), trim(p1000, 0.8f)}), nan, qx::kDoviGamutBt709, 5, 0, false, false},
    };
    for (const Case& c : cases) {
        // Each case packs a new block, since selection writes its outcome into the block it reads.
        std::vector<float> v = packed(c.rec);
        EXPECT_EQ(qx::doviSelectDisplayTrims(v.data(), c.peak, c.gamut), c.result) << c.name;
        EXPECT_EQ(v[g::TrimEnabled], c.trimEnabled ? 1.0f : 0.0f) << c.name;
        EXPECT_EQ(v[g::Cm4Selected], c.cm4Selected ? 1.0f : 0.0f) << c.name;
        // The slope is compared just for the two results that select a trim. This includes the
        // neutral one, whose slope of 1 is written even though the trim is off.
        if (c.result == 1 || c.result == 3) {
            EXPECT_NEAR(v[g::TrimSlope], c.slope, 1e-6) << c.name;
        }
        if (c.result == 5) {
            EXPECT_EQ(v[g::PublicCurveEnabled], 0.0f) << c.name;
        }
    }
}

TEST(DoviDisplayTrims, InvalidTrimWordsAndCounts) {
    std::vector<float> v = packed(record({trim(pq(100), 1.2f), trim(pq(1000), 0.8f)}));
    // Each table entry takes 7 words (32 entries fill the 224 words from TrimTable to the block's
    // end), so this is the last word of the second trim. A bad word there yields "none" (0), not
    // "invalid" (5).
    v[g::TrimTable + 7 + 6] = 70000.0f;  // beyond any kind
    EXPECT_EQ(qx::doviSelectDisplayTrims(v.data(), 600, qx::kDoviGamutBt709), 0);
    EXPECT_EQ(v[g::TrimEnabled], 0.0f);
    // The counts cover a negative, a fraction, one more than the 32 entries the table holds, and a
    // non-finite value. The second trim's word is still bad here, so the result 5 shows that the
    // count is judged separately from the entries.
    for (const float count : {-1.0f, 2.5f, 33.0f, std::numeric_limits<float>::infinity()}) {
        v[g::TrimCount] = count;
        EXPECT_EQ(qx::doviSelectDisplayTrims(v.data(), 600, qx::kDoviGamutBt709), 5) << count;
    }
}

// The level 8 curve passes through the source peak onto the output peak and
// through mid-grey; the scene maximum becomes the content-mapping maximum.
TEST(DoviDisplayTrims, ContentMappingCurve) {
    // Both trims are exact P3 ones, and their non-zero minimum code of 300 gives the target a
    // black above zero, which the last checks rely on.
    std::vector<float> v =
        packed(withCm4(record({trim(pq(100), 1.2f, 2, 300), trim(pq(1000), 0.8f, 2, 300)}), true));
    // Overwritten with a value different from cm4MaxPq, so the 0.8 expected below shows that the
    // preparation replaced it.
    v[g::SceneMaxPq] = 0.3f;
    ASSERT_EQ(qx::doviPrepareDisplay(v.data(), 600, qx::kDoviGamutP3, 1920, 1080), 3);
    ASSERT_EQ(v[g::PublicCurveEnabled], 1.0f);
    EXPECT_EQ(v[g::SceneMaxPq], 0.8f);
    const double c1 = v[g::PublicCurveC1], c2 = v[g::PublicCurveC2], c3 = v[g::PublicCurveC3];
    // The curve works on normalised values: at 1 it is (c1 + c2) / (1 + c3), which must be 1, and
    // at 0 it reduces to c1, which must equal the stored black.
    const auto curve = [&](double x) { return (c1 + c2 * x) / (1.0 + c3 * x); };
    EXPECT_NEAR(curve(1.0), 1.0, 1e-5);
    EXPECT_GT(v[g::PublicCurveSourcePeak], 1000.0f);
    EXPECT_NEAR(curve(0.0), v[g::PublicCurveBlack], 1e-5);
    EXPECT_GT(v[g::PublicCurveBlack], 0.0f);
    EXPECT_LT(v[g::PublicCurveBlack], 1e-3f);
}

TEST(DoviDisplayTrims, ActiveArea) {
    struct Case {
        int left, right, top, bottom;
        std::size_t width, height;
        float bounds[4];  // left, right, top, bottom
    };
    // The 140-pixel bars give 140 / 1080 = 0.12963 and 1 - 0.12963 = 0.87037. Offsets that add up
    // to exactly the height or width leave no picture and give the full bounds, as does a width of
    // 0.
    const Case cases[] = {
        {0, 0, 0, 0, 1920, 1080, {0, 1, 0, 1}},
        {0, 0, 140, 140, 1920, 1080, {0, 1, 0.12963f, 0.87037f}},
        {0, 0, 540, 540, 1920, 1080, {0, 1, 0, 1}},
        {960, 960, 0, 0, 1920, 1080, {0, 1, 0, 1}},
        {240, 240, 0, 0, 1920, 1080, {0.125f, 0.875f, 0, 1}},
        {0, 0, 140, 140, 0, 1080, {0, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        qx::DoviReshape r = record({});
        r.activeLeft = static_cast<std::uint16_t>(c.left);
        r.activeRight = static_cast<std::uint16_t>(c.right);
        r.activeTop = static_cast<std::uint16_t>(c.top);
        r.activeBottom = static_cast<std::uint16_t>(c.bottom);
        std::vector<float> v = packed(r);
        // The records have neither trims nor content mapping, so the result is 0; the bounds must
        // be prepared all the same.
        EXPECT_EQ(qx::doviPrepareDisplay(v.data(), 100, qx::kDoviGamutBt709, c.width, c.height), 0);
        const float got[4] = {v[g::ActiveLeft], v[g::ActiveRight], v[g::ActiveTop], v[g::ActiveBottom]};
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.bounds[i], 1e-5) << c.top << " " << c.left << " " << i;
    }
    std::vector<float> v = packed(record({}));
    // Written straight into the block because the record's 16-bit integer offsets cannot carry a
    // NaN. The bottom offset is a valid 0, yet it must become 1, showing that one bad edge resets
    // the others too.
    v[g::ActiveTop] = std::numeric_limits<float>::quiet_NaN();
    qx::doviPrepareActiveArea(v.data(), 1920, 1080);
    EXPECT_EQ(v[g::ActiveTop], 0.0f);
    EXPECT_EQ(v[g::ActiveBottom], 1.0f);
}

}  // namespace
