#include "GpuTestSupport.hpp"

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

}  // namespace
