// Pixel buffers: an image of a known pixel format on a surface, with
// attachments. A buffer is owned through std::shared_ptr (PixelBufferRef):
// copying the pointer retains, resetting it releases, and use_count() is the
// retain count callers may test ("nobody else holds this buffer"). Textures
// made from a buffer hold its surface, not the buffer: a pool that holds a
// buffer tests both its retain count (1: only the pool) and its surface's use
// count (1: only this buffer; a texture or another buffer on the surface adds
// to it).
//
// Memory is reference counted at the AVBufferRef level underneath, so a
// decoder's AVFrame becomes a pixel buffer without copying (wrapAVFrame) and
// stays valid for as long as any holder keeps the buffer.
//
// Thread-safety: a buffer's geometry never changes; locks and attachments are
// safe from any thread. Writers fill a buffer before sharing it.
#pragma once

#include "platform/Attachments.hpp"
#include "platform/IOSurface.hpp"
#include "platform/MediaStatus.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVFrame;

namespace platform {

// What a buffer is asked to be (the pixel-buffer attributes dictionary).
struct PixelBufferAttributes {
    // Accepted formats, most preferred first (a single entry when creating).
    std::vector<OSType> pixelFormats;
    int width = 0;   // 0: not given
    int height = 0;  // 0: not given
    bool ioSurfaceBacked = false;  // IOSurface properties present (every buffer here has a surface)
    bool metalCompatible = false;
    int bytesPerRowAlignment = 0;  // 0: our default of 64 bytes
};

enum : std::uint32_t { kCVPixelBufferLock_ReadOnly = 1 };

class PixelBuffer;
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

class PixelBuffer {
public:
    // A zero-filled buffer. Errors: kCVReturnInvalidArgument (no out),
    // kCVReturnInvalidSize (width or height below 1 or above the surface
    // limit), kCVReturnInvalidPixelFormat (unknown format),
    // kCVReturnAllocationFailed.
    static CVReturn create(int width, int height, OSType format, const PixelBufferAttributes* attributes,
                           PixelBufferRef* out);
    // A buffer on an existing surface (its format and size).
    static CVReturn createWithIOSurface(std::shared_ptr<IOSurface> surface, const PixelBufferAttributes* attributes,
                                        PixelBufferRef* out);
    // Wraps a decoded frame without copying: takes references to the frame's
    // buffers. The frame's AVPixelFormat must have the layout of format
    // (see avPixelFormatForFormat); otherwise kCVReturnInvalidPixelFormat.
    // Frames without reference-counted buffers, with negative strides or
    // missing planes give kCVReturnInvalidArgument.
    static CVReturn wrapAVFrame(const AVFrame* frame, OSType format, PixelBufferRef* out);

    // The four-character code for an AVPixelFormat in the given range, or 0.
    // yuv420p -> 'y420'/'f420', nv12 -> '420v'/'420f', p010 -> 'x420'/'xf20',
    // bgra -> 'BGRA', rgbaf16 -> 'RGhA'; yuv420p10 (10 bits in the low bits of
    // 16-bit words) -> the two registered 16-bit planar formats when the caller
    // registered them (see kPlanar16VideoRange).
    static OSType formatForAVPixelFormat(int avPixelFormat, bool fullRange);
    // The AVPixelFormat whose memory layout a format has, or -1 (AV_PIX_FMT_NONE).
    static int avPixelFormatForFormat(OSType format);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    OSType pixelFormatType() const { return format_; }
    bool isPlanar() const { return planar_; }
    // 0 for a packed buffer.
    std::size_t planeCount() const { return planar_ ? surface_->planeCount() : 0; }
    int widthOfPlane(std::size_t plane) const { return surface_->widthOfPlane(plane); }
    int heightOfPlane(std::size_t plane) const { return surface_->heightOfPlane(plane); }
    std::size_t bytesPerRowOfPlane(std::size_t plane) const { return surface_->bytesPerRowOfPlane(plane); }
    std::uint8_t* baseAddressOfPlane(std::size_t plane) const { return surface_->baseAddressOfPlane(plane); }
    std::uint8_t* baseAddress() const { return surface_->baseAddress(); }
    std::size_t bytesPerRow() const { return surface_->bytesPerRow(); }
    // Bytes of image data: the sum over planes of bytes per row x rows.
    std::size_t dataSize() const;
    bool isFlipped() const { return false; }

    // CPU access bracket; unlock with the same flags. Unlocking a buffer that
    // is not locked returns kCVReturnInvalidArgument.
    CVReturn lockBaseAddress(std::uint32_t flags);
    CVReturn unlockBaseAddress(std::uint32_t flags);
    bool isLocked() const { return locks_.load(std::memory_order_acquire) > 0; }

    // The surface behind the buffer (never null).
    const std::shared_ptr<IOSurface>& ioSurface() const { return surface_; }

    Attachments& attachments() { return attachments_; }
    const Attachments& attachments() const { return attachments_; }
    void setAttachment(const std::string& key, AttachmentValue value, AttachmentMode mode) {
        attachments_.set(key, std::move(value), mode);
    }
    // Copies this buffer's ShouldPropagate attachments onto dest.
    void propagateAttachments(PixelBuffer& dest) const { attachments_.propagateTo(dest.attachments_); }

private:
    friend class PixelBufferPool;
    PixelBuffer() = default;
    // zeroed false: the picture area is left unwritten (see
    // IOSurfaceProperties::zeroFill), for a writer that fills it at once.
    static CVReturn makeSurface(int width, int height, OSType format, int alignment, std::shared_ptr<IOSurface>* out,
                                bool zeroed = true);

    int width_ = 0;
    int height_ = 0;
    OSType format_ = 0;
    bool planar_ = false;
    std::shared_ptr<IOSurface> surface_;
    std::atomic<std::int32_t> locks_{0};
    Attachments attachments_;
};

// The 16-bit three-plane 4:2:0 formats (10 significant low bits) that the
// engine registers by name before it makes buffers of them.
constexpr OSType kPlanar16VideoRange = fourCC("Y3LV");
constexpr OSType kPlanar16FullRange = fourCC("Y3LF");

}  // namespace platform
