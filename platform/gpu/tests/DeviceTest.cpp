#include "platform/GpuDevice.hpp"
#include <gtest/gtest.h>
TEST(GpuDevice, Creates) {
    platform::Error e;
    auto d = platform::gpu::Device::shared(&e);
    ASSERT_TRUE(d) << e.localizedDescription;
}
