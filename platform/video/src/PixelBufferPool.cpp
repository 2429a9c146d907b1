/*
 * Hands out pixel buffers of one size and format and reuses their surfaces. Taking a buffer picks
 * an idle surface or makes a new one, and wraps it in a fresh PixelBuffer whose deleter sends the
 * surface back through recycle(). The idle list, the outstanding count and the creation count are
 * shared under mu_, while allocation of new surfaces happens outside it. Idle surfaces leave by
 * age or by flush().
 */
#include "platform/PixelBufferPool.hpp"

#include "platform/Clock.hpp"

#include <cmath>
#include <vector>

namespace platform {

CVReturn PixelBufferPool::create(const PixelBufferPoolAttributes& poolAttributes,
                                 const PixelBufferAttributes& bufferAttributes,
                                 std::shared_ptr<PixelBufferPool>* out) {
    if (!out) return kCVReturnInvalidArgument;
    out->reset();
    if (poolAttributes.minimumBufferCount < 0 || !std::isfinite(poolAttributes.maximumBufferAgeSeconds) ||
        poolAttributes.maximumBufferAgeSeconds < 0)
        return kCVReturnInvalidPoolAttributes;
    if (bufferAttributes.pixelFormats.empty() || bufferAttributes.width <= 0 || bufferAttributes.height <= 0)
        return kCVReturnInvalidPixelBufferAttributes;
    // Try one buffer so impossible shapes fail here, not at the first use.
    PixelBufferRef probe;
    CVReturn st = PixelBuffer::create(bufferAttributes.width, bufferAttributes.height,
                                      bufferAttributes.pixelFormats.front(), &bufferAttributes, &probe);
    if (st != kCVReturnSuccess) return st;
    std::shared_ptr<PixelBufferPool> pool(new (std::nothrow) PixelBufferPool());
    if (!pool) return kCVReturnAllocationFailed;
    pool->poolAttrs_ = poolAttributes;
    pool->attrs_ = bufferAttributes;
    // Only the first format is served, the same one the probe tested.
    pool->attrs_.pixelFormats.resize(1);
    {
        MutexLock lock(pool->mu_);  // not shared yet; taken for the analysis, uncontended
        // The probe's surface becomes the first idle entry. The probe itself has no recycling
        // deleter, so its end doesn't touch the outstanding count.
        pool->idle_.push_back({probe->ioSurface(), clock::uptimeMicros()});
        pool->created_ = 1;
    }
    *out = std::move(pool);
    return kCVReturnSuccess;
}

CVReturn PixelBufferPool::createPixelBufferWithAuxAttributes(const PixelBufferPoolAuxAttributes& aux,
                                                             PixelBufferRef* out) {
    if (!out) return kCVReturnInvalidArgument;
    out->reset();
    std::shared_ptr<IOSurface> surface;
    {
        MutexLock lock(mu_);
        // A threshold of zero or less means no limit; with 3, the call fails while three buffers
        // are out.
        if (aux.allocationThreshold > 0 && outstanding_ >= aux.allocationThreshold)
            return kCVReturnWouldExceedAllocationThreshold;
        const std::int64_t now = clock::uptimeMicros();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            // A texture still uses it, or an upload still reads it.
            if (it->surface->isInUse() || it->surface->isLocked()) continue;
            surface = std::move(it->surface);
            idle_.erase(it);
            break;
        }
        // Runs after the pick, so the surface just chosen can't be aged out.
        ageOutLocked(now);
        // Claimed before the lock is dropped, so concurrent callers see this buffer in their
        // threshold check; the failure paths below must undo it.
        ++outstanding_;
    }
    if (!surface) {
        // Not zeroed: whoever takes a buffer writes its picture, as for a
        // recycled one; zeroing first would touch every page twice.
        CVReturn st = PixelBuffer::makeSurface(attrs_.width, attrs_.height, attrs_.pixelFormats.front(),
                                               attrs_.bytesPerRowAlignment, &surface, false);
        if (st != kCVReturnSuccess) {
            MutexLock lock(mu_);
            --outstanding_;
            return st == kCVReturnAllocationFailed ? kCVReturnPoolAllocationFailed : st;
        }
        MutexLock lock(mu_);
        ++created_;
    }
    PixelBuffer* raw = new (std::nothrow) PixelBuffer();
    if (!raw) {
        MutexLock lock(mu_);
        --outstanding_;
        return kCVReturnPoolAllocationFailed;
    }
    raw->width_ = surface->width();
    raw->height_ = surface->height();
    raw->format_ = surface->pixelFormat();
    raw->planar_ = surface->planeCount() > 0;
    raw->surface_ = std::move(surface);
    raw->surface_->incrementUseCount();  // released by the buffer's destructor
    std::weak_ptr<PixelBufferPool> weak = weak_from_this();
    *out = PixelBufferRef(raw, [weak](PixelBuffer* pb) {
        // This copy keeps the surface alive past the buffer's deletion.
        std::shared_ptr<IOSurface> s = pb->surface_;
        // Attachments (possibly other buffers) and the buffer's use of the
        // surface go before the surface returns.
        delete pb;
        // The weak pointer lets buffers outlive the pool; if it is gone, the surface is simply
        // released.
        if (auto pool = weak.lock()) pool->recycle(std::move(s));
    });
    return kCVReturnSuccess;
}

void PixelBufferPool::recycle(std::shared_ptr<IOSurface> surface) {
    MutexLock lock(mu_);
    --outstanding_;
    const std::int64_t now = clock::uptimeMicros();
    // Appending keeps the list ordered by return time, oldest in front, which ageOutLocked()
    // depends on.
    idle_.push_back({std::move(surface), now});
    ageOutLocked(now);
}

// The caller must hold mu_. A maximum age of zero turns ageing off. Buffers in use count towards
// the minimum: with a minimum of 3, two idle and two out, one old surface goes and the loop then
// stops at 3.
void PixelBufferPool::ageOutLocked(std::int64_t now) {
    if (poolAttrs_.maximumBufferAgeSeconds <= 0) return;
    const auto maxAge = static_cast<std::int64_t>(poolAttrs_.maximumBufferAgeSeconds * 1e6);
    while (!idle_.empty() && static_cast<int>(idle_.size()) + outstanding_ > poolAttrs_.minimumBufferCount &&
           now - idle_.front().since >= maxAge)
        idle_.pop_front();
}

void PixelBufferPool::flush(std::uint32_t flags) {
    // Declared before the lock so it is destroyed after the unlock: the pool's references to the
    // surfaces are dropped without holding up other threads.
    std::deque<Idle> dropped;
    MutexLock lock(mu_);
    if (flags & kCVPixelBufferPoolFlushExcessBuffers) {
        while (!idle_.empty() && static_cast<int>(idle_.size()) + outstanding_ > poolAttrs_.minimumBufferCount) {
            dropped.push_back(std::move(idle_.front()));
            idle_.pop_front();
        }
    } else {
        // Without the excess flag the whole idle list goes, whatever the minimum; buffers still
        // out return to the pool later as usual.
        dropped.swap(idle_);
    }
}

int PixelBufferPool::outstandingCount() const {
    MutexLock lock(mu_);
    return outstanding_;
}

int PixelBufferPool::idleCount() const {
    MutexLock lock(mu_);
    return static_cast<int>(idle_.size());
}

// A running total that includes the probe's surface; reuse doesn't raise it and dropping surfaces
// doesn't lower it.
std::int64_t PixelBufferPool::surfacesCreated() const {
    MutexLock lock(mu_);
    return created_;
}

}  // namespace platform
