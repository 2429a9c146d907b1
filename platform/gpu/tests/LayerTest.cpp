#include "DeviceCore.hpp"
#include "GpuTestSupport.hpp"

#include "platform/Clock.hpp"
#include "platform/GpuLayer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace platform::gpu;

// µs; only a failure waits this long. A sanitizer's build on a busy machine
// can take several seconds to compile a pass's program on llvmpipe.
constexpr std::int64_t kGenerousWait = 60'000'000;

// Clears a drawable to a colour and presents it with the command buffer.
void clearAndPresent(const std::shared_ptr<Device>& dev, const std::shared_ptr<Drawable>& drawable, ClearColor color,
                     std::int64_t atMicros = 0) {
    RenderPassDescriptor pass;
    pass.colorAttachments[0] = {drawable->texture(), LoadAction::Clear, StoreAction::Store, color};
    auto cb = dev->newCommandQueue()->commandBuffer();
    cb->renderCommandEncoder(pass)->endEncoding();
    if (atMicros) cb->presentDrawableAtTime(drawable, atMicros);
    else cb->presentDrawable(drawable);
    cb->commit();
}

class GpuLayer : public ::testing::Test {
protected:
    void SetUp() override {
        dev = gputest::device();
        ASSERT_TRUE(dev);
        layer.setDevice(dev);
        layer.setDrawableSize({5, 3});
        layer.setPresenter(headless.presenter());
    }
    std::shared_ptr<Device> dev;
    Layer layer;
    HeadlessPresenter headless;
};

TEST_F(GpuLayer, PresentedImagesReachThePresenterWithTheHostValues) {
    // Half-float layer with extended range: values above 1 and below 0 survive.
    ASSERT_TRUE(layer.setPixelFormat(PixelFormat::RGBA16Float));
    layer.setColorSpace("extendedLinearSRGB");
    layer.setWantsExtendedDynamicRangeContent(true);
    layer.setEdrHeadroom(4.0, 16.0);
    layer.setOpaque(false);
    auto drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    const auto id = drawable->drawableID();
    clearAndPresent(dev, drawable, {0.25, 2.0, -0.5, 1.0});
    drawable.reset();
    ASSERT_TRUE(headless.waitForCount(1, kGenerousWait));
    auto image = headless.lastImage();
    EXPECT_EQ(image->width, 5);
    EXPECT_EQ(image->height, 3);
    EXPECT_EQ(image->pixelFormat, PixelFormat::RGBA16Float);
    EXPECT_EQ(image->bytesPerRow, 40u);
    EXPECT_EQ(image->colorSpace, "extendedLinearSRGB");
    EXPECT_TRUE(image->extendedDynamicRange);
    EXPECT_EQ(image->edrHeadroom, 4.0);
    EXPECT_FALSE(image->opaque);
    EXPECT_EQ(image->drawableID, id);
    const auto* half = reinterpret_cast<const std::uint16_t*>(image->pixels.data());
    for (int p = 0; p < 15; ++p) {
        EXPECT_EQ(gputest::halfToFloat(half[p * 4 + 0]), 0.25f);
        EXPECT_EQ(gputest::halfToFloat(half[p * 4 + 1]), 2.0f);
        EXPECT_EQ(gputest::halfToFloat(half[p * 4 + 2]), -0.5f);
        EXPECT_EQ(gputest::halfToFloat(half[p * 4 + 3]), 1.0f);
    }
    EXPECT_EQ(layer.presentedCount(), 1u);

    // The default BGRA layer reads back as RGBA8.
    ASSERT_TRUE(layer.setPixelFormat(PixelFormat::BGRA8Unorm));
    drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    EXPECT_EQ(drawable->texture()->pixelFormat(), PixelFormat::BGRA8Unorm);
    clearAndPresent(dev, drawable, {1.0, 0.5, 0.0, 1.0});
    drawable.reset();
    ASSERT_TRUE(headless.waitForCount(2, kGenerousWait));
    image = headless.lastImage();
    EXPECT_EQ(image->pixelFormat, PixelFormat::RGBA8Unorm);
    EXPECT_EQ(std::vector<std::uint8_t>(image->pixels.begin(), image->pixels.begin() + 4),
              (std::vector<std::uint8_t>{255, 128, 0, 255}));
    EXPECT_FALSE(layer.setPixelFormat(PixelFormat::R8Unorm));
}

