/*
 * Checks the adapter that stands between the engine and the window's view, in both directions.
 * Towards the engine it turns the view's pixels, scale and screen values into a size in points and
 * settings on the layer; towards the view it turns a read-back GPU image into a presentable one,
 * or an invalid one if the format or the row layout does not fit.
 */
#include "engine/EngineHostView.hpp"

#include "platform/GpuLayer.hpp"

#include <gtest/gtest.h>

namespace {

// The answers are plain fields, so a test can change the screen while the adapter is already
// attached.
class StubHostView : public PlayerHostView {
public:
    PlayerLayer layer;
    double scale = 2.0;
    PixelSize pixels{1280, 720};
    std::optional<ScreenValues> screen = ScreenValues{120.0, 2.0, 4.0, 1.0};

    PlayerLayer& metalLayer() override { return layer; }
    double backingScaleFactor() const override { return scale; }
    PixelSize drawablePixelSize() const override { return pixels; }
    std::optional<ScreenValues> screenValues() const override { return screen; }
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback) override { return nullptr; }
};

TEST(EngineHostView, TheEngineSeesTheWindowViewsPointsScaleAndScreen) {
    StubHostView view;
    EngineHostView host(view);
    // Points are pixels divided by the scale: 1280 / 2.0 = 640 and 720 / 2.0 = 360.
    EXPECT_EQ(host.boundsSize().width, 640);
    EXPECT_EQ(host.boundsSize().height, 360);
    EXPECT_EQ(host.windowBackingScaleFactor(), 2.0);
    ASSERT_TRUE(host.screenValues());
    EXPECT_EQ(host.screenValues()->maximumFramesPerSecond, 120.0);
    EXPECT_EQ(host.layer()->edrHeadroom(), 2.0);
    EXPECT_EQ(host.layer()->potentialEdrHeadroom(), 4.0);
    // The layer matches its colours to the screen's profile (sRGB unless the
    // desktop publishes one or the setting forces one), never to none.
    EXPECT_TRUE(host.layer()->displayColorProfile());

    // Stands for a view that has lost its screen. The refresh must also reset the layer, whose
    // headroom drops from 2.0 to 1.0, not just the values the adapter reports.
    view.screen.reset();
    host.refreshScreenValues();
    EXPECT_FALSE(host.screenValues());
    EXPECT_EQ(host.layer()->edrHeadroom(), 1.0) << "no screen: standard range";
}

TEST(EngineHostView, ReadBackImagesReachTheWindowViewWithoutACopyAndOtherFormatsAreDropped) {
    auto image = std::make_shared<platform::gpu::PresentedImage>();
    image->width = 2;
    image->height = 1;
    image->pixelFormat = platform::gpu::PixelFormat::RGBA8Unorm;
    // Two pixels of four bytes fill the row exactly, and the one row fills the eight-byte buffer.
    image->bytesPerRow = 8;
    image->pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    const PresentedImage shown = EngineHostView::toPresentedImage(image);
    EXPECT_TRUE(shown.isValid());
    EXPECT_EQ(shown.format, PresentedImage::Format::rgba8);
    EXPECT_EQ(shown.pixels->data(), image->pixels.data()) << "shared, not copied";

    image->pixelFormat = platform::gpu::PixelFormat::RGBA16Float;
    // Half-float pixels take eight bytes each, so the same two pixels now need 16.
    image->bytesPerRow = 16;
    image->pixels.resize(16);
    EXPECT_EQ(EngineHostView::toPresentedImage(image).format, PresentedImage::Format::rgba16f);

    // The 16-byte row is still large enough, so the format alone causes the rejection.
    image->pixelFormat = platform::gpu::PixelFormat::R8Unorm;
    EXPECT_FALSE(EngineHostView::toPresentedImage(image).isValid());
    EXPECT_FALSE(EngineHostView::toPresentedImage(nullptr).isValid());

    // A read-back whose rows do not fit its buffer never reaches the view.
    image->pixelFormat = platform::gpu::PixelFormat::RGBA8Unorm;
    image->bytesPerRow = 8;
    // 100 pixels of four bytes need 400 bytes, but a row holds 8.
    image->width = 100;
    EXPECT_FALSE(EngineHostView::toPresentedImage(image).isValid());
}

}  // namespace
