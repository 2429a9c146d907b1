#include "GpuTestSupport.hpp"

#include "platform/GpuTexture.hpp"

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace platform::gpu;

TEST(GpuDevice, OneSharedHeadlessDevice) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    EXPECT_EQ(Device::shared(), dev);
    EXPECT_TRUE(dev->isAvailable());
    EXPECT_FALSE(dev->isDeviceThread());
    EXPECT_FALSE(dev->name().empty());
    EXPECT_TRUE(dev->eglPlatform() == "surfaceless" || dev->eglPlatform() == "device") << dev->eglPlatform();
}

// A process that ends while threads keep the device busy ends with its own
// status: the device thread parks after its task (the driver's exit handlers
// and destructors then never run underneath GL work) and the threads still
// asking it fail at once instead of waiting on a parked thread.
TEST(GpuDevice, ExitWhileTheDeviceWorksEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int run = 0; run < 3; ++run) {
        EXPECT_EXIT(
            {
                auto dev = gputest::device();
                if (!dev) std::_Exit(2);
                for (int t = 0; t < 2; ++t) {
                    std::thread([dev] {
                        auto texture = dev->newTexture(TextureDescriptor::texture2D(
                            PixelFormat::BGRA8Unorm, 1920, 1080, TextureUsageShaderRead | TextureUsageShaderWrite));
                        std::vector<std::uint8_t> bytes(1920u * 1080u * 4u);
                        // Reads back until the process is gone (they fail fast once it ends).
                        for (;;) {
                            if (texture) texture->getBytes(bytes.data(), 1920u * 4u, Region::make2D(0, 0, 1920, 1080));
                        }
                    }).detach();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The first device asked for by a worker while the process ends (a test or a
// preview finishing late): it is refused or parked, and the driver never
// starts underneath the graphics stack's own exit handlers and destructors.
// The rows that end the process a while after the worker asked end it while
// the driver is still loading or the context is still being made: the exit
// waits for it before libEGL and the driver tear themselves down (the
// driver's own exit handlers, registered as it loads, must not run under its
// constructors).
TEST(GpuDevice, FirstDeviceAskedForDuringExitEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        int workerDelayMicros;  // before the worker asks for the device
        int exitDelayMicros;    // before the process exits
    };
    for (const Row row : {Row{0, 0}, Row{200, 0}, Row{2000, 0}, Row{0, 5000}, Row{0, 10000}, Row{0, 20000},
                          Row{0, 40000}, Row{0, 80000}, Row{0, 150000}}) {
        EXPECT_EXIT(
            {
                std::thread([row] {
                    std::this_thread::sleep_for(std::chrono::microseconds(row.workerDelayMicros));
                    for (;;) {
                        if (auto dev = Device::shared()) dev->newBuffer(4096);
                    }
                }).detach();
                std::this_thread::sleep_for(std::chrono::microseconds(row.exitDelayMicros));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << "worker delay " << row.workerDelayMicros << " us, exit delay " << row.exitDelayMicros << " us";
    }
}

}  // namespace
