#include "platform/PlanarPack.hpp"

#include "platform/PixelFormat.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>

namespace platform {

bool canPackPlanar420(int avPixelFormat, OSType target) {
    const bool nv12 = target == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
                      target == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    const bool p010 = target == kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ||
                      target == kCVPixelFormatType_420YpCbCr10BiPlanarFullRange;
    if (nv12) return avPixelFormat == AV_PIX_FMT_YUV420P || avPixelFormat == AV_PIX_FMT_YUVJ420P;
    if (p010) return avPixelFormat == AV_PIX_FMT_YUV420P10LE;
    return false;
}

void packPlanar420(const AVFrame* frame, PixelBuffer& buffer) {
    const int w = frame->width, h = frame->height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::uint8_t* luma = buffer.baseAddressOfPlane(0);
    std::uint8_t* chroma = buffer.baseAddressOfPlane(1);
    const std::size_t lumaStride = buffer.bytesPerRowOfPlane(0);
    const std::size_t chromaStride = buffer.bytesPerRowOfPlane(1);

    if (frame->format == AV_PIX_FMT_YUV420P10LE) {
        for (int y = 0; y < h; ++y) {
            const auto* s = reinterpret_cast<const std::uint16_t*>(frame->data[0] + y * frame->linesize[0]);
            auto* d = reinterpret_cast<std::uint16_t*>(luma + y * lumaStride);
            for (int x = 0; x < w; ++x) d[x] = static_cast<std::uint16_t>(s[x] << 6);
        }
        for (int y = 0; y < ch; ++y) {
            const auto* u = reinterpret_cast<const std::uint16_t*>(frame->data[1] + y * frame->linesize[1]);
            const auto* v = reinterpret_cast<const std::uint16_t*>(frame->data[2] + y * frame->linesize[2]);
            auto* d = reinterpret_cast<std::uint16_t*>(chroma + y * chromaStride);
            for (int x = 0; x < cw; ++x) {
                d[2 * x] = static_cast<std::uint16_t>(u[x] << 6);
                d[2 * x + 1] = static_cast<std::uint16_t>(v[x] << 6);
            }
        }
        return;
    }
    for (int y = 0; y < h; ++y) std::memcpy(luma + y * lumaStride, frame->data[0] + y * frame->linesize[0], static_cast<std::size_t>(w));
    for (int y = 0; y < ch; ++y) {
        const std::uint8_t* u = frame->data[1] + y * frame->linesize[1];
        const std::uint8_t* v = frame->data[2] + y * frame->linesize[2];
        std::uint8_t* d = chroma + y * chromaStride;
        for (int x = 0; x < cw; ++x) {
            d[2 * x] = u[x];
            d[2 * x + 1] = v[x];
        }
    }
}

}  // namespace platform
