/*
 * Provides the memory behind a surface as a set of planes over reference-counted libav buffers.
 * create checks a requested layout and allocates one buffer for all its planes, while wrap adopts
 * planes and buffer references that already exist. Either way the surface owns the references in
 * refs_ and drops them in its destructor, so plane pointers are valid only as long as something
 * holds those buffers. Locks, the change seed and the use count are atomic counters beside the
 * memory.
 */
#include "platform/IOSurface.hpp"

extern "C" {
#include <libavutil/buffer.h>
}

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace platform {
namespace {

// Zeroes every byte of the allocation that no row of elements covers, so
// nothing left in memory before shows through padding a reader may touch.
void zeroOutsidePlanes(const IOSurfaceProperties& p, std::uint8_t* data) {
    // One plane's rows: rowBytes is what the elements cover, bytesPerRow the distance to the next
    // row.
    struct Span {
        std::size_t offset, rowBytes, bytesPerRow;
        int rows;
    };
    std::vector<Span> spans;
    if (p.planes.empty()) {
        spans.push_back({0, static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.bytesPerElement), p.bytesPerRow,
                         p.height});
    } else {
        for (const auto& pl : p.planes)
            spans.push_back({pl.offset, static_cast<std::size_t>(pl.width) * static_cast<std::size_t>(pl.bytesPerElement),
                             pl.bytesPerRow, pl.height});
    }
    // The cursor below only moves forward, so the planes must be visited in memory order, whatever
    // order they were listed in.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.offset < b.offset; });
    std::size_t cursor = 0;  // everything before it is zeroed or picture
    for (const auto& s : spans) {
        for (int y = 0; y < s.rows; ++y) {
            const std::size_t start = s.offset + s.bytesPerRow * static_cast<std::size_t>(y);
            // With 400 row bytes and 448 bytes per row, row 0 ends at 400 and row 1 starts at 448,
            // so bytes 400 to 447 are cleared here.
            if (start > cursor) std::memset(data + cursor, 0, start - cursor);
            // The maximum keeps the cursor from stepping back where spans overlap, which would
            // clear picture bytes.
            cursor = std::max(cursor, start + s.rowBytes);
        }
    }
    // Clears the tail after the last row, which no later row would reach.
    if (p.allocSize > cursor) std::memset(data + cursor, 0, p.allocSize - cursor);
}

}  // namespace

// The layout is checked in full before anything is allocated, and out stays empty on failure.
OSStatus IOSurface::create(const IOSurfaceProperties& p, std::shared_ptr<IOSurface>* out) {
    if (!out) return kIOReturnBadArgument;
    out->reset();
    if (p.width < 1 || p.height < 1 || p.width > kMaxSurfaceDimension || p.height > kMaxSurfaceDimension)
        return kIOReturnBadArgument;
    if (p.allocSize == 0 || p.allocSize > kMaxSurfaceAllocSize) return kIOReturnBadArgument;
    if (p.planes.size() > 3) return kIOReturnBadArgument;

    std::vector<Plane> planes;
    if (p.planes.empty()) {
        if (p.bytesPerElement < 1 || p.bytesPerRow < static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.bytesPerElement))
            return kIOReturnBadArgument;
        if (p.bytesPerRow * static_cast<std::size_t>(p.height) > p.allocSize) return kIOReturnBadArgument;
        // The data pointer stays null until the buffer exists; it is filled in further down.
        planes.push_back({nullptr, p.width, p.height, p.bytesPerRow, p.bytesPerElement});
    } else {
        for (const auto& pl : p.planes) {
            if (pl.width < 1 || pl.height < 1 || pl.width > kMaxSurfaceDimension || pl.height > kMaxSurfaceDimension ||
                pl.bytesPerElement < 1 || pl.bytesPerElement > 16)
                return kIOReturnBadArgument;
            if (pl.bytesPerRow < static_cast<std::size_t>(pl.width) * static_cast<std::size_t>(pl.bytesPerElement))
                return kIOReturnBadArgument;
            if (pl.bytesPerRow * static_cast<std::size_t>(pl.height) > pl.size) return kIOReturnBadArgument;
            // The offset is compared first so that the subtraction cannot wrap. With 1000 bytes
            // allocated and an offset of 900, a plane of 200 bytes is refused because only 100
            // remain.
            if (pl.offset > p.allocSize || pl.size > p.allocSize - pl.offset) return kIOReturnBadArgument;
            planes.push_back({nullptr, pl.width, pl.height, pl.bytesPerRow, pl.bytesPerElement});
        }
    }

    AVBufferRef* buf = p.zeroFill ? av_buffer_allocz(p.allocSize) : av_buffer_alloc(p.allocSize);
    if (!buf) return kCVReturnAllocationFailed;
    // Must come after the checks above, since it writes at the offsets and strides they have
    // bounded.
    if (!p.zeroFill) zeroOutsidePlanes(p, buf->data);
    std::shared_ptr<IOSurface> s(new (std::nothrow) IOSurface());
    if (!s) {
        // The surface does not own the buffer yet, so it has to be released by hand.
        av_buffer_unref(&buf);
        return kCVReturnAllocationFailed;
    }
    s->width_ = p.width;
    s->height_ = p.height;
    s->pixelFormat_ = p.pixelFormat;
    s->planar_ = !p.planes.empty();
    s->allocSize_ = p.allocSize;
    for (std::size_t i = 0; i < planes.size(); ++i)
        planes[i].data = buf->data + (p.planes.empty() ? 0 : p.planes[i].offset);
    s->planes_ = std::move(planes);
    s->refs_.push_back(buf);
    *out = std::move(s);
    return kIOReturnSuccess;
}

