/*
 * Writes known bytes into textures and buffers, moves them by direct region access or by blit
 * commands, and compares what comes back. The first two tests work on textures through
 * replaceRegion and getBytes, for matching bytes and for refused arguments. The blit test records
 * its copies in one command buffer and reads the results after that buffer has completed.
 */
#include "GpuTestSupport.hpp"

#include <vector>

namespace {

using namespace platform::gpu;

// Every texture format keeps its bytes through an upload and a readback,
// including a sub-region written with a padded row pitch.
TEST(GpuTexture, EveryFormatRoundTripsItsBytes) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    const PixelFormat formats[] = {
        PixelFormat::R8Unorm,   PixelFormat::RG8Unorm,   PixelFormat::R16Unorm,  PixelFormat::RG16Unorm,
        PixelFormat::RGBA8Unorm, PixelFormat::BGRA8Unorm, PixelFormat::R16Float, PixelFormat::RGBA16Float,
    };
    const int w = 13, h = 7;  // odd sizes: no row-alignment luck
    for (auto format : formats) {
        SCOPED_TRACE(pixelFormatName(format));
        const std::size_t bpp = bytesPerPixel(format);
        // Sixteen texels a row for thirteen used ones: 16 bytes for R8Unorm, 128 for RGBA16Float.
        // The padding is in whole texels because a pitch that is not gets refused, as the next
        // test shows.
        const std::size_t pitch = bpp * (w + 3);  // padded source rows
        std::vector<std::uint8_t> pixels(pitch * h);
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
        // The pitch is even for these formats, so odd offsets are the high bytes of little-endian
        // halves. The mask 0x7b clears the sign and the lowest exponent bit: a high byte of 0x7f,
        // exponent 31, becomes 0x7b, exponent 30.
        if (format == PixelFormat::R16Float || format == PixelFormat::RGBA16Float) {
            // Only finite halves survive exactly: keep the exponent below 31.
            for (std::size_t i = 1; i < pixels.size(); i += 2) pixels[i] &= 0x7b;
        }
        auto texture = dev->newTexture(TextureDescriptor::texture2D(format, w, h));
        ASSERT_TRUE(texture);
        ASSERT_TRUE(texture->replaceRegion(Region::make2D(0, 0, w, h), pixels.data(), pitch));

        std::vector<std::uint8_t> back(bpp * w * h);
        ASSERT_TRUE(texture->getBytes(back.data(), bpp * w, Region::make2D(0, 0, w, h)));
        for (int y = 0; y < h; ++y) {
            ASSERT_EQ(0, std::memcmp(back.data() + y * bpp * w, pixels.data() + y * pitch, bpp * w)) << "row " << y;
        }

        // A 3x2 patch at (5, 4) replaces just those texels.
        std::vector<std::uint8_t> patch(bpp * 3 * 2, 0x3c);
        ASSERT_TRUE(texture->replaceRegion(Region::make2D(5, 4, 3, 2), patch.data(), bpp * 3));
        ASSERT_TRUE(texture->getBytes(back.data(), bpp * w, Region::make2D(0, 0, w, h)));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The patch covers columns 5 to 7 and rows 4 and 5. Its bytes are all alike, so
                // its first texel serves as the expected value for each of the six.
                const bool inPatch = x >= 5 && x < 8 && y >= 4 && y < 6;
                const std::uint8_t* expected = inPatch ? patch.data() : pixels.data() + y * pitch + x * bpp;
                ASSERT_EQ(0, std::memcmp(back.data() + (y * w + x) * bpp, expected, bpp)) << x << "," << y;
            }
        }
    }
}

