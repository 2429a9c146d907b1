/*
 * Repacks 4:2:0 pictures with three separate planes into the two-plane layout of luma plus
 * interleaved chroma. packPlanar420 does it for an FFmpeg frame into a buffer the caller supplies,
 * and qxCreateBiPlanarCopy does it for a pixel buffer into a new one. Both describe their input as
 * a PlanarSource and leave the sample work to packInto, which needs the memory on both sides to
 * stay mapped while it runs. Sample values are not rescaled between video and full range.
 */
#include "platform/PlanarPack.hpp"

#include "platform/PixelFormat.hpp"
#include "platform/PlanarPixelFormats.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>

namespace platform {
namespace {

// Three source planes of a 4:2:0 picture, w × h luma samples.
struct PlanarSource {
    // Borrowed pointers: the frame or locked buffer behind them must outlive the struct.
    const std::uint8_t* plane[3];
    // Bytes per row, also for 16-bit samples, so rows are stepped on the byte pointer before it is
    // cast.
    std::size_t stride[3];
    int width;
    int height;
    bool sixteenBit;  // 10 significant low bits in 16-bit words
};

// Writes the picture into a locked bi-planar buffer: 16-bit samples move to
// the high bits, 8-bit ones are copied; chroma is interleaved Cb, Cr.
void packInto(const PlanarSource& s, PixelBuffer& buffer) {
    const int w = s.width, h = s.height;
    // Chroma rounds up so an odd last column or row keeps its colour: 5 × 3 luma has 3 × 2 chroma
    // samples.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::uint8_t* luma = buffer.baseAddressOfPlane(0);
    std::uint8_t* chroma = buffer.baseAddressOfPlane(1);
    const std::size_t lumaStride = buffer.bytesPerRowOfPlane(0);
    const std::size_t chromaStride = buffer.bytesPerRowOfPlane(1);

    if (s.sixteenBit) {
        for (int y = 0; y < h; ++y) {
            const auto* src = reinterpret_cast<const std::uint16_t*>(s.plane[0] + y * s.stride[0]);
            auto* d = reinterpret_cast<std::uint16_t*>(luma + y * lumaStride);
            // Ten significant bits end up in bits 15 to 6, where the 10-bit bi-planar formats hold
            // them: 1023 becomes 65472.
            for (int x = 0; x < w; ++x) d[x] = static_cast<std::uint16_t>(src[x] << 6);
        }
        for (int y = 0; y < ch; ++y) {
            const auto* u = reinterpret_cast<const std::uint16_t*>(s.plane[1] + y * s.stride[1]);
            const auto* v = reinterpret_cast<const std::uint16_t*>(s.plane[2] + y * s.stride[2]);
            auto* d = reinterpret_cast<std::uint16_t*>(chroma + y * chromaStride);
            for (int x = 0; x < cw; ++x) {
                d[2 * x] = static_cast<std::uint16_t>(u[x] << 6);
                d[2 * x + 1] = static_cast<std::uint16_t>(v[x] << 6);
            }
        }
        return;
    }
    // Copied row by row because the two strides may differ, and padding after the w samples is
    // left out.
    for (int y = 0; y < h; ++y)
        std::memcpy(luma + y * lumaStride, s.plane[0] + y * s.stride[0], static_cast<std::size_t>(w));
    for (int y = 0; y < ch; ++y) {
        const std::uint8_t* u = s.plane[1] + y * s.stride[1];
        const std::uint8_t* v = s.plane[2] + y * s.stride[2];
        std::uint8_t* d = chroma + y * chromaStride;
        for (int x = 0; x < cw; ++x) {
            d[2 * x] = u[x];
            d[2 * x + 1] = v[x];
        }
    }
}

}  // namespace

// Compares layout and bit depth, not range: either range of a bi-planar target is accepted for the
// same source format, so picking the matching range is up to the caller.
bool canPackPlanar420(int avPixelFormat, OSType target) {
    const bool nv12 = target == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
                      target == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    const bool p010 = target == kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ||
                      target == kCVPixelFormatType_420YpCbCr10BiPlanarFullRange;
    if (nv12) return avPixelFormat == AV_PIX_FMT_YUV420P || avPixelFormat == AV_PIX_FMT_YUVJ420P;
    if (p010) return avPixelFormat == AV_PIX_FMT_YUV420P10LE;
    return false;
}

// Does no checking or locking of its own: the buffer must already be locked, bi-planar, of
// matching depth and large enough for the frame, and the format pair should have passed
// canPackPlanar420.
void packPlanar420(const AVFrame* frame, PixelBuffer& buffer) {
    PlanarSource s{};
    for (int i = 0; i < 3; ++i) {
        s.plane[i] = frame->data[i];
        s.stride[i] = static_cast<std::size_t>(frame->linesize[i]);
    }
    s.width = frame->width;
    s.height = frame->height;
    s.sixteenBit = frame->format == AV_PIX_FMT_YUV420P10LE;
    packInto(s, buffer);
}

// The result may be the source itself, so a caller must not take it for a private copy. It is null
// for a null source, or when the new buffer cannot be created or the source cannot be locked.
PixelBufferRef qxCreateBiPlanarCopy(const PixelBufferRef& source) {
    if (!source) return nullptr;
    const OSType target = biPlanarCounterpart(source->pixelFormatType());
    if (!target || source->planeCount() != 3) return source;
    PixelBufferAttributes attrs;
    attrs.ioSurfaceBacked = true;
    PixelBufferRef copy;
    if (PixelBuffer::create(source->width(), source->height(), target, &attrs, &copy) != kCVReturnSuccess || !copy)
        return nullptr;
    // Locked after the new buffer exists, so a failed creation has no lock to undo.
    if (source->lockBaseAddress(kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return nullptr;
    copy->lockBaseAddress(0);
    PlanarSource s{};
    for (std::size_t i = 0; i < 3; ++i) {
        s.plane[i] = source->baseAddressOfPlane(i);
        s.stride[i] = source->bytesPerRowOfPlane(i);
    }
    s.width = source->width();
    s.height = source->height();
    // Picks the shift by 6 for the two 16-bit planar formats; other sources that get this far are
    // 8-bit and copied as they are.
    s.sixteenBit = source->pixelFormatType() == kPlanar16VideoRange || source->pixelFormatType() == kPlanar16FullRange;
    packInto(s, *copy);
    copy->unlockBaseAddress(0);
    source->unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
    source->propagateAttachments(*copy);
    return copy;
}

}  // namespace platform
