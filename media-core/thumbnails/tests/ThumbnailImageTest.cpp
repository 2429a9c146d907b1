// The thumbnail's size rule, black-bar cropping, dust colour and JPEG round
// trip on made-up pictures.
#include "thumbnails/ThumbnailImage.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace qxthumb;

namespace {

// One opaque colour in RGBA rows without padding. The width is widened before multiplying, so the
// byte count is computed in size_t.
QXTimelinePreviewImage solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto px = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px->size(); i += 4) (*px)[i] = r, (*px)[i + 1] = g, (*px)[i + 2] = b, (*px)[i + 3] = 255;
    return {w, h, static_cast<std::size_t>(w) * 4, px};
}

}  // namespace

// The box is 384 x 216 and applies to the picture as shown, after pixel aspect and quarter turns;
// the answer is turned back to coded orientation. For 1920 x 1080 with one turn, the shown 1080 x
// 1920 scales by 216/1920 to 121.5 x 216, and the result is 216 x 122. Upscaling is also judged on
// the shown size: 240 x 240 at 4:3 is shown as 320 x 240 and shrinks to 288 x 216, although its
// coded width grows. A 0:0 aspect counts as square pixels.
TEST(ThumbnailImageTest, SizeFitsTheBoxAsDisplayedInCodedOrientation) {
    struct Case {
        int w, h, sarNum, sarDen, turns, outW, outH;
    } cases[] = {
        {1920, 1080, 1, 1, 0, 384, 216},
        {1920, 1080, 1, 1, 1, 216, 122},  // shown 122 x 216
        {320, 180, 0, 0, 0, 320, 180},    // never upscaled
        {1080, 1920, 1, 1, 0, 122, 216},  // portrait
        {720, 576, 16, 15, 0, 288, 216},  // anamorphic PAL: shown 768 x 576
        {240, 240, 4, 3, 0, 288, 216},
        {0, -5, 1, 1, 0, 2, 2},           // nonsense dimensions count as 2
        {1440, 1080, 4, 3, 3, 216, 122},  // shown 1920 x 1080, turned
    };
    for (const Case& c : cases) {
        const ThumbSize s = thumbnailSize(c.w, c.h, c.sarNum, c.sarDen, c.turns);
        EXPECT_EQ(s.width, c.outW) << c.w << "x" << c.h << " sar " << c.sarNum << ":" << c.sarDen << " turns " << c.turns;
        EXPECT_EQ(s.height, c.outH) << c.w << "x" << c.h << " sar " << c.sarNum << ":" << c.sarDen << " turns " << c.turns;
    }
}

