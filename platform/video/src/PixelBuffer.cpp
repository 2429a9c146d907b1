/*
 * Creates pixel buffers on top of IOSurface memory, either freshly laid out from a format
 * description or wrapped around a decoded libav frame without copying. Both paths end in
 * createWithIOSurface, which checks the surface against the format and takes a use count that the
 * destructor gives back. The format tables decide which libav layouts can be wrapped as they are.
 * Locking keeps a count per buffer, so an unlock without a matching lock is refused before it
 * reaches the surface.
 */
#include "platform/PixelBuffer.hpp"

#include "platform/PixelFormat.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace platform {
namespace {

constexpr int kDefaultRowAlignment = 64;

// Uses division, so the alignment need not be a power of two: 100 aligned to 64 gives 227 / 64 =
// 2... (100 + 63) / 64 * 64 = 128.
std::size_t alignUp(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

struct FormatLayout {
    OSType format;
    AVPixelFormat av;
};
// Memory layouts that match an AVPixelFormat exactly (so frames wrap).
constexpr FormatLayout kLayouts[] = {
    {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, AV_PIX_FMT_NV12},
    {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, AV_PIX_FMT_NV12},
    {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, AV_PIX_FMT_P010LE},
    {kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, AV_PIX_FMT_P010LE},
    {kCVPixelFormatType_420YpCbCr8Planar, AV_PIX_FMT_YUV420P},
    {kCVPixelFormatType_420YpCbCr8PlanarFullRange, AV_PIX_FMT_YUV420P},
    {kPlanar16VideoRange, AV_PIX_FMT_YUV420P10LE},
    {kPlanar16FullRange, AV_PIX_FMT_YUV420P10LE},
    {kCVPixelFormatType_32BGRA, AV_PIX_FMT_BGRA},
    {kCVPixelFormatType_64RGBAHalf, AV_PIX_FMT_RGBAF16LE},
};

}  // namespace

OSType PixelBuffer::formatForAVPixelFormat(int avPixelFormat, bool fullRange) {
    switch (avPixelFormat) {
        case AV_PIX_FMT_NV12: return fullRange ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        case AV_PIX_FMT_P010LE: return fullRange ? kCVPixelFormatType_420YpCbCr10BiPlanarFullRange : kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
        // This libav format means full range by itself, so the fullRange argument is not
        // consulted.
        case AV_PIX_FMT_YUVJ420P: return kCVPixelFormatType_420YpCbCr8PlanarFullRange;
        case AV_PIX_FMT_YUV420P: return fullRange ? kCVPixelFormatType_420YpCbCr8PlanarFullRange : kCVPixelFormatType_420YpCbCr8Planar;
        case AV_PIX_FMT_YUV420P10LE: {
            OSType f = fullRange ? kPlanar16FullRange : kPlanar16VideoRange;
            // Returns 0, the value for an unsupported format, unless a description of the 16-bit
            // planar type is found.
            return pixelFormatDescription(f) ? f : 0;
        }
        case AV_PIX_FMT_BGRA: return kCVPixelFormatType_32BGRA;
        case AV_PIX_FMT_RGBAF16LE: return kCVPixelFormatType_64RGBAHalf;
        default: return 0;
    }
}

// The reverse direction loses the range: the video-range and full-range variants of a layout share
// one libav format.
int PixelBuffer::avPixelFormatForFormat(OSType format) {
    for (const auto& l : kLayouts)
        if (l.format == format) return l.av;
    return AV_PIX_FMT_NONE;
}

CVReturn PixelBuffer::makeSurface(int width, int height, OSType format, int alignment, std::shared_ptr<IOSurface>* out,
                                  bool zeroed) {
    if (width < 1 || height < 1 || width > kMaxSurfaceDimension || height > kMaxSurfaceDimension)
        return kCVReturnInvalidSize;
    auto desc = pixelFormatDescription(format);
    if (!desc) return kCVReturnInvalidPixelFormat;
    // An alignment of zero, below zero or above 4096 falls back to 64 bytes.
    const std::size_t align = alignment > 0 && alignment <= 4096 ? static_cast<std::size_t>(alignment) : kDefaultRowAlignment;
    IOSurfaceProperties props;
    props.width = width;
    props.height = height;
    props.pixelFormat = format;
    std::size_t offset = 0;
    if (desc->planes.empty()) {
        props.bytesPerElement = desc->bitsPerBlock / 8;
        props.bytesPerRow = alignUp(static_cast<std::size_t>(width) * static_cast<std::size_t>(props.bytesPerElement), align);
        offset = props.bytesPerRow * static_cast<std::size_t>(height);
    } else {
        for (const auto& p : desc->planes) {
            IOSurfacePlaneInfo pl;
            // Odd sizes round up so the last column and row keep their chroma: 1919 pixels at
            // subsampling 2 give 960 samples.
            const int pw = (width + p.horizontalSubsampling - 1) / p.horizontalSubsampling;
            const int ph = (height + p.verticalSubsampling - 1) / p.verticalSubsampling;
            // From here plane sizes count blocks, not samples, so that width times bytesPerElement
            // is the byte length of a row.
            pl.width = (pw + p.blockWidth - 1) / p.blockWidth;
            pl.height = (ph + p.blockHeight - 1) / p.blockHeight;
            pl.bytesPerElement = p.bitsPerBlock / 8;
            pl.bytesPerRow = alignUp(static_cast<std::size_t>(pl.width) * static_cast<std::size_t>(pl.bytesPerElement), align);
            pl.offset = offset;
            pl.size = pl.bytesPerRow * static_cast<std::size_t>(pl.height);
            // The next plane starts on an aligned offset. For 1920x1080 NV12 at 64 bytes, luma
            // takes 1920 * 1080 = 2073600 bytes, already a multiple of 64, so chroma begins right
            // there.
            offset = alignUp(offset + pl.size, align);
            props.planes.push_back(pl);
        }
    }
    // Checked on the finished layout and before anything is allocated.
    if (offset > kMaxSurfaceAllocSize) return kCVReturnInvalidSize;
    props.allocSize = offset;
    props.zeroFill = zeroed;
    OSStatus st = IOSurface::create(props, out);
    // Allocation failure keeps its own code so callers can tell it from a bad shape; other
    // failures are reported as an invalid size.
    if (st == kCVReturnAllocationFailed) return kCVReturnAllocationFailed;
    return st == kIOReturnSuccess ? kCVReturnSuccess : kCVReturnInvalidSize;
}

CVReturn PixelBuffer::create(int width, int height, OSType format, const PixelBufferAttributes* attributes,
                             PixelBufferRef* out) {
    if (!out) return kCVReturnInvalidArgument;
    out->reset();
    std::shared_ptr<IOSurface> surface;
    CVReturn st = makeSurface(width, height, format, attributes ? attributes->bytesPerRowAlignment : 0, &surface);
    if (st != kCVReturnSuccess) return st;
    return createWithIOSurface(std::move(surface), attributes, out);
}

CVReturn PixelBuffer::createWithIOSurface(std::shared_ptr<IOSurface> surface, const PixelBufferAttributes*,
                                          PixelBufferRef* out) {
    if (!out || !surface) return kCVReturnInvalidArgument;
    out->reset();
    auto desc = pixelFormatDescription(surface->pixelFormat());
    if (!desc) return kCVReturnInvalidPixelFormat;
    const bool planar = !desc->planes.empty();
    // A planar format needs exactly one surface plane per described plane, as later code indexes
    // the planes by the description.
    if (planar && surface->planeCount() != desc->planes.size()) return kCVReturnInvalidPixelBufferAttributes;
    PixelBufferRef pb(new (std::nothrow) PixelBuffer());
    if (!pb) return kCVReturnAllocationFailed;
    pb->width_ = surface->width();
    pb->height_ = surface->height();
    pb->format_ = surface->pixelFormat();
    pb->planar_ = planar;
    pb->surface_ = std::move(surface);
    pb->surface_->incrementUseCount();  // released by the destructor
    *out = std::move(pb);
    return kCVReturnSuccess;
}

// The buffer shares the frame's memory: each plane is checked, then new references to the frame's
// buffers go to the surface, so the caller may unref its own frame afterwards.
CVReturn PixelBuffer::wrapAVFrame(const AVFrame* frame, OSType format, PixelBufferRef* out) {
    if (!out) return kCVReturnInvalidArgument;
    out->reset();
    if (!frame || frame->width < 1 || frame->height < 1) return kCVReturnInvalidArgument;
    if (frame->width > kMaxSurfaceDimension || frame->height > kMaxSurfaceDimension) return kCVReturnInvalidSize;
    // NV12 passes for both its video-range and full-range types, so the caller's format alone
    // settles the range.
    if (avPixelFormatForFormat(format) != frame->format) return kCVReturnInvalidPixelFormat;
    auto desc = pixelFormatDescription(format);
    if (!desc) return kCVReturnInvalidPixelFormat;
    const bool planar = !desc->planes.empty();
    const std::size_t planes = planar ? desc->planes.size() : 1;

    std::vector<IOSurface::WrappedPlane> wrapped;
    for (std::size_t i = 0; i < planes; ++i) {
        // Bottom-up frames, which libav marks with a negative line size, are refused here.
        if (!frame->data[i] || frame->linesize[i] <= 0) return kCVReturnInvalidArgument;
        IOSurface::WrappedPlane p;
        p.data = frame->data[i];
        p.bytesPerRow = static_cast<std::size_t>(frame->linesize[i]);
        if (planar) {
            const auto& d = desc->planes[i];
            p.width = (frame->width + d.horizontalSubsampling - 1) / d.horizontalSubsampling;
            p.height = (frame->height + d.verticalSubsampling - 1) / d.verticalSubsampling;
            p.bytesPerElement = d.bitsPerBlock / 8;
        } else {
            p.width = frame->width;
            p.height = frame->height;
            p.bytesPerElement = desc->bitsPerBlock / 8;
        }
        if (p.bytesPerRow < static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.bytesPerElement))
            return kCVReturnInvalidArgument;
        wrapped.push_back(p);
    }
    // Every plane must lie inside one of the frame's reference-counted buffers.
    std::vector<AVBufferRef*> refs;
    // Gives back the references taken so far when a later one fails.
    auto drop = [&refs] {
        for (auto* r : refs) av_buffer_unref(&r);
    };
    for (const auto& p : wrapped) {
        bool covered = false;
        for (AVBufferRef* b : frame->buf) {
            if (!b) continue;
            const std::uint8_t* lo = b->data;
            const std::uint8_t* hi = b->data + b->size;
            // The last row counts only its visible bytes, since an allocation may end without
            // trailing padding. A 1920-byte row with stride 2048 and height 1080 needs 2048 * 1079
            // + 1920 = 2211712 bytes.
            const std::size_t need = p.bytesPerRow * static_cast<std::size_t>(p.height - 1) +
                                     static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.bytesPerElement);
            // The start is tested first, so the subtraction yields a positive number of remaining
            // bytes.
            if (p.data >= lo && p.data < hi && need <= static_cast<std::size_t>(hi - p.data)) covered = true;
        }
        if (!covered) return kCVReturnInvalidArgument;
    }
    // Runs only after every plane is covered, so the early returns above have no references to
    // release.
    for (AVBufferRef* b : frame->buf) {
        if (!b) continue;
        AVBufferRef* r = av_buffer_ref(b);
        if (!r) {
            drop();
            return kCVReturnAllocationFailed;
        }
        refs.push_back(r);
    }
    auto surface = IOSurface::wrap(frame->width, frame->height, format, planar, std::move(wrapped), std::move(refs));
    if (!surface) return kCVReturnAllocationFailed;
    return createWithIOSurface(std::move(surface), nullptr, out);
}

