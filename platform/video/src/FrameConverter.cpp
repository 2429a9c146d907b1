/*
 * Gives a decoded libav frame the pixel format and size the caller asked for, trying routes that
 * need no scaler first. convert picks the format through targetFormat, then tries to wrap the
 * frame's own memory, then a plain 4:2:0 repack, and last a swscale pass in scale. Both copying
 * routes take their buffer from pool_, so convert must set the pool up before it calls scale.
 * attachFrameColorimetry tags the result on each route, and field blending follows it. pool_ and
 * sws_ outlive a call, so a steady stream reuses them.
 */
#include "FrameConverter.hpp"

#include "Deinterlace.hpp"
#include "platform/PlanarPack.hpp"
#include "platform/PixelFormat.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace platform {
namespace {

// Formats not listed here count as 8-bit when targetFormat matches depth.
bool isHighDepth(OSType f) {
    return f == kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange || f == kCVPixelFormatType_420YpCbCr10BiPlanarFullRange ||
           f == kPlanar16VideoRange || f == kPlanar16FullRange || f == kCVPixelFormatType_64RGBAHalf;
}

// A format without a description counts as video range.
bool isFullRangeFormat(OSType f) {
    auto d = pixelFormatDescription(f);
    return d && d->componentRange == PixelFormatComponentRange::FullRange;
}

// The YUVJ formats mean full range by themselves, so they count even when color_range is
// unspecified.
bool frameIsFullRange(const AVFrame* f) {
    return f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
           f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P;
}

}  // namespace

FrameConverter::FrameConverter(std::vector<OSType> formats, int width, int height)
    : formats_(std::move(formats)), width_(width), height_(height) {}

FrameConverter::~FrameConverter() { sws_freeContext(sws_); }

OSType FrameConverter::targetFormat(int avPixelFormat, bool fullRange) const {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(avPixelFormat));
    // An unknown libav format has no descriptor and is treated as 8-bit.
    const bool high = d && d->comp[0].depth > 8;
    if (formats_.empty()) {
        if (high) return fullRange ? kCVPixelFormatType_420YpCbCr10BiPlanarFullRange : kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
        return fullRange ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    }
    // The frame's own layout first, then depth and range, then depth, then
    // the caller's first choice.
    const OSType native = PixelBuffer::formatForAVPixelFormat(avPixelFormat, fullRange);
    for (OSType f : formats_)
        if (f == native) return f;
    for (OSType f : formats_) {
        auto fd = pixelFormatDescription(f);
        // The range test applies to YCbCr formats only; an RGB format of the right depth matches
        // either range.
        if (fd && isHighDepth(f) == high && (!fd->containsYCbCr || isFullRangeFormat(f) == fullRange)) return f;
    }
    for (OSType f : formats_)
        if (isHighDepth(f) == high) return f;
    return formats_.front();
}

CVReturn FrameConverter::convert(const AVFrame* frame, PixelBufferRef* out, bool deinterlace) {
    out->reset();
    if (!frame || frame->width < 1 || frame->height < 1) return kCVReturnInvalidArgument;
    const bool full = frameIsFullRange(frame);
    const OSType target = targetFormat(frame->format, full);
    // Each side falls back on its own: width_ 1280 with height_ 0 turns a 1920x1080 frame into
    // 1280x1080.
    const int w = width_ > 0 ? width_ : frame->width;
    const int h = height_ > 0 ? height_ : frame->height;
    CVReturn st;
    const bool blendFields = deinterlace && (frame->flags & AV_FRAME_FLAG_INTERLACED);
    // Wrapping needs an exact match in size and layout, and buf[0], because a frame without it is
    // not reference counted and nothing could keep its memory alive. A failed wrap is not an
    // error: control falls through to the copying routes.
    if (!blendFields && w == frame->width && h == frame->height && PixelBuffer::avPixelFormatForFormat(target) == frame->format &&
        frame->buf[0]) {
        st = PixelBuffer::wrapAVFrame(frame, target, out);
        if (st == kCVReturnSuccess) {
            attachFrameColorimetry(frame, **out);
            return st;
        }
    }
    const int dstFormat = PixelBuffer::avPixelFormatForFormat(target);
    if (dstFormat < 0) return kCVReturnInvalidPixelFormat;
    // The pool serves one format and size. With no fixed output size, a stream going from
    // 1920x1080 to 1280x720 gets a new pool at the first smaller frame.
    if (!pool_ || pool_->pixelFormat() != target || pool_->width() != w || pool_->height() != h) {
        PixelBufferAttributes attrs;
        attrs.pixelFormats = {target};
        attrs.width = w;
        attrs.height = h;
        attrs.ioSurfaceBacked = true;
        PixelBufferPoolAttributes poolAttrs;
        poolAttrs.minimumBufferCount = 4;
        pool_.reset();
        st = PixelBufferPool::create(poolAttrs, attrs, &pool_);
        if (st != kCVReturnSuccess) return st;
    }
    PixelBufferRef pb;
    // Repacking only rearranges samples, so size and range must already agree; a full-range frame
    // going to a video-range target takes the swscale route instead.
    if (w == frame->width && h == frame->height && isFullRangeFormat(target) == full &&
        canPackPlanar420(frame->format, target)) {
        st = pool_->createPixelBuffer(&pb);
        if (st != kCVReturnSuccess) return st;
        pb->lockBaseAddress(0);
        packPlanar420(frame, *pb);
        pb->unlockBaseAddress(0);
    } else {
        st = scale(frame, target, dstFormat, full, w, h, &pb);
        if (st != kCVReturnSuccess) return st;
    }
    // Tags go on before the filter runs: an interlaced frame is first marked with two fields, and
    // only a successful blend rewrites that to one. If the filter returns false, the buffer keeps
    // its interlaced tags.
    attachFrameColorimetry(frame, *pb);
    if (blendFields && deinterlaceVerticalFilter(*pb)) {
        // The picture is progressive now.
        pb->setAttachment(kCVImageBufferFieldCountKey, std::int64_t{1}, AttachmentMode::ShouldPropagate);
        pb->attachments().remove(kCVImageBufferFieldDetailKey);
    }
    *out = std::move(pb);
    return kCVReturnSuccess;
}

