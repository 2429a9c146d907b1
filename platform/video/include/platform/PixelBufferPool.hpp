// A pool of same-shaped pixel buffers. Buffers handed out are fresh
// PixelBuffer objects (no attachments) over recycled surfaces: when the last
// holder releases a buffer its surface goes back to the pool, and is handed
// out again only once no texture uses it any more (surface use count 0) and
// nobody holds it locked (an upload still reading it).
// A buffer's picture is whatever its surface last held (a surface made for
// the pool is zeroed only outside its rows of pixels): the taker writes it.
//
// Idle surfaces age out after maximumBufferAgeSeconds, but never below
// minimumBufferCount surfaces in the pool (idle plus outstanding). Ageing is
// checked whenever a buffer is taken or comes back (there is no timer); an
// idle pool keeps its surfaces until its next use, a flush or its end. The
// pool may die before its buffers; their surfaces are then simply freed.
//
// Thread-safety: every member may be called from any thread (one mutex).
#pragma once

#include "platform/PixelBuffer.hpp"
#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <deque>
#include <memory>

namespace platform {

struct PixelBufferPoolAttributes {
    int minimumBufferCount = 0;
    double maximumBufferAgeSeconds = 1.0;  // 0: idle surfaces are kept until flush
};

// Per-allocation options (the auxiliary attributes).
struct PixelBufferPoolAuxAttributes {
    // Refuse with kCVReturnWouldExceedAllocationThreshold when this many
    // buffers are already outstanding; 0: no threshold.
    int allocationThreshold = 0;
};

enum : std::uint32_t { kCVPixelBufferPoolFlushExcessBuffers = 1 };

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    // The attributes need one pixel format, a width and a height of a possible
    // buffer: otherwise kCVReturnInvalidPixelBufferAttributes (or the size and
    // format errors of PixelBuffer::create). A negative minimum count or a
    // negative or non-finite age gives kCVReturnInvalidPoolAttributes.
    static CVReturn create(const PixelBufferPoolAttributes& poolAttributes,
                           const PixelBufferAttributes& bufferAttributes, std::shared_ptr<PixelBufferPool>* out);

    CVReturn createPixelBuffer(PixelBufferRef* out) { return createPixelBufferWithAuxAttributes({}, out); }
    CVReturn createPixelBufferWithAuxAttributes(const PixelBufferPoolAuxAttributes& aux, PixelBufferRef* out);

    // Frees idle surfaces: all of them without flags, those beyond the minimum
    // count with kCVPixelBufferPoolFlushExcessBuffers (age is ignored).
    void flush(std::uint32_t flags = 0);

    OSType pixelFormat() const { return attrs_.pixelFormats.front(); }
    int width() const { return attrs_.width; }
    int height() const { return attrs_.height; }

    // Counters for tests and diagnostics.
    int outstandingCount() const;
    int idleCount() const;
    std::int64_t surfacesCreated() const;

private:
    PixelBufferPool() = default;
    struct Idle {
        std::shared_ptr<IOSurface> surface;
        std::int64_t since = 0;  // uptime, µs
    };
    void recycle(std::shared_ptr<IOSurface> surface) EXCLUDES(mu_);
    void ageOutLocked(std::int64_t now) REQUIRES(mu_);

    PixelBufferPoolAttributes poolAttrs_;
    PixelBufferAttributes attrs_;
    mutable Mutex mu_;
    std::deque<Idle> idle_ GUARDED_BY(mu_);  // oldest first
    int outstanding_ GUARDED_BY(mu_) = 0;
    std::int64_t created_ GUARDED_BY(mu_) = 0;
};

}  // namespace platform
