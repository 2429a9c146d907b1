#include "GpuTestSupport.hpp"

#include "platform/GpuLayer.hpp"

#include <cstdlib>
#include <future>

namespace {

using namespace platform::gpu;

constexpr auto kUnavailable = static_cast<std::int64_t>(GpuErrorCode::DeviceUnavailable);

class GpuUnavailable : public ::testing::Test {
protected:
    void TearDown() override { Device::setUnavailableForTesting(false); }
};

// While the device is unavailable every call fails cleanly with the same
// error, work committed finishes in the Error status with its handlers run,
// and everything works again once the device is back.
TEST_F(GpuUnavailable, EveryCallFailsCleanlyAndRecovers) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto texture = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::R8Unorm, 4, 4));
    auto queue = dev->newCommandQueue();
    auto recordedBefore = queue->commandBuffer();
    Layer layer;
    layer.setDevice(dev);
    layer.setDrawableSize({4, 4});
    ASSERT_TRUE(texture && queue && recordedBefore);
    // A drawable the lost device never shows still tells its presented
    // handler, with no presentation time.
    auto drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    std::promise<std::int64_t> presented;
    drawable->addPresentedHandler([&](Drawable& d) { presented.set_value(d.presentedTime()); });
    recordedBefore->presentDrawable(drawable);
    drawable.reset();

    Device::setUnavailableForTesting(true);
    platform::Error error;
    EXPECT_FALSE(Device::shared(&error));
    EXPECT_EQ(error.code, kUnavailable);
    EXPECT_EQ(error.domain, kGpuErrorDomain);
    EXPECT_FALSE(dev->isAvailable());

    auto expectUnavailable = [&](bool ok, const char* what) {
        EXPECT_FALSE(ok) << what;
        EXPECT_EQ(error.code, kUnavailable) << what;
        error = {};
    };
    expectUnavailable(dev->newTexture(TextureDescriptor::texture2D(PixelFormat::R8Unorm, 4, 4), &error) != nullptr,
                      "newTexture");
    expectUnavailable(dev->newBuffer(64, &error) != nullptr, "newBuffer");
    expectUnavailable(dev->newSamplerState({}, &error) != nullptr, "newSamplerState");
    expectUnavailable(dev->newCommandQueue(&error) != nullptr, "newCommandQueue");
    expectUnavailable(dev->newLibraryWithSource("#pragma qx_kernel k\n", &error) != nullptr, "newLibraryWithSource");
    expectUnavailable(dev->newDefaultLibrary("GpuCheck", &error) != nullptr, "newDefaultLibrary");
    std::uint8_t pixels[16] = {};
    expectUnavailable(texture->replaceRegion(Region::make2D(0, 0, 4, 4), pixels, 4, &error), "replaceRegion");
    expectUnavailable(texture->getBytes(pixels, 4, Region::make2D(0, 0, 4, 4), &error), "getBytes");
    expectUnavailable(layer.nextDrawableWithTimeout(0, &error) != nullptr, "nextDrawable");
    EXPECT_FALSE(queue->commandBuffer());

    // A buffer recorded before the loss still reports, with the error.
    std::promise<CommandBufferStatus> completed;
    recordedBefore->addCompletedHandler([&](CommandBuffer& cb) { completed.set_value(cb.status()); });
    recordedBefore->commit();
    recordedBefore->waitUntilCompleted();
    EXPECT_EQ(completed.get_future().get(), CommandBufferStatus::Error);
    EXPECT_EQ(presented.get_future().get(), 0);
    EXPECT_EQ(recordedBefore->error().code, kUnavailable);

    Device::setUnavailableForTesting(false);
    ASSERT_EQ(Device::shared(), dev);
    EXPECT_TRUE(texture->replaceRegion(Region::make2D(0, 0, 4, 4), pixels, 4));
    auto cb = queue->commandBuffer();
    ASSERT_TRUE(cb);
    gputest::commitAndWait(cb);
    EXPECT_TRUE(layer.nextDrawable());
}

// The device platform is the fallback where the surfaceless one is missing;
// a fresh process is needed because the device is made once per process.
TEST(GpuDeviceDeathTest, DevicePlatformFallbackGivesAContext) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QX_EGL_PLATFORM", "device", 1);
            auto d = Device::shared();
            std::_Exit(d && d->eglPlatform() == "device" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A machine whose EGL offers no driver at all: the device is unavailable,
// for good, and says why.
[[noreturn]] void createWithoutDriver() {
    setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/vendor.json", 1);
    platform::Error first;
    platform::Error second;
    const bool none = !Device::shared(&first) && !Device::shared(&second);
    const bool explained = first.code == kUnavailable && second.code == kUnavailable &&
                           !first.localizedDescription.empty();
    std::_Exit(none && explained ? 0 : 1);
}

TEST(GpuDeviceDeathTest, NoDriverMeansUnavailable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(createWithoutDriver(), ::testing::ExitedWithCode(0), "GPU device unavailable");
}

}  // namespace
