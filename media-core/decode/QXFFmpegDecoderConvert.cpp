// QXFFmpegDecoder: the output pool, the converter and the attachments of each
// converted picture.
#include "decode/QXFFmpegDecoder.hpp"

#include "platform/PlanarPack.hpp"

#include "platform/Log.hpp"
#include "platform/PixelFormat.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

using namespace platform;

namespace {

// Converts one decoded picture at a time into a pooled bi-planar buffer. frameToPixelBuffer first
// settles the sample range, then compares the picture's size and format with those of the last
// rebuildPool and rebuilds on a difference, so pool, scaler and the direct-pack choice belong to
// one source geometry. fullRange_ selects both the pool's pixel format and the scaler's range
// flags, which is why a corrected range also goes through rebuildPool. Attachments come last and
// are either written or removed, so a recycled buffer keeps no colour tag of an earlier picture.
bool depthAbove8(int avPixelFormat) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(avPixelFormat));
    return d && d->nb_components > 0 && d->comp[0].depth > 8;
}

// The cases are FFmpeg colour space numbers: 5 and 6 are the two BT.601 variants, 9 and 10 are
// BT.2020 with non-constant and constant luminance. The rest, 2 (unspecified) included, falls to
// BT.709.
int swsMatrixFor(int colorSpace) {
    switch (colorSpace) {
        case 5:
        case 6: return SWS_CS_ITU601;
        case 9:
        case 10: return SWS_CS_BT2020;
        case 7: return SWS_CS_SMPTE240M;
        default: return SWS_CS_ITU709;
    }
}

// A null tag means the value is unknown: the key is removed rather than left alone, because the
// buffer may come back from the pool with an old value.
void setOrRemove(PixelBuffer& pb, const char* key, const char* tag) {
    if (tag) pb.setAttachment(key, std::string(tag), AttachmentMode::ShouldPropagate);
    else pb.attachments().remove(key);
}

}  // namespace

// The -1 matches no real pixel format, so the next picture fails the comparison in
// frameToPixelBuffer and triggers a rebuild.
void QXFFmpegDecoder::releaseConverter() {
    sws_freeContext(sws_);
    sws_ = nullptr;
    swsSrcFmt_ = -1;
}