PixelBuffer::~PixelBuffer() {
    if (surface_) surface_->decrementUseCount();
}

// Sums stride times height per plane: row padding is included, alignment gaps between planes are
// not.
std::size_t PixelBuffer::dataSize() const {
    std::size_t n = 0;
    const std::size_t planes = planar_ ? surface_->planeCount() : 1;
    for (std::size_t i = 0; i < planes; ++i)
        n += surface_->bytesPerRowOfPlane(i) * static_cast<std::size_t>(surface_->heightOfPlane(i));
    return n;
}

CVReturn PixelBuffer::lockBaseAddress(std::uint32_t flags) {
    locks_.fetch_add(1, std::memory_order_acq_rel);
    surface_->lock((flags & kCVPixelBufferLock_ReadOnly) ? std::uint32_t{kIOSurfaceLockReadOnly} : 0u);
    return kCVReturnSuccess;
}

CVReturn PixelBuffer::unlockBaseAddress(std::uint32_t flags) {
    // A failed exchange reloads n and the check runs again, so the count can't drop below zero. If
    // two threads unlock at a count of 1, one reaches 0 and the other sees 0 and gets the error.
    std::int32_t n = locks_.load(std::memory_order_acquire);
    do {
        if (n <= 0) return kCVReturnInvalidArgument;
    } while (!locks_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
    surface_->unlock((flags & kCVPixelBufferLock_ReadOnly) ? std::uint32_t{kIOSurfaceLockReadOnly} : 0u);
    return kCVReturnSuccess;
}

}  // namespace platform
