/*
 * Checks the planar 16-bit formats that the platform layer registers and the conversion of
 * three-plane 4:2:0 buffers to two-plane ones. The copy tests write a few samples into a source
 * buffer, pass it to qxCreateBiPlanarCopy and read the same positions back, with both chroma
 * planes now alternating in plane 1. Tests that use the 16-bit formats register them first, and
 * registering again in the same process has to be harmless.
 */
#include "platform/PixelFormat.hpp"
#include "platform/PlanarPixelFormats.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// Here x counts 16-bit words, not pixels: in an interleaved chroma plane, pair n sits at words 2n
// and 2n + 1. Rows are found by the plane's own stride, which may exceed its width.
std::uint16_t word(const PixelBuffer& pb, std::size_t plane, int x, int y) {
    std::uint16_t v;
    std::memcpy(&v, pb.baseAddressOfPlane(plane) + y * pb.bytesPerRowOfPlane(plane) + x * 2, 2);
    return v;
}

void putWord(PixelBuffer& pb, std::size_t plane, int x, int y, std::uint16_t v) {
    std::memcpy(pb.baseAddressOfPlane(plane) + y * pb.bytesPerRowOfPlane(plane) + x * 2, &v, 2);
}

TEST(PlanarPixelFormats, RegistrationFromManyThreadsRegistersOnce) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { qxRegisterPlanarPixelFormats(); });
    for (auto& t : threads) t.join();
    qxRegisterPlanarPixelFormats();
    const auto video = pixelFormatDescription(kPlanar16VideoRange);
    const auto full = pixelFormatDescription(kPlanar16FullRange);
    ASSERT_TRUE(video && full);
    EXPECT_EQ(video->name, "BrimloPlayer 4:2:0 planar 16-bit (video range)");
    EXPECT_EQ(full->componentRange, PixelFormatComponentRange::FullRange);
    ASSERT_EQ(full->planes.size(), 3u);
    EXPECT_EQ(full->planes[1].horizontalSubsampling, 2);
    EXPECT_EQ(full->planes[2].bitsPerBlock, 16);
}

// A 16-bit full-range picture of odd size: every sample moves to the high
// bits, chroma pairs cover the rounded-up half size, attachments follow.
TEST(PlanarPixelFormats, SixteenBitCopyShiftsAndInterleaves) {
    qxRegisterPlanarPixelFormats();
    PixelBufferRef src;
    ASSERT_EQ(PixelBuffer::create(1921, 1081, kPlanar16FullRange, nullptr, &src), kCVReturnSuccess);
    src->lockBaseAddress(0);
    // Source samples use the low ten bits, so the shift by 6 turns the largest, 1023, into 65472.
    // The far corners are written because rounding shows there: 1921 x 1081 luma needs 961 x 541
    // chroma, whose last sample is (960, 540).
    putWord(*src, 0, 0, 0, 1023);
    putWord(*src, 0, 1920, 1080, 512);
    putWord(*src, 1, 960, 540, 1000);
    putWord(*src, 2, 960, 540, 4);
    putWord(*src, 1, 0, 0, 1);
    src->unlockBaseAddress(0);
    src->setAttachment("dev.test.colour", std::string("bt2020"), AttachmentMode::ShouldPropagate);

    const PixelBufferRef copy = qxCreateBiPlanarCopy(src);
    ASSERT_TRUE(copy);
    ASSERT_NE(copy, src);
    EXPECT_EQ(copy->pixelFormatType(), kCVPixelFormatType_420YpCbCr10BiPlanarFullRange);
    EXPECT_EQ(copy->width(), 1921);
    EXPECT_EQ(copy->height(), 1081);
    ASSERT_EQ(copy->planeCount(), 2u);
    EXPECT_EQ(copy->widthOfPlane(1), 961);
    EXPECT_EQ(copy->heightOfPlane(1), 541);
    EXPECT_EQ(word(*copy, 0, 0, 0), 65472);
    EXPECT_EQ(word(*copy, 0, 1920, 1080), 512 << 6);
    EXPECT_EQ(word(*copy, 1, 0, 0), 1 << 6);
    EXPECT_EQ(word(*copy, 1, 2 * 960, 540), 1000 << 6);
    EXPECT_EQ(word(*copy, 1, 2 * 960 + 1, 540), 4 << 6);
    EXPECT_FALSE(src->isLocked());
    EXPECT_FALSE(copy->isLocked());
    EXPECT_TRUE(copy->attachments().get("dev.test.colour").has_value());
}

TEST(PlanarPixelFormats, EightBitCopyKeepsSamples) {
    struct Case {
        OSType planar, biPlanar;
    };
    for (const Case c : {Case{kCVPixelFormatType_420YpCbCr8Planar, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                         Case{kCVPixelFormatType_420YpCbCr8PlanarFullRange,
                              kCVPixelFormatType_420YpCbCr8BiPlanarFullRange}}) {
        PixelBufferRef src;
        ASSERT_EQ(PixelBuffer::create(5, 3, c.planar, nullptr, &src), kCVReturnSuccess);
        src->lockBaseAddress(0);
        // In a 5 x 3 picture, byte 4 ends the first luma row and byte 2 ends the three-sample
        // chroma row, so that last pair lands at bytes 4 and 5 of the copy.
        src->baseAddressOfPlane(0)[4] = 235;
        src->baseAddressOfPlane(1)[2] = 16;
        src->baseAddressOfPlane(2)[2] = 240;
        src->unlockBaseAddress(0);
        const PixelBufferRef copy = qxCreateBiPlanarCopy(src);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->pixelFormatType(), c.biPlanar);
        EXPECT_EQ(copy->baseAddressOfPlane(0)[4], 235);
        EXPECT_EQ(copy->baseAddressOfPlane(1)[4], 16);
        EXPECT_EQ(copy->baseAddressOfPlane(1)[5], 240);
    }
}

TEST(PlanarPixelFormats, OtherBuffersComeBackThemselves) {
    EXPECT_EQ(qxCreateBiPlanarCopy(nullptr), nullptr);
    for (const OSType format : {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_32BGRA}) {
        PixelBufferRef pb;
        ASSERT_EQ(PixelBuffer::create(4, 4, format, nullptr, &pb), kCVReturnSuccess);
        // The count tells a shared buffer from a duplicate: holding the result in same must add
        // exactly one owner.
        const long before = pb.use_count();
        const PixelBufferRef same = qxCreateBiPlanarCopy(pb);
        EXPECT_EQ(same, pb);
        EXPECT_EQ(pb.use_count(), before + 1);
    }
}

}  // namespace