TEST_F(GpuLayer, DrawablesAreBoundedAndComeBackWhenReleased) {
    layer.setMaximumDrawableCount(2);
    auto a = layer.nextDrawable();
    auto b = layer.nextDrawable();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->texture(), b->texture());
    platform::Error error;
    EXPECT_FALSE(layer.nextDrawableWithTimeout(20'000, &error));
    EXPECT_EQ(error.code, static_cast<std::int64_t>(GpuErrorCode::Timeout));

    // A presented drawable comes back once its image reached the presenter.
    clearAndPresent(dev, a, {0, 0, 1, 1});
    a.reset();
    auto c = layer.nextDrawableWithTimeout(kGenerousWait, &error);
    ASSERT_TRUE(c) << error.localizedDescription;
    EXPECT_EQ(headless.count(), 1u);

    // A new size gives drawables of that size.
    c.reset();
    layer.setDrawableSize({9, 4});
    auto d = layer.nextDrawable();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->texture()->width(), 9);
    EXPECT_EQ(d->texture()->height(), 4);

    layer.setDrawableSize({0, 4});
    EXPECT_FALSE(layer.nextDrawableWithTimeout(0, &error));
    EXPECT_EQ(error.code, static_cast<std::int64_t>(GpuErrorCode::InvalidArgument));
    Layer noDevice;
    noDevice.setDrawableSize({4, 4});
    EXPECT_FALSE(noDevice.nextDrawableWithTimeout(0, &error));
}

TEST_F(GpuLayer, ANewTextureNeverHoldsTheCallerPastItsTimeoutWhileTheDeviceIsBusy) {
    // The device thread is busy (a first draw, say) until released.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    dev->core()->post([released] { released.wait(); });
    // Released when the calls are done, or regardless after a while, so a
    // caller held by the device fails the test instead of hanging it.
    std::promise<void> callsDone;
    std::thread releaser([&release, done = callsDone.get_future()] {
        done.wait_for(std::chrono::seconds(3));
        release.set_value();
    });

    platform::Error error;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(layer.nextDrawableWithTimeout(0, &error));
    EXPECT_EQ(error.code, static_cast<std::int64_t>(GpuErrorCode::Timeout));
    EXPECT_FALSE(layer.nextDrawableWithTimeout(20'000, &error));
    EXPECT_EQ(error.code, static_cast<std::int64_t>(GpuErrorCode::Timeout));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
    callsDone.set_value();
    releaser.join();

    // The texture asked for meanwhile is there once the device gets to it.
    auto drawable = layer.nextDrawableWithTimeout(kGenerousWait, &error);
    ASSERT_TRUE(drawable) << error.localizedDescription;
    EXPECT_EQ(drawable->texture()->width(), 5);
    EXPECT_EQ(drawable->texture()->height(), 3);
    clearAndPresent(dev, drawable, {0, 1, 0, 1});
    drawable.reset();
    ASSERT_TRUE(headless.waitForCount(1, kGenerousWait));
    EXPECT_EQ(headless.lastImage()->width, 5);
}

TEST_F(GpuLayer, ImagesArriveInPresentationOrderAndNotBeforeTheirTime) {
    std::vector<std::uint64_t> order;
    std::mutex mutex;
    auto keep = headless.presenter();
    // The last call may still be returning when the test ends: hold what it uses.
    layer.setPresenter([&order, &mutex, keep](const std::shared_ptr<const PresentedImage>& image) {
        {
            std::lock_guard lock(mutex);
            order.push_back(image->drawableID);
        }
        keep(image);
    });
    std::vector<std::uint64_t> presented;
    for (int i = 0; i < 6; ++i) {
        auto drawable = layer.nextDrawableWithTimeout(kGenerousWait);
        ASSERT_TRUE(drawable);
        presented.push_back(drawable->drawableID());
        clearAndPresent(dev, drawable, {i / 6.0, 0, 0, 1});
    }
    ASSERT_TRUE(headless.waitForCount(6, kGenerousWait));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, presented);
    }

    // Presenting at a time: the image is not read back before that instant.
    auto drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    const auto at = platform::clock::uptimeMicros() + 30'000;
    clearAndPresent(dev, drawable, {0, 1, 0, 1}, at);
    ASSERT_TRUE(headless.waitForCount(7, kGenerousWait));
    EXPECT_GE(headless.lastImage()->presentedAtMicros, at);
    EXPECT_GE(drawable->presentedTime(), at);

    // Drawable::present works without a command buffer of the caller's.
    auto direct = layer.nextDrawable();
    ASSERT_TRUE(direct);
    direct->present();
    ASSERT_TRUE(headless.waitForCount(8, kGenerousWait));
}

