/*
 * Checks which images count as valid and what a layer does with the images it is given. Each image
 * gets a zero-filled buffer whose length is chosen apart from its size and stride, so one property
 * at a time can be made wrong. The layer tests install a sink, present images from the same thread
 * or from a second one, and look at what reached the sink and when.
 */
#include "engine/PlayerLayer.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

PresentedImage imageOf(int w, int h, PresentedImage::Format f, std::size_t stride, std::size_t bytes) {
    PresentedImage image;
    image.width = w;
    image.height = h;
    image.format = f;
    image.stride = stride;
    image.pixels = std::make_shared<const std::vector<std::uint8_t>>(bytes);
    return image;
}

TEST(PresentedImage, ValidOnlyWhenEveryRowIsInsideTheBuffer) {
    using F = PresentedImage::Format;
    struct Case {
        PresentedImage image;
        bool valid;
        const char* what;
    };
    // The last row needs no padding: 2 x 2 rgba8 with a stride of 12 needs 12 + 2 * 4 = 20 bytes,
    // not 24.
    const Case cases[] = {
        {imageOf(2, 2, F::rgba8, 8, 16), true, "tight rgba8"},
        {imageOf(2, 2, F::rgba8, 12, 20), true, "padded rows, last row unpadded"},
        {imageOf(2, 2, F::rgba16f, 16, 32), true, "tight half float"},
        {imageOf(2, 2, F::rgba8, 8, 15), false, "one byte short"},
        {imageOf(2, 2, F::rgba8, 7, 64), false, "stride shorter than a row"},
        {imageOf(2, 2, F::rgba16f, 8, 64), false, "half float stride of an 8-bit row"},
        {imageOf(0, 2, F::rgba8, 8, 64), false, "no width"},
        {imageOf(2, -1, F::rgba8, 8, 64), false, "negative height"},
        {imageOf(PresentedImage::kMaxSide + 1, 1, F::rgba8, 4 * (PresentedImage::kMaxSide + 1), 4 * (PresentedImage::kMaxSide + 1)),
         false, "wider than the limit"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.image.isValid(), c.valid) << c.what;
    PresentedImage noPixels = imageOf(1, 1, F::rgba8, 4, 4);
    noPixels.pixels.reset();
    EXPECT_FALSE(noPixels.isValid());
}

TEST(PlayerLayer, StartsAtScaleTwoAndHandsOnlyValidImagesToItsSink) {
    PlayerLayer layer;
    EXPECT_EQ(layer.contentsScale(), 2.0);
    EXPECT_EQ(layer.drawableSize(), (PixelSize{0, 0}));

    std::vector<int> received;
    layer.present(imageOf(1, 1, PresentedImage::Format::rgba8, 4, 4));  // no sink yet: dropped
    layer.setPresentationSink([&](PresentedImage image) { received.push_back(image.width); });
    layer.present(imageOf(3, 1, PresentedImage::Format::rgba8, 12, 12));
    layer.present(imageOf(3, 1, PresentedImage::Format::rgba8, 12, 11));  // invalid
    EXPECT_EQ(received, std::vector<int>{3});

    layer.setPresentationSink({});
    layer.present(imageOf(5, 1, PresentedImage::Format::rgba8, 20, 20));
    EXPECT_EQ(received, std::vector<int>{3});
}

// Removing the sink must wait for a call that is still running. The flag is set after
// setPresentationSink returns, so a sink call that reads true has outlived its removal.
TEST(PlayerLayer, NoSinkRunsAfterItIsRemovedWhilePresentingFromAnotherThread) {
    PlayerLayer layer;
    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
    layer.setPresentationSink([&](PresentedImage) {
        if (removed.load()) lateCalls.fetch_add(1);
    });
    std::thread presenter([&] {
        for (int i = 0; i < 2000; ++i) layer.present(imageOf(1, 1, PresentedImage::Format::rgba8, 4, 4));
    });
    // The presenter may be anywhere in its 2000 calls here, before the first or after the last.
    layer.setPresentationSink({});
    removed.store(true);
    presenter.join();
    EXPECT_EQ(lateCalls.load(), 0);
}

}  // namespace
