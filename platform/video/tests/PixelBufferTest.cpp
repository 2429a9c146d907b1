/*
 * Pins down how pixel buffers lay out planes, own memory, count uses of their surface and carry
 * attachments, and how fields are blended in place. Buffers are made in three ways: from a size
 * and format, on an existing surface, or around a decoded AVFrame, and the same use-count rule is
 * checked for each. Two kinds of counting are kept apart: shared_ptr references keep an object
 * alive, while surface uses say whether its content is still needed. The 16-bit planar formats are
 * custom ones and must be registered before a test creates or looks up a buffer format of that
 * kind.
 */
#include "platform/PixelBuffer.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/PlanarPixelFormats.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cstring>

using namespace platform;

namespace {

// Called by each test that needs these formats, because tests can be filtered or reordered. It
// therefore runs many times in one process and has to tolerate repetition.
void registerPlanar16() { qxRegisterPlanarPixelFormats(); }

// Expected geometry of one format. Zero planes means a packed format, for which the chroma sizes
// are not looked at and the last field is the size of a whole pixel.
struct Layout {
    OSType format;
    int width, height;
    std::size_t planes;
    int chromaWidth, chromaHeight;
    int lumaBytesPerElement;
};

// Holds no state; it exists to pass a Layout to the parameterised test.
class PixelBufferLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(PixelBufferLayout, PlanesFollowTheFormat) {
    registerPlanar16();
    const Layout& l = GetParam();
    PixelBufferRef pb;
    ASSERT_EQ(PixelBuffer::create(l.width, l.height, l.format, nullptr, &pb), kCVReturnSuccess);
    EXPECT_EQ(pb->width(), l.width);
    EXPECT_EQ(pb->height(), l.height);
    EXPECT_EQ(pb->pixelFormatType(), l.format);
    EXPECT_EQ(pb->planeCount(), l.planes);
    EXPECT_EQ(pb->isPlanar(), l.planes > 0);
    if (l.planes > 1) {
        EXPECT_EQ(pb->widthOfPlane(1), l.chromaWidth);
        EXPECT_EQ(pb->heightOfPlane(1), l.chromaHeight);
    }
    // A packed buffer reports zero planes but still answers for plane 0, so the loop runs at least
    // once.
    const std::size_t planes = l.planes ? l.planes : 1;
    for (std::size_t i = 0; i < planes; ++i) {
        ASSERT_NE(pb->baseAddressOfPlane(i), nullptr);
        // Rows are padded to a multiple of 64 bytes: an 8-bit row of 1921 pixels takes at least
        // 1984.
        EXPECT_EQ(pb->bytesPerRowOfPlane(i) % 64, 0u);
    }
    EXPECT_GE(pb->bytesPerRowOfPlane(0), static_cast<std::size_t>(l.width * l.lumaBytesPerElement));
    EXPECT_GT(pb->dataSize(), 0u);
    // Planes never overlap.
    for (std::size_t i = 1; i < planes; ++i)
        EXPECT_GE(pb->baseAddressOfPlane(i),
                  pb->baseAddressOfPlane(i - 1) + pb->bytesPerRowOfPlane(i - 1) * static_cast<std::size_t>(pb->heightOfPlane(i - 1)));
}

// Odd sizes show that chroma rounds up: 1921x1081 gives 961x541, and even a 1x1 picture keeps a
// 1x1 chroma plane. The half-float format takes 8 bytes a pixel, four 16-bit components.
INSTANTIATE_TEST_SUITE_P(
    Formats, PixelBufferLayout,
    ::testing::Values(Layout{kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1921, 1081, 2, 961, 541, 1},
                      Layout{kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 320, 240, 2, 160, 120, 1},
                      Layout{kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 1921, 1081, 2, 961, 541, 2},
                      Layout{kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, 2, 2, 2, 1, 1, 2},
                      Layout{kCVPixelFormatType_420YpCbCr8Planar, 33, 17, 3, 17, 9, 1},
                      Layout{kPlanar16FullRange, 1921, 1081, 3, 961, 541, 2},
                      Layout{kPlanar16VideoRange, 1, 1, 3, 1, 1, 2},
                      Layout{kCVPixelFormatType_32BGRA, 100, 10, 0, 0, 0, 4},
                      Layout{kCVPixelFormatType_64RGBAHalf, 7, 3, 0, 0, 0, 8}));

struct BadCreate {
    int width, height;
    OSType format;
    CVReturn want;
};

TEST(PixelBuffer, ImpossibleRequestsReturnErrors) {
    // 100000x10 at 4 bytes a pixel is just 4 MB, so that row tests a limit on the side length.
    // 16384 * 16384 * 8 is 2147483648, one more than a signed 32-bit integer can hold. A zero
    // format code is treated as unknown, not as a default.
    for (const BadCreate& c : {BadCreate{0, 10, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
                               BadCreate{10, 0, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
                               BadCreate{-5, 10, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
                               BadCreate{100000, 10, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
                               BadCreate{16384, 16384, kCVPixelFormatType_64RGBAHalf, kCVReturnInvalidSize},  // 2 GiB
                               BadCreate{10, 10, fourCC("nope"), kCVReturnInvalidPixelFormat},
                               BadCreate{10, 10, 0, kCVReturnInvalidPixelFormat}}) {
        PixelBufferRef pb;
        EXPECT_EQ(PixelBuffer::create(c.width, c.height, c.format, nullptr, &pb), c.want)
            << c.width << "x" << c.height << " " << fourCCString(c.format);
        EXPECT_EQ(pb, nullptr);
    }
    // With nowhere to put the result the call reports an argument error instead of writing through
    // null.
    EXPECT_EQ(PixelBuffer::create(10, 10, kCVPixelFormatType_32BGRA, nullptr, nullptr), kCVReturnInvalidArgument);
}

TEST(PixelBuffer, RetainCountIsExactAndAttachedBuffersStayAlive) {
    PixelBufferRef base, enhancement;
    ASSERT_EQ(PixelBuffer::create(16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &base), 0);
    ASSERT_EQ(PixelBuffer::create(8, 8, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &enhancement), 0);
    // Exactly one owner: creation leaves no further strong reference behind that would delay the
    // release.
    EXPECT_EQ(base.use_count(), 1);
    PixelBufferRef retained = base;  // retain
    EXPECT_EQ(base.use_count(), 2);
    retained.reset();  // release
    EXPECT_EQ(base.use_count(), 1);

    // A weak pointer observes the buffer without keeping it alive, so it can show when the last
    // owner goes.
    std::weak_ptr<PixelBuffer> watch = enhancement;
    base->setAttachment("enh", enhancement, AttachmentMode::ShouldNotPropagate);
    // From here the attachment is the sole owner; removing it must destroy the buffer.
    enhancement.reset();
    EXPECT_FALSE(watch.expired());
    base->attachments().removeAll();
    EXPECT_TRUE(watch.expired());
}

TEST(PixelBuffer, LockBracketsAndSurfaceSeed) {
    PixelBufferRef pb;
    ASSERT_EQ(PixelBuffer::create(4, 4, kCVPixelFormatType_32BGRA, nullptr, &pb), 0);
    EXPECT_EQ(pb->unlockBaseAddress(0), kCVReturnInvalidArgument);  // never locked
    // The seed stands for the version of the content. A read-only bracket leaves it alone and a
    // writable one raises it by exactly one, so the unlock has to be given the same flags as the
    // lock.
    const auto seed = pb->ioSurface()->seed();
    ASSERT_EQ(pb->lockBaseAddress(kCVPixelBufferLock_ReadOnly), 0);
    EXPECT_TRUE(pb->isLocked());
    EXPECT_EQ(pb->unlockBaseAddress(kCVPixelBufferLock_ReadOnly), 0);
    EXPECT_EQ(pb->ioSurface()->seed(), seed);  // reading does not change the content
    ASSERT_EQ(pb->lockBaseAddress(0), 0);
    pb->baseAddress()[0] = 7;
    EXPECT_EQ(pb->unlockBaseAddress(0), 0);
    EXPECT_EQ(pb->ioSurface()->seed(), seed + 1);
    EXPECT_FALSE(pb->isLocked());
    // The surface reports an unmatched unlock with its own code, not the one the pixel buffer
    // returns above.
    EXPECT_EQ(pb->ioSurface()->unlock(0), kIOReturnNotLocked);
}

// Every buffer holds one use of its surface for as long as it lives, however
// it was made; a second buffer on the same surface holds a second use.
TEST(PixelBuffer, EachBufferHoldsOneUseOfItsSurface) {
    PixelBufferRef made;
    ASSERT_EQ(PixelBuffer::create(16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &made), 0);
    // This shared_ptr keeps the surface object alive but is not a use, so the count stays at one.
    // It also lets the count be read after the last buffer has gone.
    std::shared_ptr<IOSurface> surface = made->ioSurface();
    EXPECT_EQ(surface->useCount(), 1);
    PixelBufferRef retained = made;  // a retain is not a use
    EXPECT_EQ(surface->useCount(), 1);
    retained.reset();

    PixelBufferRef onSurface;
    ASSERT_EQ(PixelBuffer::createWithIOSurface(surface, nullptr, &onSurface), 0);
    EXPECT_EQ(surface->useCount(), 2);
    // The first buffer takes its use with it, whichever buffer created the surface; the second one
    // keeps it in use.
    made.reset();
    EXPECT_EQ(surface->useCount(), 1);
    EXPECT_TRUE(surface->isInUse());
    onSurface.reset();
    EXPECT_EQ(surface->useCount(), 0);

    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = 8;
    f->height = 8;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    PixelBufferRef wrapped;
    ASSERT_EQ(PixelBuffer::wrapAVFrame(f, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, &wrapped), 0);
    // The wrapping buffer holds its own reference to the frame's memory, so the caller's frame can
    // go at once.
    av_frame_free(&f);
    // Reassigning drops the earlier surface, whose count has already been seen to reach zero.
    surface = wrapped->ioSurface();
    EXPECT_EQ(surface->useCount(), 1);
    wrapped.reset();
    EXPECT_EQ(surface->useCount(), 0);
}

TEST(PixelBuffer, SurfaceUseCountNeverGoesNegative) {
    PixelBufferRef pb;
    ASSERT_EQ(PixelBuffer::create(4, 4, kCVPixelFormatType_32BGRA, nullptr, &pb), 0);
    auto s = pb->ioSurface();
    pb.reset();  // the buffer's own use goes with it
    // One decrement too many is ignored at zero. Were the count to drop to -1, a later use would
    // bring it back to just zero and a surface being read would look free.
    s->decrementUseCount();
    EXPECT_EQ(s->useCount(), 0);
    s->incrementUseCount();
    s->incrementUseCount();
    EXPECT_TRUE(s->isInUse());
    s->decrementUseCount();
    s->decrementUseCount();
    EXPECT_FALSE(s->isInUse());
}

TEST(PixelFormatRegistry, CustomFormatsRegisterOnceByName) {
    registerPlanar16();
    auto d = pixelFormatDescription(kPlanar16VideoRange);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "BrimloPlayer 4:2:0 planar 16-bit (video range)");
    EXPECT_EQ(d->planes.size(), 3u);
    EXPECT_EQ(d->componentRange, PixelFormatComponentRange::VideoRange);
    // Same constant, different name: the second registration is refused and the lookup below still
    // returns the first description.
    PixelFormatDescription again = *d;
    again.name = "other";
    EXPECT_EQ(registerPixelFormatDescription(again), kCVReturnInvalidPixelFormat);
    EXPECT_EQ(pixelFormatDescription(kPlanar16VideoRange)->name, "BrimloPlayer 4:2:0 planar 16-bit (video range)");
    PixelFormatDescription bad;
    bad.name = "bad";
    // Name and code are filled in, so the 12-bit element is what remains to be refused.
    bad.constant = fourCC("bad1");
    bad.planes = {{1, 1, 12, 1, 1}};  // not whole bytes
    EXPECT_EQ(registerPixelFormatDescription(bad), kCVReturnInvalidArgument);
    // The second argument selects full range. Planar 10-bit frames map to the 16-bit planar
    // format, as there are three planes in both.
    EXPECT_EQ(PixelBuffer::formatForAVPixelFormat(AV_PIX_FMT_YUV420P10LE, true), kPlanar16FullRange);
}

TEST(PixelBuffer, WrapsADecodedFrameWithoutCopying) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = 64;
    f->height = 32;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    // Fills whole rows, padding included, with a value that can be recognised after the frame is
    // freed.
    std::memset(f->data[0], 0x42, static_cast<size_t>(f->linesize[0]) * 32);
    std::uint8_t* luma = f->data[0];

    PixelBufferRef pb;
    // NV12 has two planes, so a three-plane target cannot describe its memory. The refused call
    // leaves the frame usable for the next attempt.
    EXPECT_EQ(PixelBuffer::wrapAVFrame(f, kCVPixelFormatType_420YpCbCr8Planar, &pb), kCVReturnInvalidPixelFormat);
    ASSERT_EQ(PixelBuffer::wrapAVFrame(f, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, &pb), kCVReturnSuccess);
    // The same address and stride as the frame's prove that the samples were not copied.
    EXPECT_EQ(pb->baseAddressOfPlane(0), luma);
    EXPECT_EQ(pb->bytesPerRowOfPlane(0), static_cast<std::size_t>(f->linesize[0]));
    EXPECT_EQ(pb->planeCount(), 2u);
    av_frame_free(&f);  // the buffer keeps the memory
    EXPECT_EQ(pb->baseAddressOfPlane(0)[100], 0x42);

    // Without reference-counted buffers there is nothing the wrapper could hold on to, so the
    // frame is refused. The output, which held the earlier buffer, is cleared.
    AVFrame* bare = av_frame_alloc();  // no buffers
    bare->format = AV_PIX_FMT_NV12;
    bare->width = 4;
    bare->height = 4;
    EXPECT_EQ(PixelBuffer::wrapAVFrame(bare, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, &pb), kCVReturnInvalidArgument);
    EXPECT_EQ(pb, nullptr);
    av_frame_free(&bare);
}

TEST(Attachments, OnlyPropagatingOnesTravel) {
    PixelBufferRef src, dst;
    ASSERT_EQ(PixelBuffer::create(4, 4, kCVPixelFormatType_32BGRA, nullptr, &src), 0);
    ASSERT_EQ(PixelBuffer::create(4, 4, kCVPixelFormatType_32BGRA, nullptr, &dst), 0);
    src->setAttachment(kCVImageBufferTransferFunctionKey, std::string(kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ),
                       AttachmentMode::ShouldPropagate);
    src->setAttachment(kCVImageBufferGammaLevelKey, 2.2, AttachmentMode::ShouldPropagate);
    src->setAttachment("dev.meta", makeAttachmentBytes({1, 2, 3}), AttachmentMode::ShouldNotPropagate);
    src->setAttachment("flag", true, AttachmentMode::ShouldNotPropagate);
    // Two cases for the merge: a key the source lacks, which must survive, and a key both have,
    // whose value and mode must both be replaced.
    dst->setAttachment(kCVImageBufferFieldCountKey, std::int64_t{2}, AttachmentMode::ShouldPropagate);
    dst->setAttachment(kCVImageBufferGammaLevelKey, 1.0, AttachmentMode::ShouldNotPropagate);

    src->propagateAttachments(*dst);
    EXPECT_EQ(attachmentString(dst->attachments(), kCVImageBufferTransferFunctionKey), "SMPTE_ST_2084_PQ");
    // The source's 2.2 replaces the 1.0 set on the target.
    EXPECT_EQ(attachmentNumber(dst->attachments(), kCVImageBufferGammaLevelKey), 2.2);
    EXPECT_EQ(attachmentInteger(dst->attachments(), kCVImageBufferFieldCountKey), 2);  // its own key stays
    EXPECT_EQ(attachmentBytes(dst->attachments(), "dev.meta"), nullptr);
    EXPECT_FALSE(attachmentBool(dst->attachments(), "flag"));

    AttachmentMode mode{};
    ASSERT_TRUE(dst->attachments().get(kCVImageBufferGammaLevelKey, &mode));
    // The mode travels with the value: the target had marked this key as not propagating.
    EXPECT_EQ(mode, AttachmentMode::ShouldPropagate);
    // Propagating copies and does not move: the source still has two attachments of each mode.
    EXPECT_EQ(src->attachments().copy(AttachmentMode::ShouldNotPropagate).size(), 2u);
    EXPECT_EQ(src->attachments().copy(AttachmentMode::ShouldPropagate).size(), 2u);

    // Typed readers refuse other types.
    EXPECT_FALSE(attachmentString(src->attachments(), kCVImageBufferGammaLevelKey));
    EXPECT_FALSE(attachmentInteger(src->attachments(), "missing"));
    EXPECT_EQ(*attachmentBytes(src->attachments(), "dev.meta"), (std::vector<std::uint8_t>{1, 2, 3}));
}

// The arguments are FFmpeg's numeric colour values and the results are tag strings, compared as
// text. Values with no matching tag give null, here 2 for primaries and transfer and 0 for the
// matrix, so a caller must check before attaching the result.
TEST(Attachments, ColourTagsForFFmpegValues) {
    EXPECT_STREQ(colorPrimariesTagForFFmpeg(9), kCVImageBufferColorPrimaries_ITU_R_2020);
    EXPECT_STREQ(colorPrimariesTagForFFmpeg(7), kCVImageBufferColorPrimaries_SMPTE_C);
    EXPECT_EQ(colorPrimariesTagForFFmpeg(2), nullptr);
    EXPECT_STREQ(transferFunctionTagForFFmpeg(16), kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ);
    EXPECT_STREQ(transferFunctionTagForFFmpeg(15), kCVImageBufferTransferFunction_ITU_R_2020);
    EXPECT_EQ(transferFunctionTagForFFmpeg(2), nullptr);
    EXPECT_STREQ(yCbCrMatrixTagForFFmpeg(10), kCVImageBufferYCbCrMatrix_ITU_R_2020);
    EXPECT_EQ(yCbCrMatrixTagForFFmpeg(0), nullptr);
}

}  // namespace

#include "Deinterlace.hpp"

namespace {

// Runs the in-place vertical filter over luma whose even and odd rows hold two different
// constants. After blending, the interior rows must all agree, which would fail if a row were
// computed from a neighbour already overwritten: row 2 would then give (120 + 2 * 40 + 200) / 4 =
// 100 instead of 120.
TEST(Deinterlace, VerticalFilterBlendsTheFields) {
    for (OSType format : {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange}) {
        PixelBufferRef pb;
        ASSERT_EQ(PixelBuffer::create(8, 8, format, nullptr, &pb), 0);
        const bool wide = format == kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
        // Luma rows alternate between the two fields' values.
        for (int y = 0; y < 8; ++y) {
            std::uint8_t* row = pb->baseAddressOfPlane(0) + static_cast<std::size_t>(y) * pb->bytesPerRowOfPlane(0);
            for (int x = 0; x < 8; ++x) {
                // Both wide values are multiples of 64, as 10-bit samples kept in the high bits
                // are: 8000 is 125 << 6 and 40000 is 625 << 6.
                if (wide) reinterpret_cast<std::uint16_t*>(row)[x] = y % 2 ? 40000 : 8000;
                else row[x] = y % 2 ? 200 : 40;
            }
        }
        ASSERT_TRUE(deinterlaceVerticalFilter(*pb));
        // Reads one column as a sample of its row, since the rows are uniform.
        auto at = [&](int y) -> unsigned {
            const std::uint8_t* row = pb->baseAddressOfPlane(0) + static_cast<std::size_t>(y) * pb->bytesPerRowOfPlane(0);
            return wide ? reinterpret_cast<const std::uint16_t*>(row)[3] : row[3];
        };
        // The first and last rows lack a neighbour on one side and keep their values.
        EXPECT_EQ(at(0), wide ? 8000u : 40u);  // edges stay
        // Interior rows: (a + 2b + a) / 4, the same for both fields.
        for (int y = 1; y < 7; ++y) EXPECT_EQ(at(y), wide ? 24000u : 120u) << y;
        // An odd row gives (40 + 2 * 200 + 40) / 4 = 120 and an even one (200 + 2 * 40 + 200) / 4
        // = 120. In the wide format the sum for an even row reaches 96000, more than 16 bits hold,
        // so it needs a wider type before the division.
        EXPECT_EQ(at(7), wide ? 40000u : 200u);
    }
    // Half-float pixels are not a format the filter handles, and it says so by returning false.
    PixelBufferRef half;
    ASSERT_EQ(PixelBuffer::create(4, 4, kCVPixelFormatType_64RGBAHalf, nullptr, &half), 0);
    EXPECT_FALSE(deinterlaceVerticalFilter(*half));
}

}  // namespace
