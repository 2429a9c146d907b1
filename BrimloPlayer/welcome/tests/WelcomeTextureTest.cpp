// The welcome view's background texture: its pixels against the recipe, its
// size and scale, the prewarm hand-over and the view's preparation.
#include "welcome/WelcomeView.hpp"

#include "WelcomeTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace welcome_test;
using platform::ui::ImageRef;

struct Rgb {
    double r, g, b;
};

Rgb rgbAt(const platform::ui::Image& image, int i, int j) {
    const std::uint32_t p = image.pixels[static_cast<std::size_t>(j) * image.width + i];
    return {double((p >> 16) & 0xFF), double((p >> 8) & 0xFF), double(p & 0xFF)};
}

// The mean of a channel over a run of pixels of one row (the grain averages out).
Rgb rowMean(const platform::ui::Image& image, int j, int from, int to) {
    Rgb sum{0, 0, 0};
    for (int i = from; i < to; ++i) {
        const Rgb p = rgbAt(image, i, j);
        sum.r += p.r;
        sum.g += p.g;
        sum.b += p.b;
    }
    const double n = to - from;
    return {sum.r / n, sum.g / n, sum.b / n};
}

TEST(WelcomeTexture, HasThePixelsOfItsSizeAndScaleAndNoneWithoutPixels) {
    const ImageRef two = WelcomeView::generateTexture(250, 360, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->width, 500);
    EXPECT_EQ(two->height, 720);
    EXPECT_EQ(two->scale, 2);
    const ImageRef odd = WelcomeView::generateTexture(250, 360, 1.5);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->width, 375);
    EXPECT_EQ(odd->height, 540);
    for (double scale : {0.0, -1.0, 0.001, std::nan("")}) EXPECT_FALSE(WelcomeView::generateTexture(250, 360, scale)) << scale;
    // Opaque everywhere.
    for (std::uint32_t p : two->pixels) ASSERT_EQ(p >> 24, 0xFFu);
}

TEST(WelcomeTexture, GlowScanRowsAndBorderFollowTheRecipe) {
    // Random bits 0x00FF8080: glow tint at k = 1, centre 6 points right of the
    // middle, gy = 0.33 H + (128/255 - 0.5) x 12.
    const std::uint32_t r = 0x00FF8080;
    const ImageRef image = WelcomeView::generateTexture(250, 360, 1, r);
    ASSERT_TRUE(image);
    const double gx = 125 + (128 / 255.0 - 0.5) * 12, gy = 360 * 0.33 + (128 / 255.0 - 0.5) * 12;
    // Scan rows (points 0, 3, 6, ...) are 0.016 brighter than their neighbours.
    const int scan = 201, plain = 202;  // 201 = 3 x 67
    const Rgb a = rowMean(*image, scan, 80, 170), b = rowMean(*image, plain, 80, 170);
    EXPECT_NEAR(a.r - b.r, 0.016 * 255, 0.8);
    EXPECT_NEAR(a.b - b.b, 0.016 * 255, 0.8);
    // At the glow's centre the glow adds 0.13 x tint: blue gains 0.13 x 255.
    const int ci = int(std::lround(gx)), cj = int(std::lround(gy));
    const double t = (0.97 * cj + 0.25 * ci) / (0.25 * 250 + 0.97 * 360);
    const double u = t / 0.48;
    const double baseBlue = (27 - 10 * u), baseGrey = (21 - 9 * u);
    const double scanAdd = (cj % 3 == 0) ? 0.016 * 255 : 0;
    const Rgb centre = rgbAt(*image, ci, cj);
    EXPECT_NEAR(centre.b, baseBlue + 0.13 * 255 + scanAdd, 4.0);
    EXPECT_NEAR(centre.r, baseGrey + 0.13 * 162 + scanAdd, 4.0);  // tint red (150 + 12) / 255
    EXPECT_NEAR(centre.g, baseGrey + 0.13 * 162 + scanAdd, 4.0);  // tint green (170 - 8) / 255
    // The border is darkened to 70 %: the first column against the same recipe without the vignette.
    const int j = 100;
    const double tj = (0.97 * j) / (0.25 * 250 + 0.97 * 360), uj = tj / 0.48;
    const double d = std::hypot(0 - gx, j - gy);
    const double glow = d < 175 ? 0.065 * (1 + std::cos(std::numbers::pi * d / 175)) : 0;
    const double blue0 = ((27 - 10 * uj) / 255 + glow) * 0.7 * 255;
    EXPECT_NEAR(rgbAt(*image, 0, j).b, blue0, 3.0);
}