TEST(GpuTexture, BadSizesAndRegionsAreRefused) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    struct Case {
        PixelFormat format;
        int w, h;
    };
    // Each case has one thing wrong: the format, a zero width, a negative height, or a width one
    // past the limit.
    const Case bad[] = {{PixelFormat::Invalid, 4, 4}, {PixelFormat::R8Unorm, 0, 4}, {PixelFormat::R8Unorm, 4, -1},
                        {PixelFormat::RGBA8Unorm, kMaxTextureDimension + 1, 1}};
    for (const auto& c : bad) {
        platform::Error error;
        EXPECT_FALSE(dev->newTexture(TextureDescriptor::texture2D(c.format, c.w, c.h), &error));
        EXPECT_EQ(error.code, static_cast<std::int64_t>(GpuErrorCode::InvalidArgument));
    }
    auto texture = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RG8Unorm, 8, 8));
    std::vector<std::uint8_t> bytes(8 * 8 * 2);
    // The texels are 2 bytes, so a row of four needs 8. In the first four cases the pitch fits the
    // region's width, which leaves the region itself as the reason for refusal.
    const struct {
        Region region;
        std::size_t pitch;
    } regions[] = {
        {Region::make2D(0, 0, 9, 1), 18},  // wider than the texture
        {Region::make2D(-1, 0, 2, 2), 4},  // negative origin
        {Region::make2D(7, 7, 2, 1), 4},   // runs off the corner
        {Region::make2D(0, 0, 0, 1), 2},   // empty
        {Region::make2D(0, 0, 4, 1), 7},   // pitch not whole pixels
        {Region::make2D(0, 0, 4, 1), 6},   // pitch shorter than the row
    };
    // The same region and pitch must be refused in both directions, writing and reading.
    for (const auto& r : regions) {
        platform::Error error;
        EXPECT_FALSE(texture->replaceRegion(r.region, bytes.data(), r.pitch, &error));
        EXPECT_EQ(error.code, static_cast<std::int64_t>(GpuErrorCode::InvalidArgument));
        EXPECT_FALSE(texture->getBytes(bytes.data(), r.pitch, r.region));
    }
    EXPECT_FALSE(dev->newBuffer(0));
    EXPECT_FALSE(dev->newBuffer(kMaxBufferLength + 1));
}

}  // namespace

namespace {

using namespace platform::gpu;

// Blits: texture to texture, texture to buffer with a row pitch, buffer back
// to texture, buffer fill; copies that do not fit are dropped.
TEST(GpuBlit, CopiesKeepBytesAndRefuseWhatDoesNotFit) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    const int w = 6, h = 5;
    std::vector<std::uint8_t> pixels(w * h * 2);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 3 + 1);
    auto a = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RG8Unorm, w, h));
    auto b = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RG8Unorm, w, h));
    auto c = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RG8Unorm, w, h));
    ASSERT_TRUE(a->replaceRegion(Region::make2D(0, 0, w, h), pixels.data(), w * 2));
    const std::size_t pitch = 16;  // padded rows in the buffer
    // Eight bytes ahead of the image and five rows of 16 make 88 bytes. A row of pixels fills 12
    // of its 16, leaving 4 of padding.
    auto buffer = dev->newBuffer(8 + pitch * h);

    auto cb = dev->newCommandQueue()->commandBuffer();
    auto blit = cb->blitCommandEncoder();
    // The copies form a chain, a to b to the buffer to c, so c matches the source pixels only if
    // each step ran and in this order.
    blit->copyFromTexture(a, Region::make2D(0, 0, w, h), b, {0, 0});
    // Filled before the image is copied in, so that bytes the copy should leave alone can be told
    // by their 0xee.
    blit->fillBuffer(buffer, 0, buffer->length(), 0xee);
    blit->copyFromTextureToBuffer(b, Region::make2D(0, 0, w, h), buffer, 8, pitch);
    blit->copyFromBufferToTexture(buffer, 8, pitch, c, Region::make2D(0, 0, w, h));
    // Each of these would write outside something: all dropped.
    blit->copyFromTexture(a, Region::make2D(1, 0, w, h), b, {0, 0});
    // From offset 20 the last row would end at 20 + 4 * 16 + 12 = 96, past the 88 bytes of the
    // buffer.
    blit->copyFromTextureToBuffer(b, Region::make2D(0, 0, w, h), buffer, 20, pitch);
    // A pitch of 3 is shorter than the 12-byte row.
    blit->copyFromBufferToTexture(buffer, 8, 3, c, Region::make2D(0, 0, w, h));
    // Starting at 4 with the full length would end at 92. Had it run, its zeros would show in the
    // checks below.
    blit->fillBuffer(buffer, 4, buffer->length(), 0);
    blit->endEncoding();
    gputest::commitAndWait(cb);

    const auto* bytes = static_cast<const std::uint8_t*>(buffer->contents());
    // The bytes ahead of the copy's offset must still hold the fill.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], 0xee);
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(0, std::memcmp(bytes + 8 + pitch * y, pixels.data() + w * 2 * y, w * 2)) << y;
        EXPECT_EQ(bytes[8 + pitch * y + w * 2], 0xee) << "padding of row " << y;
    }
    std::vector<std::uint8_t> back(pixels.size());
    ASSERT_TRUE(c->getBytes(back.data(), w * 2, Region::make2D(0, 0, w, h)));
    EXPECT_EQ(back, pixels);
}

}  // namespace