int QXFFmpegDecoder::rebuildPool(int width, int height, int avPixelFormat) {
    releaseConverter();
    pool_.reset();
    poolFormat_ = 0;
    width_ = width;
    height_ = height;
    ++poolRebuilds_;
    outWidth_ = width;
    outHeight_ = height;
    if (outputWidthHint >= 2 && outputHeightHint >= 2) {
        // Rounds the hint down to even: 1279x719 becomes 1278x718. The hint sets both sides on its
        // own, so the aspect ratio is the caller's concern. Without a hint an odd source size is
        // kept.
        outWidth_ = std::max(2, outputWidthHint & ~1);
        outHeight_ = std::max(2, outputHeightHint & ~1);
    }
    const bool scaling = outWidth_ != width || outHeight_ != height;
    is10Bit_ = depthAbove8(avPixelFormat);
    // Two output depths cover all sources: a 12-bit picture also lands in the 10-bit format.
    const OSType format = is10Bit_ ? (fullRange_ ? kCVPixelFormatType_420YpCbCr10BiPlanarFullRange
                                                 : kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange)
                                   : (fullRange_ ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                                                 : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    PixelBufferAttributes attrs;
    attrs.pixelFormats = {format};
    attrs.width = outWidth_;
    attrs.height = outHeight_;
    attrs.ioSurfaceBacked = true;
    PixelBufferPoolAttributes poolAttrs;
    poolAttrs.minimumBufferCount = kPoolMinimumBuffers;
    if (PixelBufferPool::create(poolAttrs, attrs, &pool_) != kCVReturnSuccess) {
        pool_.reset();
        return kQXFFmpegDecoderPoolFailed;
    }
    // These are FFmpeg's names for the memory layouts of the formats chosen above; the two choices
    // must change together, or the scaler would write samples of the wrong size into the buffer.
    const AVPixelFormat dst = is10Bit_ ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
    sws_ = sws_getContext(width, height, static_cast<AVPixelFormat>(avPixelFormat), outWidth_, outHeight_, dst,
                          scaling ? SWS_AREA : SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) {
        pool_.reset();
        return kQXFFmpegDecoderConverterFailed;
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(avPixelFormat));
    const int* inTable = sws_getCoefficients(SWS_CS_DEFAULT);
    const int* outTable = inTable;
    int brightness = 0, contrast = 1 << 16, saturation = 1 << 16;
    if (d && (d->flags & AV_PIX_FMT_FLAG_RGB)) {
        // RGB carries no YCbCr matrix of its own, so the matrix used to produce the output comes
        // from rgbSourceMatrix.
        inTable = outTable = sws_getCoefficients(swsMatrixFor(rgbSourceMatrix));
    } else {
        int* curIn = nullptr;
        int* curOut = nullptr;
        int srcRange = 0, dstRange = 0;
        // Reads back what the scaler chose so that the call below changes just the range flags. If
        // the query fails, the defaults above stay: 1 << 16 is 1.0 in 16.16 fixed point.
        if (sws_getColorspaceDetails(sws_, &curIn, &srcRange, &curOut, &dstRange, &brightness, &contrast,
                                     &saturation) >= 0) {
            inTable = curIn;
            outTable = curOut;
        }
    }
    // Samples keep their range: the pool's format names it.
    sws_setColorspaceDetails(sws_, inTable, fullRange_ ? 1 : 0, outTable, fullRange_ ? 1 : 0, brightness, contrast,
                             saturation);
    // Planar 4:2:0 of the same depth moves into the bi-planar layout without the scaler.
    packDirect_ = !scaling && canPackPlanar420(avPixelFormat, format);
    poolFormat_ = format;
    // Set only once everything has succeeded. After a failed rebuild it is still -1, so the next
    // picture tries again instead of using half-built state.
    swsSrcFmt_ = avPixelFormat;
    return 0;
}

// Also serves the direct AV1 path when it scales, through a frame that merely points at dav1d's
// planes. On failure it returns null with the reason in lastErr_.
PixelBufferRef QXFFmpegDecoder::frameToPixelBuffer(const AVFrame* frame) {
    if (!rangeAuthoritative_ && frame->color_range != AVCOL_RANGE_UNSPECIFIED) {
        // Set before the comparison, so this decision is taken once: a later picture that declares
        // another range does not change the format again.
        rangeAuthoritative_ = true;
        const bool frameFull = frame->color_range == AVCOL_RANGE_JPEG;
        if (frameFull != fullRange_ && frame->width > 0 && frame->height > 0) {
            fullRange_ = frameFull;
            if (log::debugEnabled())
                log::debugCore(qxLogId_, "[SW] 范围更正: %s（来自解码帧）", frameFull ? "full" : "limited");
            // This rebuild uses the picture's own size and format, so the check below then matches
            // and does not rebuild a second time.
            if (rebuildPool(frame->width, frame->height, frame->format) != 0) {
                lastErr_ = AVERROR(EINVAL);
                return nullptr;
            }
        }
    }
    if (frame->width != width_ || frame->height != height_ || frame->format != swsSrcFmt_) {
        if (log::debugEnabled())
            log::debugCore(qxLogId_, "[SW] 帧参数变化: %dx%d fmt=%d → %dx%d fmt=%d，重建池与转换器", width_, height_,
                           swsSrcFmt_, frame->width, frame->height, frame->format);
        if (frame->width < 1 || frame->height < 1 || rebuildPool(frame->width, frame->height, frame->format) != 0) {
            lastErr_ = AVERROR(EINVAL);
            return nullptr;
        }
    }
    if (!pool_ || !sws_) {
        lastErr_ = AVERROR(EINVAL);
        return nullptr;
    }
    PixelBufferRef pb;
    if (pool_->createPixelBuffer(&pb) != kCVReturnSuccess || !pb) {
        lastErr_ = AVERROR(ENOMEM);
        return nullptr;
    }
    pb->lockBaseAddress(0);
    if (packDirect_) {
        packPlanar420(frame, *pb);
    } else {
        std::uint8_t* dst[4] = {pb->baseAddressOfPlane(0), pb->baseAddressOfPlane(1), nullptr, nullptr};
        const int dstStride[4] = {static_cast<int>(pb->bytesPerRowOfPlane(0)), static_cast<int>(pb->bytesPerRowOfPlane(1)),
                                  0, 0};
        // height_ is the source height, equal to the picture's after the check above; the whole
        // picture goes through in one slice.
        sws_scale(sws_, frame->data, frame->linesize, 0, height_, dst, dstStride);
    }
    // An odd width leaves the last chroma pair of a 10-bit row half-covered
    // by the converter: repeat its left neighbour instead.
    if (is10Bit_ && (pb->width() & 1) && pb->widthOfPlane(1) > 1) {
        const int cw = pb->widthOfPlane(1);
        for (int y = 0; y < pb->heightOfPlane(1); ++y) {
            std::uint8_t* row = pb->baseAddressOfPlane(1) + y * pb->bytesPerRowOfPlane(1);
            // One 10-bit chroma pair is two 16-bit samples, 4 bytes. With a chroma width of 3, the
            // pair at byte 8 is overwritten by the one at byte 4. The width check above keeps cw -
            // 2 from going negative.
            std::memcpy(row + (cw - 1) * 4, row + (cw - 2) * 4, 4);
        }
    }
    pb->unlockBaseAddress(0);
    attachColor(frame, *pb);
    if (preserveChromaLocation) {
        const char* loc = nullptr;
        // The source's chroma position holds just for unscaled progressive pictures; otherwise loc
        // stays null and both keys are removed.
        if (pb->width() == frame->width && pb->height() == frame->height && !(frame->flags & AV_FRAME_FLAG_INTERLACED))
            loc = chromaLocationTagForFFmpeg(frame->chroma_location);
        setOrRemove(*pb, kCVImageBufferChromaLocationTopFieldKey, loc);
        setOrRemove(*pb, kCVImageBufferChromaLocationBottomFieldKey, loc);
    }
    return pb;
}

void QXFFmpegDecoder::attachColor(const AVFrame* frame, PixelBuffer& pb) const {
    attachColor(frame->color_primaries, frame->color_trc, frame->colorspace, pb);
}

// Each value is chosen separately: with a stream that declares primaries 9 but leaves the matrix
// at 2 (unspecified), the primaries come from the stream and the matrix from the picture.
void QXFFmpegDecoder::attachColor(int framePrimaries, int frameTrc, int frameSpace, PixelBuffer& pb) const {
    // The stream's declaration wins; the picture's own values fill what it leaves open.
    const int primaries = streamColorPrimaries_ != AVCOL_PRI_UNSPECIFIED ? streamColorPrimaries_ : framePrimaries;
    const int trc = streamColorTrc_ != AVCOL_TRC_UNSPECIFIED ? streamColorTrc_ : frameTrc;
    const int space = streamColorSpace_ != AVCOL_SPC_UNSPECIFIED ? streamColorSpace_ : frameSpace;
    setOrRemove(pb, kCVImageBufferColorPrimariesKey, colorPrimariesTagForFFmpeg(primaries));
    setOrRemove(pb, kCVImageBufferTransferFunctionKey, transferFunctionTagForFFmpeg(trc));
    setOrRemove(pb, kCVImageBufferYCbCrMatrixKey, yCbCrMatrixTagForFFmpeg(space));
}
