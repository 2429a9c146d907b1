/*
 * Feeds hand-built planar YUV frames to a FrameConverter and compares the pixel buffers that come
 * out with the source, sample by sample. makeFrame fills three planes with a pattern that depends
 * on column, row and plane; convert() packs such a frame into a luma plane and an interleaved
 * chroma plane, which the tests read back through the plane addresses and row strides. One test
 * covers an 8-bit and a 10-bit format pair. The other sends two frames in turn through one
 * converter, and has to release the first output before the second conversion so that its surface
 * can be reused.
 */
#include "FrameConverter.hpp"
#include "platform/PixelFormat.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cstring>
#include <memory>

namespace {

using namespace platform;

// av_frame_free takes the address of the pointer and nulls it; here that is the by-value
// parameter, so the unique_ptr's own copy is not touched.
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// A three-plane 4:2:0 frame of odd size whose samples all differ.
std::unique_ptr<AVFrame, FrameDeleter> makeFrame(AVPixelFormat format, int w, int h) {
    std::unique_ptr<AVFrame, FrameDeleter> f(av_frame_alloc());
    f->format = format;
    f->width = w;
    f->height = h;
    f->color_range = AVCOL_RANGE_MPEG;
    // Format, width and height have to be set before this call, which sizes the planes from them.
    // Alignment 0 lets FFmpeg choose, so linesize may be larger than the row of samples.
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    const bool ten = format == AV_PIX_FMT_YUV420P10LE;
    for (int p = 0; p < 3; ++p) {
        // Chroma sizes round up, so a 33x17 picture has 17x9 chroma planes and its last column and
        // row keep their colour.
        const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
        for (int y = 0; y < ph; ++y) {
            for (int x = 0; x < pw; ++x) {
                // The plane term tells Cb from Cr: at x = 0, y = 0 the planes hold 0, 101 and 202.
                // At 33x17 the largest sum is 32 * 7 + 16 * 13 = 432, which wraps to 176 in 8 bits
                // and stays as it is in 10 bits.
                const int v = (x * 7 + y * 13 + p * 101) % (ten ? 1024 : 256);
                // linesize counts bytes, so the row offset is added before the cast to 16-bit
                // samples.
                if (ten) reinterpret_cast<std::uint16_t*>(f->data[p] + y * f->linesize[p])[x] = static_cast<std::uint16_t>(v);
                else f->data[p][y * f->linesize[p] + x] = static_cast<std::uint8_t>(v);
            }
        }
    }
    return f;
}

struct PackCase {
    AVPixelFormat source;
    OSType target;
};

// The planar-to-bi-planar path moves every sample: luma as is (10-bit shifted
// into the high bits), chroma interleaved Cb, Cr.
TEST(FrameConverter, PlanarFramesPackIntoBiPlanarBuffersSampleForSample) {
    const PackCase cases[] = {
        {AV_PIX_FMT_YUV420P, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
        {AV_PIX_FMT_YUV420P10LE, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange},
    };
    for (const auto& c : cases) {
        const int w = 33, h = 17;
        auto frame = makeFrame(c.source, w, h);
        FrameConverter converter({c.target}, 0, 0);
        // Not wrappable (three planes), so it is copied.
        PixelBufferRef out;
        ASSERT_EQ(converter.convert(frame.get(), &out), kCVReturnSuccess);
        // Checked before any sample is read, because the sample reader below takes its width from
        // the source format and would misread a buffer of another depth.
        ASSERT_EQ(out->pixelFormatType(), c.target);
        ASSERT_EQ(out->lockBaseAddress(kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
        const bool ten = c.source == AV_PIX_FMT_YUV420P10LE;
        auto sample = [&](const std::uint8_t* row, int x) -> int {
            return ten ? reinterpret_cast<const std::uint16_t*>(row)[x] : row[x];
        };
        // Ten bits sit at the top of a 16-bit word, so 432 is expected as 432 << 6 = 27648.
        const int shift = ten ? 6 : 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                ASSERT_EQ(sample(out->baseAddressOfPlane(0) + y * out->bytesPerRowOfPlane(0), x),
                          sample(frame->data[0] + y * frame->linesize[0], x) << shift)
                    << fourCCString(c.target) << " luma " << x << "," << y;
            }
        }
        for (int y = 0; y < (h + 1) / 2; ++y) {
            const std::uint8_t* row = out->baseAddressOfPlane(1) + y * out->bytesPerRowOfPlane(1);
            for (int x = 0; x < (w + 1) / 2; ++x) {
                // One chroma row holds 17 Cb, Cr pairs, 34 samples in all: source column x lands
                // at 2x from plane 1 and at 2x + 1 from plane 2.
                ASSERT_EQ(sample(row, 2 * x), sample(frame->data[1] + y * frame->linesize[1], x) << shift);
                ASSERT_EQ(sample(row, 2 * x + 1), sample(frame->data[2] + y * frame->linesize[2], x) << shift);
            }
        }
        out->unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
    }
}

// Every byte of each plane's rows past its last pixel.
void expectPaddingZero(const PixelBuffer& b, const char* what) {
    const auto& surface = b.ioSurface();
    // A buffer that reports no planes would pass unchecked, so this helper suits planar formats.
    for (std::size_t p = 0; p < b.planeCount(); ++p) {
        // Bytes that carry picture: width in elements times element size. A 33-pixel 8-bit luma
        // row uses 33 bytes, and a 10-bit chroma row uses 17 pairs of 4 bytes, 68.
        const std::size_t used = static_cast<std::size_t>(b.widthOfPlane(p)) *
                                 static_cast<std::size_t>(surface->bytesPerElementOfPlane(p));
        // A fatal assertion below returns from this helper, not from the test that called it.
        for (int y = 0; y < b.heightOfPlane(p); ++y) {
            const std::uint8_t* row = b.baseAddressOfPlane(p) + static_cast<std::size_t>(y) * b.bytesPerRowOfPlane(p);
            for (std::size_t x = used; x < b.bytesPerRowOfPlane(p); ++x)
                ASSERT_EQ(row[x], 0) << what << " plane " << p << " row " << y << " byte " << x;
        }
    }
}

// Pool surfaces are made without zeroing their pictures and recycled as they
// are: a converted picture must still be wholly the new frame's, and the row
// padding, which no frame writes, zero, never what memory held before.
TEST(FrameConverter, RecycledSurfacesShowOnlyTheNewFrame) {
    const int w = 33, h = 17;
    for (AVPixelFormat source : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE}) {
        const bool ten = source == AV_PIX_FMT_YUV420P10LE;
        const OSType target = ten ? kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange
                                  : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        FrameConverter converter({target}, 0, 0);
        auto first = makeFrame(source, w, h);
        auto second = makeFrame(source, w, h);
        for (int p = 0; p < 3; ++p)  // a different picture: every sample moved by one
            for (int y = 0; y < (p ? (h + 1) / 2 : h); ++y)
                for (int x = 0; x < (p ? (w + 1) / 2 : w); ++x) {
                    // An 8-bit 255, found at x = 29, y = 4 of luma, wraps to 0 and still differs
                    // from the first frame. The 10-bit samples stay far below 1024, so the later
                    // shift by 6 loses nothing.
                    if (ten) ++reinterpret_cast<std::uint16_t*>(second->data[p] + y * second->linesize[p])[x];
                    else ++second->data[p][y * second->linesize[p] + x];
                }
        PixelBufferRef out;
        ASSERT_EQ(converter.convert(first.get(), &out), kCVReturnSuccess);
        expectPaddingZero(*out, "new surface");
        // A bare pointer kept for comparing identity; it owns nothing.
        const IOSurface* surface = out->ioSurface().get();
        // While this buffer lives it holds a use of its surface, which would force the second
        // conversion onto another one.
        out.reset();
        ASSERT_EQ(converter.convert(second.get(), &out), kCVReturnSuccess);
        ASSERT_EQ(out->ioSurface().get(), surface) << "the surface was not recycled";
        expectPaddingZero(*out, "recycled surface");
        const int shift = ten ? 6 : 0;
        auto sample = [&](const std::uint8_t* row, int x) -> int {
            return ten ? reinterpret_cast<const std::uint16_t*>(row)[x] : row[x];
        };
        // Compared with the second frame: a sample left over from the first would be off by one.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(sample(out->baseAddressOfPlane(0) + y * out->bytesPerRowOfPlane(0), x),
                          sample(second->data[0] + y * second->linesize[0], x) << shift)
                    << "luma " << x << "," << y;
        for (int y = 0; y < (h + 1) / 2; ++y) {
            const std::uint8_t* row = out->baseAddressOfPlane(1) + y * out->bytesPerRowOfPlane(1);
            for (int x = 0; x < (w + 1) / 2; ++x) {
                ASSERT_EQ(sample(row, 2 * x), sample(second->data[1] + y * second->linesize[1], x) << shift);
                ASSERT_EQ(sample(row, 2 * x + 1), sample(second->data[2] + y * second->linesize[2], x) << shift);
            }
        }
    }
}

}  // namespace
