// A surface: the memory behind a pixel buffer, shared with the GPU layer.
// Storage is one or more AVBufferRefs, so a decoder's frame can become a
// surface without a copy; the surface holds its references until it dies.
//
// Besides the CPU lock the surface keeps a use count: every pixel buffer made
// on the surface holds one use for its life, and every texture made from such
// a buffer one more while it lives, so that pools and decoders do not hand the
// memory out again while a buffer or a frame being drawn still reads it.
//
// Thread-safety: all members may be called from any thread; lock state, seed
// and use count are atomics. The pixel data itself is not synchronised: the
// writer locks, writes and unlocks before it shares the surface.
#pragma once

#include "platform/MediaStatus.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVBufferRef;

namespace platform {

// Limits of what a surface may be asked for: larger values are refused as
// impossible sizes before any allocation is tried.
inline constexpr int kMaxSurfaceDimension = 16384;
inline constexpr std::size_t kMaxSurfaceAllocSize = std::size_t{1} << 30;  // 1 GiB

struct IOSurfacePlaneInfo {
    int width = 0;   // in elements
    int height = 0;  // in rows
    std::size_t bytesPerRow = 0;
    std::size_t offset = 0;  // from the start of the allocation
    std::size_t size = 0;    // bytes reserved for the plane
    int bytesPerElement = 1;
};

struct IOSurfaceProperties {
    int width = 0;
    int height = 0;
    OSType pixelFormat = 0;
    std::size_t allocSize = 0;
    // Planar surfaces list their planes; a packed surface lists none and
    // gives bytesPerRow and bytesPerElement.
    std::vector<IOSurfacePlaneInfo> planes;
    std::size_t bytesPerRow = 0;
    int bytesPerElement = 0;
    // false: only the bytes outside every plane's rows of elements (row
    // padding, gaps between planes) are zeroed; the picture area is left as
    // the allocator gives it, for a writer that fills all of it at once.
    bool zeroFill = true;
};

enum : std::uint32_t { kIOSurfaceLockReadOnly = 1 };

class IOSurface {
public:
    // A zero-filled surface laid out as described (see zeroFill). Fails with
    // kIOReturnBadArgument for zero or oversized dimensions, planes outside the
    // allocation or rows too short for their elements, and
    // kCVReturnAllocationFailed when memory cannot be had.
    static OSStatus create(const IOSurfaceProperties& properties, std::shared_ptr<IOSurface>* out);

    // A surface over memory someone else allocated: the planes point at data,
    // and the surface takes over one reference of each buffer in refs.
    struct WrappedPlane {
        std::uint8_t* data = nullptr;
        int width = 0;
        int height = 0;
        std::size_t bytesPerRow = 0;
        int bytesPerElement = 1;
    };
    static std::shared_ptr<IOSurface> wrap(int width, int height, OSType pixelFormat, bool planar,
                                           std::vector<WrappedPlane> planes, std::vector<AVBufferRef*> refs);

    ~IOSurface();
    IOSurface(const IOSurface&) = delete;
    IOSurface& operator=(const IOSurface&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    OSType pixelFormat() const { return pixelFormat_; }
    std::size_t allocSize() const { return allocSize_; }
    // 0 for a packed surface.
    std::size_t planeCount() const { return planar_ ? planes_.size() : 0; }
    // Plane 0 is the whole image of a packed surface. Out-of-range planes give
    // null and zero.
    std::uint8_t* baseAddressOfPlane(std::size_t plane) const;
    std::size_t bytesPerRowOfPlane(std::size_t plane) const;
    int widthOfPlane(std::size_t plane) const;
    int heightOfPlane(std::size_t plane) const;
    int bytesPerElementOfPlane(std::size_t plane) const;
    std::uint8_t* baseAddress() const { return baseAddressOfPlane(0); }
    std::size_t bytesPerRow() const { return bytesPerRowOfPlane(0); }

    // CPU access. Locks nest; every lock needs its unlock with the same
    // options. A write unlock (options without kIOSurfaceLockReadOnly) moves the
    // seed on. Unlocking an unlocked surface returns kIOReturnNotLocked.
    OSStatus lock(std::uint32_t options, std::uint32_t* seed = nullptr);
    OSStatus unlock(std::uint32_t options, std::uint32_t* seed = nullptr);
    bool isLocked() const { return lockCount_.load(std::memory_order_acquire) > 0; }
    std::uint32_t seed() const { return seed_.load(std::memory_order_acquire); }

    // Users outside the CPU (textures). Decrementing below zero is ignored.
    void incrementUseCount();
    void decrementUseCount();
    std::int32_t useCount() const { return useCount_.load(std::memory_order_acquire); }
    bool isInUse() const { return useCount() > 0; }

private:
    struct Plane {
        std::uint8_t* data = nullptr;
        int width = 0;
        int height = 0;
        std::size_t bytesPerRow = 0;
        int bytesPerElement = 1;
    };
    IOSurface() = default;

    int width_ = 0;
    int height_ = 0;
    OSType pixelFormat_ = 0;
    bool planar_ = false;
    std::size_t allocSize_ = 0;
    std::vector<Plane> planes_;
    std::vector<AVBufferRef*> refs_;
    std::atomic<std::int32_t> lockCount_{0};
    std::atomic<std::uint32_t> seed_{0};
    std::atomic<std::int32_t> useCount_{0};
};

}  // namespace platform
