// Drawn pixels to 8-bit sRGB: byte orders, untagged and sRGB layers as drawn,
// a video-tagged layer through its own curve, an extended layer clipped to
// the sRGB gamut and white, formats that are not a layer's refused.
#include "GpuTestSupport.hpp"

#include "platform/GpuDrawnPixels.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace platform::gpu;

std::vector<std::uint8_t> halves(std::initializer_list<float> values) {
    std::vector<std::uint8_t> bytes;
    for (const float v : values) {
        const std::uint16_t h = gputest::floatToHalf(v);
        bytes.resize(bytes.size() + 2);
        std::memcpy(bytes.data() + bytes.size() - 2, &h, 2);
    }
    return bytes;
}

TEST(DrawnPixels, ToSrgb8) {
    const std::string bt709 = "video:primaries=ITU_R_709_2;transfer=ITU_R_709_2;matrix=ITU_R_709_2";
    struct Case {
        const char* name;
        std::string space;
        PixelFormat format;
        std::vector<std::uint8_t> pixel;
        std::vector<int> rgb;
        int tolerance;
    };
    const Case cases[] = {
        {"sRGB BGRA", "sRGB", PixelFormat::BGRA8Unorm, {10, 20, 30, 255}, {30, 20, 10}, 0},
        {"untagged RGBA", "", PixelFormat::RGBA8Unorm, {10, 20, 30, 255}, {10, 20, 30}, 0},
        {"untagged half, clipped", "", PixelFormat::RGBA16Float, halves({0.5f, 2.0f, -1.0f, 1.0f}), {128, 255, 0}, 0},
        // Grey 128 through gamma 1.9609375 is 0.2589 linear: 139 in sRGB.
        {"BT.709 grey", bt709, PixelFormat::BGRA8Unorm, {128, 128, 128, 255}, {139, 139, 139}, 1},
        {"BT.709 black and white", bt709, PixelFormat::RGBA8Unorm, {0, 255, 0, 255}, {0, 255, 0}, 1},
        // Display P3 green lies outside sRGB: clipped to sRGB green.
        {"extended P3 green", "extendedDisplayP3", PixelFormat::RGBA16Float, halves({0.0f, 1.0f, 0.0f, 1.0f}),
         {0, 255, 0}, 2},
        {"extended P3 above white", "extendedDisplayP3", PixelFormat::RGBA16Float, halves({3.0f, 3.0f, 3.0f, 1.0f}),
         {255, 255, 255}, 0},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto rgb = drawnPixelsToSrgb8(c.space, 4.0, c.format, c.pixel.data(), c.pixel.size(), 1, 1, &error);
        ASSERT_TRUE(rgb) << c.name << ": " << error;
        ASSERT_EQ(rgb->size(), 3u) << c.name;
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*rgb)[i], c.rgb[i], c.tolerance) << c.name << " channel " << i;
    }

    // Channels that mix (BT.2020 primaries): 8-bit pixels come out as the
    // final pass's table gives the same values (read as halves through it).
    const std::string bt2020 = "video:primaries=ITU_R_2020;transfer=ITU_R_709_2;matrix=ITU_R_709_2";
    const std::vector<std::uint8_t> eight = {200, 30, 60, 255, 20, 180, 90, 255, 128, 128, 128, 255, 250, 240, 5, 255};
    std::vector<std::uint8_t> asHalves;
    for (const std::uint8_t v : eight) {
        const auto h = halves({v / 255.0f});
        asHalves.insert(asHalves.end(), h.begin(), h.end());
    }
    const auto fromEight = drawnPixelsToSrgb8(bt2020, 1.0, PixelFormat::RGBA8Unorm, eight.data(), 16, 4, 1);
    const auto fromTable = drawnPixelsToSrgb8(bt2020, 1.0, PixelFormat::RGBA16Float, asHalves.data(), 32, 4, 1);
    ASSERT_TRUE(fromEight && fromTable);
    for (std::size_t i = 0; i < fromEight->size(); ++i) EXPECT_NEAR((*fromEight)[i], (*fromTable)[i], 2) << i;
    EXPECT_GT((*fromEight)[0], 200);  // the red of BT.2020 is redder than sRGB can show: clipped high

    // Rows bytesPerRow apart, top row first.
    const std::uint8_t rows[] = {1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 0};
    const auto two = drawnPixelsToSrgb8("", 1.0, PixelFormat::RGBA8Unorm, rows, 8, 1, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<std::uint8_t>{1, 2, 3, 5, 6, 7}));

    std::string error;
    EXPECT_FALSE(drawnPixelsToSrgb8("sRGB", 1.0, PixelFormat::R8Unorm, rows, 8, 1, 1, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(drawnPixelsToSrgb8("sRGB", 1.0, PixelFormat::RGBA8Unorm, rows, 2, 1, 1));  // rows too short
}

}  // namespace
