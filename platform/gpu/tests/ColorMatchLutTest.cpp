// The colour-matching tables: a space that shares the display's primaries
// and white is matched through one curve per channel that shows what the 3D
// table shows; any other pair, the identity and extended spaces keep the 3D
// table alone.
#include "ColorMatchLut.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using namespace platform::gpu;
using namespace platform::gpu::detail;

std::shared_ptr<const ColorMatchLut> tableFor(const std::string& name, double potentialHeadroom = 1.0) {
    const auto space = parseTaggedColorSpace(name);
    EXPECT_TRUE(space) << name;
    if (!space) return nullptr;
    std::string error;
    auto lut = colorMatchLut(*space, *DisplayColorProfile::sRGB(), potentialHeadroom, &error);
    EXPECT_TRUE(lut) << name << ": " << error;
    return lut;
}

std::string video(const std::string& primaries, const std::string& transfer, const std::string& extra = "") {
    return "video:primaries=" + primaries + ";transfer=" + transfer + extra + ";matrix=ITU_R_709_2";
}

TEST(ColorMatchLut, SharedPrimariesMatchThroughOneCurvePerChannelShowingWhatTheTableShows) {
    for (const std::string& name : {video("ITU_R_709_2", "ITU_R_709_2"), video("ITU_R_709_2", "Linear"),
                                    video("ITU_R_709_2", "UseGamma", ";gamma=2.2")}) {
        const auto lut = tableFor(name);
        ASSERT_TRUE(lut);
        EXPECT_FALSE(lut->identity) << name;
        ASSERT_EQ(lut->direct.size(), static_cast<std::size_t>(ColorMatchLut::kDirectSize) * 4) << name;
        // Saturated colours and the darks included: within a quarter of an
        // 8-bit step, as close as a pair taken for the identity.
        float worst = 0;
        // Red runs through points between the curve's texels, green and blue
        // through coarse levels.
        constexpr int kFine = 1021, kCoarse = 7;
        for (int r = 0; r < kFine; ++r)
            for (int g = 0; g < kCoarse; ++g)
                for (int b = 0; b < kCoarse; ++b) {
                    const std::array<float, 3> e = {r / float(kFine - 1), g / float(kCoarse - 1), b / float(kCoarse - 1)};
                    const auto table = lut->apply(e, 1.0), curve = lut->applyDirect(e);
                    for (std::size_t c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(table[c] - curve[c]));
                }
        EXPECT_LT(worst, 0.25f / 255.0f) << name;
    }
}

TEST(ColorMatchLut, OtherPrimariesTheIdentityAndExtendedSpacesKeepTheTable) {
    struct Case {
        std::string name;
        double headroom;
        bool identity;
    };
    const Case cases[] = {
        {video("ITU_R_2020", "ITU_R_709_2"), 1.0, false},
        {video("P3_D65", "ITU_R_709_2"), 1.0, false},
        {video("EBU_3213", "ITU_R_709_2"), 1.0, false},
        {"sRGB", 1.0, true},
        {"extendedDisplayP3", 4.0, false},
    };
    for (const Case& c : cases) {
        const auto lut = tableFor(c.name, c.headroom);
        ASSERT_TRUE(lut) << c.name;
        EXPECT_EQ(lut->identity, c.identity) << c.name;
        EXPECT_TRUE(lut->direct.empty()) << c.name;
    }
}

}  // namespace
