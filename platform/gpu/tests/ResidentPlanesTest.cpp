#include "GpuTestSupport.hpp"

#include "platform/GpuPixelBufferTargets.hpp"
#include "platform/GpuPixelBufferTextures.hpp"
#include "platform/GpuResidentPlanes.hpp"
#include "platform/PixelFormat.hpp"

#include <cstring>
#include <future>
#include <vector>

namespace {

using namespace platform;
using namespace platform::gpu;

constexpr int kW = 16, kH = 8;
constexpr std::size_t kRowBytes = kW * 8;  // RGBA16Float

PixelBufferRef halfFloatBuffer(std::uint8_t fill) {
    PixelBufferRef buffer;
    EXPECT_EQ(PixelBuffer::create(kW, kH, kCVPixelFormatType_64RGBAHalf, nullptr, &buffer), 0);
    if (!buffer) return nullptr;
    buffer->lockBaseAddress(0);
    for (int y = 0; y < kH; ++y) std::memset(buffer->baseAddress() + y * buffer->bytesPerRow(), fill, kRowBytes);
    buffer->unlockBaseAddress(0);
    return buffer;
}

// Commits the target's write-back and waits for its handlers: one added
// after it finds the pixels in place.
void writeBack(const std::shared_ptr<Device>& dev, PixelBufferPlaneTarget& target) {
    auto cb = dev->newCommandQueue()->commandBuffer();
    ASSERT_TRUE(target.encodeWriteBack(*cb));
    std::promise<void> handled;
    cb->addCompletedHandler([&](CommandBuffer&) { handled.set_value(); });
    cb->commit();
    handled.get_future().wait();
}

bool memoryHolds(const PixelBufferRef& buffer, std::uint8_t fill) {
    buffer->lockBaseAddress(kCVPixelBufferLock_ReadOnly);
    bool same = true;
    for (int y = 0; y < kH && same; ++y) {
        const std::uint8_t* row = buffer->baseAddress() + y * buffer->bytesPerRow();
        for (std::size_t x = 0; x < kRowBytes; ++x) same = same && row[x] == fill;
    }
    buffer->unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
    return same;
}

// A plane kept on the device is written by a target and read by the next
// stage as the same texture: its pixels never pass through memory, which
// stays as it was. A buffer not kept there still goes through memory both
// ways.
TEST(GpuResidentPlanes, AKeptPlaneIsWrittenAndReadAsOneTexture) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto cache = TextureCache::create(dev);
    ASSERT_TRUE(cache);
    const std::vector<std::uint8_t> written(kRowBytes * kH, 0x3c);

    auto kept = halfFloatBuffer(0x11);
    ASSERT_TRUE(kept);
    Error error;
    ASSERT_TRUE(keepPlaneOnDevice(dev, kept, 0, &error)) << error.localizedDescription;
    EXPECT_FALSE(keepPlaneOnDevice(dev, kept, 1));  // a packed picture has one plane
    const auto texture = deviceResidentPlane(*kept, 0);
    ASSERT_TRUE(texture);
    const std::uint64_t before = pixelBytesThroughMemory();
    auto target = PixelBufferPlaneTarget::make(dev, kept, 0, PixelFormat::RGBA16Float, &error);
    ASSERT_TRUE(target) << error.localizedDescription;
    EXPECT_EQ(target->texture(), texture);
    ASSERT_TRUE(texture->replaceRegion(Region::make2D(0, 0, kW, kH), written.data(), kRowBytes));
    writeBack(dev, *target);
    EXPECT_EQ(textureForPixelBufferPlane(*cache, kept, 0), texture);
    EXPECT_EQ(pixelBytesThroughMemory(), before);
    EXPECT_TRUE(memoryHolds(kept, 0x11));
    std::vector<std::uint8_t> read(written.size());
    ASSERT_TRUE(texture->getBytes(read.data(), kRowBytes, Region::make2D(0, 0, kW, kH)));
    EXPECT_EQ(read, written);

    auto plain = halfFloatBuffer(0x22);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(deviceResidentPlane(*plain, 0));
    auto plainTarget = PixelBufferPlaneTarget::make(dev, plain, 0, PixelFormat::RGBA16Float, &error);
    ASSERT_TRUE(plainTarget) << error.localizedDescription;
    ASSERT_TRUE(plainTarget->texture()->replaceRegion(Region::make2D(0, 0, kW, kH), written.data(), kRowBytes));
    writeBack(dev, *plainTarget);
    EXPECT_TRUE(memoryHolds(plain, 0x3c));
    auto uploaded = textureForPixelBufferPlane(*cache, plain, 0);
    ASSERT_TRUE(uploaded);
    EXPECT_NE(uploaded, plainTarget->texture());
    EXPECT_EQ(pixelBytesThroughMemory(), before + 2 * kRowBytes * kH);
}

// The texture goes with its buffer: a buffer made afterwards (at whatever
// address) is not on the device.
TEST(GpuResidentPlanes, TheTextureGoesWithItsBuffer) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    std::weak_ptr<Texture> texture;
    {
        auto kept = halfFloatBuffer(0);
        ASSERT_TRUE(keepPlaneOnDevice(dev, kept, 0));
        texture = deviceResidentPlane(*kept, 0);
        ASSERT_FALSE(texture.expired());
    }
    for (int i = 0; i < 4; ++i) {
        auto later = halfFloatBuffer(0);
        EXPECT_FALSE(deviceResidentPlane(*later, 0));
    }
    // Released at the next change of the table.
    auto another = halfFloatBuffer(0);
    ASSERT_TRUE(keepPlaneOnDevice(dev, another, 0));
    EXPECT_TRUE(texture.expired());
}

}  // namespace