// Expects pool_ to match target, w and h already. out is written only on success.
CVReturn FrameConverter::scale(const AVFrame* frame, OSType target, int dstFormat, bool full, int w, int h,
                               PixelBufferRef* out) {
    // Returns the same context while sizes and formats are unchanged, else frees it and makes
    // another, so the result must replace sws_ even when it is null.
    sws_ = sws_getCachedContext(sws_, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), w, h,
                                static_cast<AVPixelFormat>(dstFormat), SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws_) return kCVReturnError;
    const int* coeffs = sws_getCoefficients(frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709
                                            : frame->colorspace == AVCOL_SPC_BT2020_NCL || frame->colorspace == AVCOL_SPC_BT2020_CL
                                                ? SWS_CS_BT2020
                                                : SWS_CS_DEFAULT);
    // Set on each call, since a reused context may have served a frame with another matrix or
    // range. The same coefficients on both sides leave the matrix alone; only the range changes,
    // for instance 8-bit luma 0-255 to 16-235. 1 << 16 is 1.0 in 16.16 fixed point, so contrast
    // and saturation stay neutral.
    sws_setColorspaceDetails(sws_, coeffs, full ? 1 : 0, coeffs, isFullRangeFormat(target) ? 1 : 0, 0, 1 << 16,
                             1 << 16);
    PixelBufferRef pb;
    CVReturn st = pool_->createPixelBuffer(&pb);
    if (st != kCVReturnSuccess) return st;
    pb->lockBaseAddress(0);
    std::uint8_t* dst[4] = {};
    int dstStride[4] = {};
    const std::size_t planes = pb->isPlanar() ? pb->planeCount() : 1;
    for (std::size_t i = 0; i < planes && i < 4; ++i) {
        dst[i] = pb->baseAddressOfPlane(i);
        dstStride[i] = static_cast<int>(pb->bytesPerRowOfPlane(i));
    }
    const int rows = sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    pb->unlockBaseAddress(0);
    // Tested after the unlock, so a failed conversion does not leave the buffer locked.
    if (rows <= 0) return kCVReturnError;
    *out = std::move(pb);
    return kCVReturnSuccess;
}

// A property with no matching tag leaves its key unset, whereas the field count is written for
// progressive frames too.
void attachFrameColorimetry(const AVFrame* frame, PixelBuffer& buffer) {
    constexpr auto mode = AttachmentMode::ShouldPropagate;
    if (const char* t = colorPrimariesTagForFFmpeg(frame->color_primaries))
        buffer.setAttachment(kCVImageBufferColorPrimariesKey, std::string(t), mode);
    if (const char* t = transferFunctionTagForFFmpeg(frame->color_trc))
        buffer.setAttachment(kCVImageBufferTransferFunctionKey, std::string(t), mode);
    if (const char* t = yCbCrMatrixTagForFFmpeg(frame->colorspace))
        buffer.setAttachment(kCVImageBufferYCbCrMatrixKey, std::string(t), mode);
    if (const char* t = chromaLocationTagForFFmpeg(frame->chroma_location)) {
        buffer.setAttachment(kCVImageBufferChromaLocationTopFieldKey, std::string(t), mode);
        buffer.setAttachment(kCVImageBufferChromaLocationBottomFieldKey, std::string(t), mode);
    }
    const bool interlaced = frame->flags & AV_FRAME_FLAG_INTERLACED;
    buffer.setAttachment(kCVImageBufferFieldCountKey, std::int64_t{interlaced ? 2 : 1}, mode);
    if (interlaced)
        buffer.setAttachment(kCVImageBufferFieldDetailKey,
                             std::string((frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) ? "TemporalTopFirst"
                                                                                        : "TemporalBottomFirst"),
                             mode);
}

}  // namespace platform