// In the 64 x 48 plane a side can lose at most a quarter, 16 columns or 12 rows. Bars of 20 rows
// at top and bottom are therefore cut at 12 each, which leaves 64 x 24. With all four sides at
// their limit only 32 x 24 would remain, and then nothing is cropped. A plane that is black
// throughout is not cropped either.
TEST(ThumbnailImageTest, BlackBarsAreCroppedOnlyWhenThePictureStaysLargeEnough) {
    constexpr int W = 64, H = 48;
    struct Case {
        const char* what;
        int top, bottom, left, right;  // black rows and columns painted
        int fill;                      // picture sample value
        int black;                     // bar sample value
        bool fullRange;
        BlackBars expected;
    } cases[] = {
        {"letterbox", 6, 6, 0, 0, 120, 16, false, {6, 6, 0, 0}},
        {"pillarbox, full range", 0, 0, 8, 8, 120, 0, true, {0, 0, 8, 8}},
        {"all black", 0, 0, 0, 0, 16, 16, false, {}},
        {"no bars", 0, 0, 0, 0, 120, 16, false, {}},
        {"bars past a quarter stop at the quarter", 20, 20, 0, 0, 120, 16, false, {12, 12, 0, 0}},
        {"every side at its limit", 20, 20, 20, 20, 120, 16, false, {}},
        {"video-range black is not black in full range", 6, 6, 0, 0, 120, 16, true, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> plane(W * H, static_cast<std::uint8_t>(c.fill));
        const auto black = static_cast<std::uint8_t>(c.black);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (y < c.top || y >= H - c.bottom || x < c.left || x >= W - c.right) plane[y * W + x] = black;
        // The stride is in bytes, which equals the width here because samples are one byte; the
        // 16-bit calls below pass twice the width.
        const BlackBars b = detectBlackBarsInPlane(plane.data(), W, W, H, 1, c.fullRange);
        EXPECT_EQ(b.top, c.expected.top) << c.what;
        EXPECT_EQ(b.bottom, c.expected.bottom) << c.what;
        EXPECT_EQ(b.left, c.expected.left) << c.what;
        EXPECT_EQ(b.right, c.expected.right) << c.what;
    }
    // 16-bit samples are judged by their high byte.
    std::vector<std::uint16_t> deep(W * H, 0x8000);
    // The high bytes are 0x80 for the picture and 4 for the bars. In full range 4 still counts as
    // black, while 16 did not in the table above.
    for (int x = 0; x < W; ++x) deep[x] = deep[(H - 1) * W + x] = 0x0400;
    const BlackBars b = detectBlackBarsInPlane(reinterpret_cast<const std::uint8_t*>(deep.data()), W * 2, W, H, 2, true);
    EXPECT_EQ(b.top, 1);
    EXPECT_EQ(b.bottom, 1);
    // Ten low bits: mid-grey 512 with black rows of 16 (video range), whose
    // high bytes (2 and 0) would call every row black.
    std::vector<std::uint16_t> low(W * H, 512);
    // Two black rows at the top and one at the bottom, so swapped or mirrored sides would be
    // noticed.
    for (int x = 0; x < W; ++x) low[x] = low[(H - 1) * W + x] = low[W + x] = 16;
    // The last argument says the ten bits sit at the low end. Shifted to eight bits, the samples
    // are 512 / 4 = 128 and 16 / 4 = 4, so only the painted rows are black.
    const BlackBars l = detectBlackBarsInPlane(reinterpret_cast<const std::uint8_t*>(low.data()), W * 2, W, H, 2, false, true);
    EXPECT_EQ(l.top, 2);
    EXPECT_EQ(l.bottom, 1);
}

// Hue is reported as the centre of one of 24 bins. Green lies at a third of the circle, 24 / 3 =
// bin 8, and gives 8.5 / 24. Grey has no hue but is still valid: it reports bin 0 with zero
// saturation, so saturation has to be read along with hue. The expected lumas of the pure colours
// are the Rec. 709 weights.
TEST(ThumbnailImageTest, DustColourFindsTheDominantHueItsSaturationAndTheMeanLuma) {
    struct Case {
        const char* what;
        std::uint8_t r, g, b;
        float hue, sat, luma;
    } cases[] = {
        {"pure red", 255, 0, 0, 0.5f / 24, 1.0f, 0.2126f},
        {"grey: no chroma", 128, 128, 128, 0.5f / 24, 0.0f, 128 / 255.0f},
        {"pure green", 0, 255, 0, 8.5f / 24, 1.0f, 0.7152f},
        {"pure blue", 0, 0, 255, 16.5f / 24, 1.0f, 0.0722f},
    };
    for (const Case& c : cases) {
        const DustColor d = dustColor(solid(10, 6, c.r, c.g, c.b));
        EXPECT_TRUE(d.valid) << c.what;
        EXPECT_NEAR(d.hue, c.hue, 1e-4) << c.what;
        EXPECT_NEAR(d.sat, c.sat, 1e-4) << c.what;
        EXPECT_NEAR(d.luma, c.luma, 1e-3) << c.what;
    }
    // A default picture has no pixels to average, and the flag is what tells it from a black one.
    EXPECT_FALSE(dustColor(QXTimelinePreviewImage{}).valid);
}

TEST(ThumbnailImageTest, JpegRoundTripKeepsSizeAndColourAndRefusesGarbage) {
    const QXTimelinePreviewImage in = solid(96, 54, 200, 40, 90);
    const auto jpeg = encodeJpeg(in, 0.72);
    ASSERT_TRUE(jpeg);
    const auto out = decodeJpeg(*jpeg);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, 96);
    EXPECT_EQ(out->height, 54);
    // The pixel at column 40, row 20, found through the decoder's own stride, which need not equal
    // the width times 4.
    const std::uint8_t* p = out->pixels->data() + (20 * out->stride) + 40 * 4;
    // JPEG is lossy, so each colour may be off by up to 4 levels. It stores no alpha; the decoder
    // has to fill in 255.
    EXPECT_NEAR(p[0], 200, 4);
    EXPECT_NEAR(p[1], 40, 4);
    EXPECT_NEAR(p[2], 90, 4);
    EXPECT_EQ(p[3], 255);
    std::vector<std::uint8_t> damaged(*jpeg);
    // Keeps the first third, so the data begins like a proper JPEG and breaks off later, unlike
    // the two inputs below, which are refused outright.
    damaged.resize(damaged.size() / 3);
    for (const auto& bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3, 4, 5}}) EXPECT_FALSE(decodeJpeg(bad));
    (void)decodeJpeg(damaged);  // a truncated JPEG decodes partly or not at all, never past its buffer
}