TEST(WelcomeTexture, TwoTexturesDifferButKeepTheirLayout) {
    const ImageRef a = WelcomeView::generateTexture(250, 360, 1, 0x00102030);
    const ImageRef b = WelcomeView::generateTexture(250, 360, 1, 0x00E0D0C0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->pixels, b->pixels);
    // Same gradient, glow within a few points: row means stay close.
    const Rgb ma = rowMean(*a, 300, 80, 170), mb = rowMean(*b, 300, 80, 170);
    EXPECT_NEAR(ma.b, mb.b, 3.0);
    // Fresh random bits each time.
    EXPECT_NE(WelcomeView::generateTexture(50, 50, 1)->pixels, WelcomeView::generateTexture(50, 50, 1)->pixels);
}

TEST(WelcomeTexture, APrewarmIsTakenOnlyAtItsOwnScaleAndAwaitedOnlyOnce) {
    WelcomeView::resetPrewarmForTesting();
    EXPECT_FALSE(WelcomeView::waitForPrewarmedTexture(10, 2)) << "nothing was prewarmed";
    WelcomeView::prewarm(platform::Qos::userInitiated, 2);
    const ImageRef waited = WelcomeView::waitForPrewarmedTexture(5000, 1);
    EXPECT_FALSE(waited) << "made for scale 2";
    const ImageRef taken = WelcomeView::takePrewarmedTexture(2);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->width, 500);
    EXPECT_FALSE(WelcomeView::takePrewarmedTexture(2)) << "taken once";
    // Only the first waiter waits.
    WelcomeView::prewarm(platform::Qos::utility, 1);
    EXPECT_TRUE(WelcomeView::waitForPrewarmedTexture(5000, 1));
    EXPECT_FALSE(WelcomeView::waitForPrewarmedTexture(5000, 1));
    WelcomeView::resetPrewarmForTesting();
}

TEST(WelcomeTexture, TheViewShowsATextureOnceAndMakesItInTheBackgroundWhenAWindowShows) {
    useEnglishTexts();
    WelcomeView::resetPrewarmForTesting();
    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    bool onScreen = false;
    WelcomeView::Dependencies deps;
    deps.defaults = &defaults;
    deps.anythingOnScreen = [&] { return onScreen; };
    auto view = WelcomeView::create({0, 0, 640, 360}, deps);
    EXPECT_DOUBLE_EQ(view->textureView().alphaValue(), 0);
    // Nothing on screen: made at once, at the scale of a view outside a window (2).
    view->prepareTexture();
    ASSERT_TRUE(view->textureView().layer().contents());
    EXPECT_EQ(view->textureView().layer().contents()->width, 500);
    EXPECT_DOUBLE_EQ(view->textureView().alphaValue(), 1);
    EXPECT_EQ(view->textureGeneration(), 1u);
    view->prepareTexture();
    EXPECT_EQ(view->textureGeneration(), 1u) << "a shown texture stays";

    // Closing the playing file clears it; with a window on screen the next one comes from the background.
    view->clearTexture();
    onScreen = true;
    view->prepareTexture();
    EXPECT_FALSE(view->textureView().layer().contents());
    EXPECT_EQ(view->textureGeneration(), 2u);
    ASSERT_TRUE(runUntil([&] { return view->textureView().layer().contents() != nullptr; }));
    EXPECT_DOUBLE_EQ(view->textureView().alphaValue(), 1);

}

}  // namespace
