/*
 * Checks how the planes of a pixel buffer become textures: their formats and sizes, the bytes that
 * arrive, the surface uses they hold and the error for a null buffer. The CPU fills a buffer
 * between lock and unlock, texturesForPixelBuffer turns it into one texture per plane through a
 * TextureCache, and getBytes is compared with the buffer's memory.
 */
#include "GpuTestSupport.hpp"

#include "platform/GpuPixelBufferTextures.hpp"
#include "platform/PixelFormat.hpp"

#include <cstring>
#include <vector>

namespace {

using namespace platform;
using namespace platform::gpu;

// The formats stand in plane order, and their number is also the expected plane count.
struct FormatCase {
    OSType code;
    std::vector<PixelFormat> planes;
};

TEST(GpuPixelBufferTextures, EachDecoderFormatMapsToItsPlaneTextures) {
    const FormatCase cases[] = {
        {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, {PixelFormat::R8Unorm, PixelFormat::RG8Unorm}},
        {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, {PixelFormat::R8Unorm, PixelFormat::RG8Unorm}},
        {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, {PixelFormat::R16Unorm, PixelFormat::RG16Unorm}},
        {kCVPixelFormatType_420YpCbCr8Planar, {PixelFormat::R8Unorm, PixelFormat::R8Unorm, PixelFormat::R8Unorm}},
        {kCVPixelFormatType_32BGRA, {PixelFormat::BGRA8Unorm}},
        {kCVPixelFormatType_64RGBAHalf, {PixelFormat::RGBA16Float}},
    };
    for (const auto& c : cases) {
        PixelBufferRef buffer;
        ASSERT_EQ(PixelBuffer::create(34, 18, c.code, nullptr, &buffer), 0) << fourCCString(c.code);
        auto planes = planeUploadsForPixelBuffer(*buffer);
        ASSERT_EQ(planes.size(), c.planes.size()) << fourCCString(c.code);
        for (std::size_t i = 0; i < planes.size(); ++i) EXPECT_EQ(planes[i].format, c.planes[i]) << fourCCString(c.code);
        if (c.planes.size() > 1) {
            // Chroma in 4:2:0 is halved both ways: 34 / 2 = 17 and 18 / 2 = 9.
            EXPECT_EQ(planes[1].width, 17);
            EXPECT_EQ(planes[1].height, 9);
        }
    }
}

TEST(GpuPixelBufferTextures, PlanesArriveInTheirTextures) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto cache = TextureCache::create(dev);
    ASSERT_TRUE(cache);

    PixelBufferRef buffer;
    ASSERT_EQ(PixelBuffer::create(32, 16, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &buffer), 0);
    ASSERT_EQ(buffer->lockBaseAddress(0), 0);
    for (std::size_t p = 0; p < 2; ++p) {
        for (int y = 0; y < buffer->heightOfPlane(p); ++y) {
            // Rows are stepped by bytesPerRow, which may be larger than the pixels need.
            std::uint8_t* row = buffer->baseAddressOfPlane(p) + y * buffer->bytesPerRowOfPlane(p);
            // Plane 0 has one byte per pixel and plane 1 has two, hence p + 1. Values peak at 136
            // and 180, so nothing wraps, and the offsets make swapped planes or shifted rows show
            // up.
            for (int x = 0; x < buffer->widthOfPlane(p) * static_cast<int>(p + 1); ++x) row[x] = static_cast<std::uint8_t>(x + 7 * y + 100 * p);
        }
    }
    buffer->unlockBaseAddress(0);

    Error error;
    auto textures = texturesForPixelBuffer(*cache, buffer, &error);
    ASSERT_EQ(textures.size(), 2u) << error.localizedDescription;
    for (std::size_t p = 0; p < 2; ++p) {
        const int w = buffer->widthOfPlane(p), h = buffer->heightOfPlane(p);
        const std::size_t row = static_cast<std::size_t>(w) * (p + 1);
        std::vector<std::uint8_t> back(row * static_cast<std::size_t>(h));
        ASSERT_TRUE(textures[p]->getBytes(back.data(), row, Region::make2D(0, 0, w, h)));
        for (int y = 0; y < h; ++y) {
            // Compared row by row, because the copy read back is tightly packed while the buffer's
            // rows may carry padding.
            ASSERT_EQ(0, std::memcmp(back.data() + row * y, buffer->baseAddressOfPlane(p) + y * buffer->bytesPerRowOfPlane(p), row))
                << "plane " << p << " row " << y;
        }
    }
}

// Each plane texture uses the buffer's surface while it lives; the buffer's
// retain count is not touched.
TEST(GpuPixelBufferTextures, TexturesUseTheSurfaceWhileTheyLive) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto cache = TextureCache::create(dev);
    ASSERT_TRUE(cache);
    PixelBufferRef buffer;
    ASSERT_EQ(PixelBuffer::create(32, 16, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &buffer), 0);
    auto surface = buffer->ioSurface();
    ASSERT_EQ(surface->useCount(), 1);
    Error error;
    auto textures = texturesForPixelBuffer(*cache, buffer, &error);
    ASSERT_EQ(textures.size(), 2u) << error.localizedDescription;
    // One use for the buffer and one for each of the two plane textures. The local surface pointer
    // is not counted.
    EXPECT_EQ(surface->useCount(), 3);
    EXPECT_EQ(buffer.use_count(), 1);
    buffer.reset();
    EXPECT_EQ(surface->useCount(), 2);
    // Holding on to one texture shows that each has its own use: clearing the vector gives back
    // just the other one's.
    auto kept = textures[1];
    textures.clear();
    EXPECT_EQ(surface->useCount(), 1);
    kept.reset();
    EXPECT_EQ(surface->useCount(), 0);
}

TEST(GpuPixelBufferTextures, NoBufferIsAnError) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto cache = TextureCache::create(dev);
    Error error;
    // Failure shows as an empty vector, with the reason in error.
    EXPECT_TRUE(texturesForPixelBuffer(*cache, nullptr, &error).empty());
    EXPECT_EQ(error.code, static_cast<std::int64_t>(GpuErrorCode::InvalidArgument));
}

}  // namespace