// Takes over the references in refs in both outcomes: on failure they are released here, so the
// caller must not release them again. The plane geometry is stored as given, without the checks
// create makes.
std::shared_ptr<IOSurface> IOSurface::wrap(int width, int height, OSType pixelFormat, bool planar,
                                           std::vector<WrappedPlane> planes, std::vector<AVBufferRef*> refs) {
    std::shared_ptr<IOSurface> s(new (std::nothrow) IOSurface());
    if (!s) {
        for (auto* r : refs) av_buffer_unref(&r);
        return nullptr;
    }
    s->width_ = width;
    s->height_ = height;
    s->pixelFormat_ = pixelFormat;
    s->planar_ = planar;
    for (const auto& p : planes) {
        s->planes_.push_back({p.data, p.width, p.height, p.bytesPerRow, p.bytesPerElement});
        // Counts the rows with their padding but no gaps between planes: 1920x1080 bi-planar 8-bit
        // 4:2:0 with 1920 bytes per row adds 2073600 and 1036800.
        s->allocSize_ += p.bytesPerRow * static_cast<std::size_t>(p.height);
    }
    s->refs_ = std::move(refs);
    return s;
}

IOSurface::~IOSurface() {
    for (auto* r : refs_) av_buffer_unref(&r);
}

// A plane index out of range gives null here and 0 from the getters below.
std::uint8_t* IOSurface::baseAddressOfPlane(std::size_t plane) const {
    return plane < planes_.size() ? planes_[plane].data : nullptr;
}
std::size_t IOSurface::bytesPerRowOfPlane(std::size_t plane) const {
    return plane < planes_.size() ? planes_[plane].bytesPerRow : 0;
}
int IOSurface::widthOfPlane(std::size_t plane) const { return plane < planes_.size() ? planes_[plane].width : 0; }
int IOSurface::heightOfPlane(std::size_t plane) const { return plane < planes_.size() ? planes_[plane].height : 0; }
int IOSurface::bytesPerElementOfPlane(std::size_t plane) const {
    return plane < planes_.size() ? planes_[plane].bytesPerElement : 0;
}

// Locking only counts: it never waits and does not exclude other holders, so locks nest and each
// needs its own unlock.
OSStatus IOSurface::lock(std::uint32_t, std::uint32_t* seed) {
    lockCount_.fetch_add(1, std::memory_order_acq_rel);
    if (seed) *seed = seed_.load(std::memory_order_acquire);
    return kIOReturnSuccess;
}

OSStatus IOSurface::unlock(std::uint32_t options, std::uint32_t* seed) {
    std::int32_t n = lockCount_.load(std::memory_order_acquire);
    do {
        if (n <= 0) return kIOReturnNotLocked;
    } while (!lockCount_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
    // An unlock that was not read-only advances the seed, so comparing seeds shows whether the
    // contents may have changed.
    if (!(options & kIOSurfaceLockReadOnly)) seed_.fetch_add(1, std::memory_order_acq_rel);
    if (seed) *seed = seed_.load(std::memory_order_acquire);
    return kIOReturnSuccess;
}

void IOSurface::incrementUseCount() { useCount_.fetch_add(1, std::memory_order_acq_rel); }

void IOSurface::decrementUseCount() {
    std::int32_t n = useCount_.load(std::memory_order_acquire);
    // Stops at zero, so a surplus decrement has no effect. The body is empty because a failed
    // exchange already reloads n.
    while (n > 0 && !useCount_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
}

}  // namespace platform