// Every presented handler runs once, after the image reached the presenter,
// and sees the drawable's presentation time.
TEST_F(GpuLayer, PresentedHandlersRunOnceWithThePresentationTime) {
    auto drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    std::mutex mutex;
    std::vector<std::int64_t> seen;
    for (int i = 0; i < 2; ++i) {
        drawable->addPresentedHandler([&](Drawable& d) {
            std::lock_guard lock(mutex);
            seen.push_back(d.presentedTime());
        });
    }
    std::promise<void> done;
    drawable->addPresentedHandler([&](Drawable&) { done.set_value(); });
    clearAndPresent(dev, drawable, {0, 0, 1, 1});
    drawable->present();  // a drawable is shown once
    drawable.reset();
    done.get_future().wait();
    ASSERT_TRUE(headless.waitForCount(1, kGenerousWait));
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GT(seen[0], 0);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], headless.lastImage()->presentedAtMicros);
}

TEST(GpuLayerDefaults, DrawableCountComesFromTheEnvironment) {
    const struct {
        const char* value;
        int expected;
    } cases[] = {{nullptr, 3}, {"2", 2}, {"3", 3}, {"1", 3}, {"4", 3}, {"two", 3}, {"", 3}};
    for (const auto& c : cases) {
        if (c.value) setenv("QX_DRAWABLES", c.value, 1);
        else unsetenv("QX_DRAWABLES");
        Layer layer;
        EXPECT_EQ(layer.maximumDrawableCount(), c.expected) << (c.value ? c.value : "(unset)");
        layer.setMaximumDrawableCount(5);  // refused: stays as it was
        EXPECT_EQ(layer.maximumDrawableCount(), c.expected);
    }
    unsetenv("QX_DRAWABLES");
    Layer layer;
    EXPECT_EQ(layer.pixelFormat(), PixelFormat::BGRA8Unorm);
    EXPECT_TRUE(layer.framebufferOnly());
    layer.setEdrHeadroom(0.5, 0.0);  // a screen never has less than standard range
    EXPECT_EQ(layer.edrHeadroom(), 1.0);
    EXPECT_EQ(layer.potentialEdrHeadroom(), 1.0);
}

}  // namespace

namespace {

// A presenter that stops inside its call until released, and a host object it
// points into (as a window view's layer is pointed into by its presenter).
struct BlockingPresenterHost {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    int images = 0;  // written by the presenter while the host lives
};

TEST_F(GpuLayer, RemovingThePresenterWaitsForTheCallUnderWay) {
    auto host = std::make_unique<BlockingPresenterHost>();
    BlockingPresenterHost* raw = host.get();
    layer.setPresenter([raw](const std::shared_ptr<const PresentedImage>&) {
        std::unique_lock lock(raw->mutex);
        raw->entered = true;
        raw->changed.notify_all();
        raw->changed.wait(lock, [raw] { return raw->released; });
        ++raw->images;  // touches the host after the wait: it must still be there
    });
    auto drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    clearAndPresent(dev, drawable, {0, 0, 1, 1});
    drawable.reset();
    {
        std::unique_lock lock(raw->mutex);
        ASSERT_TRUE(raw->changed.wait_for(lock, std::chrono::seconds(10), [raw] { return raw->entered; }));
    }

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        layer.setPresenter({});
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed.load()) << "the removal returned while the presenter was still running";
    {
        std::lock_guard lock(raw->mutex);
        raw->released = true;
    }
    raw->changed.notify_all();
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(raw->images, 1);
    host.reset();  // the host goes right after the removal, as a window view does

    // Later pictures find no presenter and touch nothing.
    auto next = layer.nextDrawable();
    ASSERT_TRUE(next);
    const auto before = layer.presentedCount();
    clearAndPresent(dev, next, {1, 0, 0, 1});
    next.reset();
    const auto deadline = platform::clock::uptimeMicros() + kGenerousWait;
    while (layer.presentedCount() == before && platform::clock::uptimeMicros() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(layer.presentedCount(), before + 1);
}

TEST_F(GpuLayer, APresenterMayReplaceItselfFromItsOwnCall) {
    HeadlessPresenter next;
    std::atomic<int> calls{0};
    layer.setPresenter([this, &calls, forward = next.presenter()](const std::shared_ptr<const PresentedImage>&) {
        ++calls;
        layer.setPresenter(forward);  // must not wait for itself
    });
    for (int i = 0; i < 2; ++i) {
        auto drawable = layer.nextDrawableWithTimeout(kGenerousWait);
        ASSERT_TRUE(drawable);
        clearAndPresent(dev, drawable, {0, 1, 0, 1});
    }
    ASSERT_TRUE(next.waitForCount(1, kGenerousWait));
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
