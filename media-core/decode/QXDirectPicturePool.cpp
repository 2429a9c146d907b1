/*
 * Gives dav1d the memory it decodes into and passes that same memory to the renderer without a
 * copy. dav1d's allocation callback lands in allocate, which reuses or creates a surface slot, or
 * takes a heap block for a picture that stays inside dav1d. The decoder wraps a finished picture
 * with handOut, and the release callback gives the memory back. A slot is free again once dav1d,
 * the consumers and the surface's other users have let go, in whatever order.
 */
#include "decode/QXDirectPicturePool.hpp"

#include "platform/Clock.hpp"
#include "platform/PixelFormat.hpp"

#include <dav1d/dav1d.h>

#include <cerrno>
#include <cstdlib>
#include <new>

using namespace platform;

namespace {

// dav1d's pictures: rows of whole 128-sample blocks, planes padded past
// their last row so its vector code may read beyond the picture.
constexpr int kRowAlign = 128;
constexpr std::size_t kPlanePad = 4096;
constexpr std::size_t kScratchAlign = 64;
constexpr std::size_t kScratchPad = 128;

OSType formatFor(bool highBitDepth, bool fullRange) {
    if (highBitDepth) return fullRange ? kPlanar16FullRange : kPlanar16VideoRange;
    return fullRange ? kCVPixelFormatType_420YpCbCr8PlanarFullRange : kCVPixelFormatType_420YpCbCr8Planar;
}

}  // namespace

std::shared_ptr<IOSurface> createPlanarSurface(int width, int height, bool highBitDepth, OSType format) {
    if (width < 1 || height < 1 || width > kMaxSurfaceDimension || height > kMaxSurfaceDimension) return nullptr;
    const std::size_t b = highBitDepth ? 2 : 1;
    const std::size_t w = static_cast<std::size_t>(width);
    // Example for 1920x1080 in 8 bits: the height rounds up to 1152 and a row stays 1920 bytes, so
    // luma takes 1920 * 1152 + 4096 = 2215936 bytes. Chroma rows are 960 bytes, and each chroma
    // plane takes 960 * 576 + 4096 = 557056.
    const std::size_t alignedHeight = static_cast<std::size_t>((height + kRowAlign - 1) & ~(kRowAlign - 1));
    const std::size_t r0 = ((w + kRowAlign - 1) & ~std::size_t(kRowAlign - 1)) * b;
    const std::size_t s0 = r0 * alignedHeight + kPlanePad;
    const std::size_t r1 = ((w + kRowAlign - 1) / kRowAlign) * (kRowAlign / 2) * b;
    const std::size_t s1 = r1 * (alignedHeight / 2) + kPlanePad;
    IOSurfaceProperties p;
    p.width = width;
    p.height = height;
    p.pixelFormat = format;
    p.allocSize = s0 + 2 * s1;
    p.zeroFill = false;  // dav1d writes every sample of the picture
    const int bpe = static_cast<int>(b);
    p.planes = {{width, height, r0, 0, s0, bpe},
                {(width + 1) / 2, (height + 1) / 2, r1, s0, s1, bpe},
                {(width + 1) / 2, (height + 1) / 2, r1, s0 + s1, s1, bpe}};
    std::shared_ptr<IOSurface> surface;
    if (IOSurface::create(p, &surface) != kIOReturnSuccess) return nullptr;
    return surface;
}

QXDirectPicturePool::QXDirectPicturePool(bool fullRange) { fullRange_ = fullRange; }

// dav1d must have released its pictures before this runs: held slots are freed too, and a later
// release callback would reach a dead pool. Consumers may live longer, since each keeps its own
// reference to the pixel buffer and the counter.
QXDirectPicturePool::~QXDirectPicturePool() {
    MutexLock lock(mutex_);
    for (auto& slot : slots_) freeSlot(*slot);
    for (auto& block : freeScratch_) std::free(block->data);
}

// Takes effect at the next allocate, where the changed format retires the slots of the old range.
void QXDirectPicturePool::setFullRange(bool fullRange) {
    MutexLock lock(mutex_);
    fullRange_ = fullRange;
}

int QXDirectPicturePool::directPictureAlloc(Dav1dPicture* picture, void* cookie) {
    if (!cookie || !picture) return DAV1D_ERR(ENOMEM);
    return static_cast<QXDirectPicturePool*>(cookie)->allocate(picture);
}

void QXDirectPicturePool::directPictureRelease(Dav1dPicture* picture, void* cookie) {
    if (cookie && picture) static_cast<QXDirectPicturePool*>(cookie)->release(picture);
}

bool QXDirectPicturePool::reusable(const QXDirectPictureSlot& slot) {
    // No hand-out held and one surface use (the pool's buffer): no consumer
    // and no texture reads this memory any more. Both counts are read with
    // acquire order against their release by the last reader.
    return !slot.held && !slot.stale && slot.pixelBuffer &&
           slot.consumers->load(std::memory_order_acquire) == 0 && slot.surface->useCount() < 2;
}

void QXDirectPicturePool::freeSlot(QXDirectPictureSlot& slot) {
    if (slot.locked && slot.surface) slot.surface->unlock(0);
    slot.locked = false;
    slot.pixelBuffer.reset();  // consumers that still retain it keep it alive
    slot.surface.reset();
}

int QXDirectPicturePool::allocate(Dav1dPicture* picture) {
    const Dav1dPictureParameters& pp = picture->p;
    if (pp.layout != DAV1D_PIXEL_LAYOUT_I420 || (pp.bpc != 8 && pp.bpc != 10) || pp.w < 1 || pp.h < 1)
        return DAV1D_ERR(ENOMEM);
    const bool highBitDepth = pp.bpc == 10;
    MutexLock lock(mutex_);
    const Dav1dFrameHeader* fh = picture->frame_hdr;
    // width[0] is the coded width and width[1] the width after super-resolution. If they differ
    // and the picture is as wide as width[0], it is the intermediate one, which is not shown and
    // needs no surface.
    if (fh && fh->width[0] != fh->width[1] && pp.w == fh->width[0]) return allocateScratch(picture);

    const OSType format = formatFor(highBitDepth, fullRange_);
    if (pp.w != width_ || pp.h != height_ || format != format_) {
        // A held slot must survive here, because dav1d may still write to it or read it as a
        // reference. It is only marked, and sweep frees it after the release.
        for (auto it = slots_.begin(); it != slots_.end();) {
            if ((*it)->held) {
                (*it)->stale = true;
                ++it;
            } else {
                freeSlot(**it);
                it = slots_.erase(it);
            }
        }
        width_ = pp.w;
        height_ = pp.h;
        format_ = format;
    }
    QXDirectPictureSlot* slot = nullptr;
    // The first reusable slot in list order wins, so the later ones fall idle when fewer are
    // needed and sweep can drop them.
    for (auto& s : slots_) {
        if (reusable(*s)) {
            slot = s.get();
            ++stats_.slotsReused;
            break;
        }
    }
    if (!slot) {
        auto fresh = std::make_unique<QXDirectPictureSlot>();
        fresh->surface = createPlanarSurface(pp.w, pp.h, highBitDepth, format);
        if (!fresh->surface) return DAV1D_ERR(ENOMEM);
        if (PixelBuffer::createWithIOSurface(fresh->surface, nullptr, &fresh->pixelBuffer) != kCVReturnSuccess ||
            !fresh->pixelBuffer)
            return DAV1D_ERR(ENOMEM);
        fresh->format = format;
        slot = fresh.get();
        slots_.push_back(std::move(fresh));
        ++stats_.slotsCreated;
        stats_.peakSlots = std::max<std::uint64_t>(stats_.peakSlots, slots_.size());
    }
    slot->held = true;
    // A reused slot starts as a new picture; with the old mark left on, handOut would report it as
    // repeated.
    slot->handedOut = false;
    slot->idleSinceUs = 0;
    if (!slot->locked && slot->surface->lock(0) == kIOReturnSuccess) slot->locked = true;
    for (int i = 0; i < 3; ++i) picture->data[i] = slot->surface->baseAddressOfPlane(static_cast<std::size_t>(i));
    picture->stride[0] = static_cast<ptrdiff_t>(slot->surface->bytesPerRowOfPlane(0));
    picture->stride[1] = static_cast<ptrdiff_t>(slot->surface->bytesPerRowOfPlane(1));
    // release and handOut read this pointer back as a QXDirectAllocation, so that base must stay
    // at the start of both structs for its scratch flag to be found.
    picture->allocator_data = slot;
    return 0;
}

int QXDirectPicturePool::allocateScratch(Dav1dPicture* picture) {
    const Dav1dPictureParameters& pp = picture->p;
    const int shift = pp.bpc > 8 ? 1 : 0;
    std::size_t lumaStride = static_cast<std::size_t>((pp.w + kRowAlign - 1) & ~(kRowAlign - 1)) << shift;
    std::size_t chromaStride = lumaStride / 2;
    // Strides that are multiples of 1024 bytes put many rows into the same cache sets, so 64 bytes
    // are added. A width of 960 in 8 bits rounds up to 1024 and becomes 1088; the chroma stride
    // was halved before that and stays 512.
    if (lumaStride % 1024 == 0) lumaStride += 64;
    if (chromaStride % 1024 == 0) chromaStride += 64;
    const std::size_t alignedHeight = static_cast<std::size_t>((pp.h + kRowAlign - 1) & ~(kRowAlign - 1));
    const std::size_t lumaSize = lumaStride * alignedHeight;
    const std::size_t chromaSize = chromaStride * (alignedHeight / 2);
    const std::size_t size = lumaSize + 2 * chromaSize + kScratchPad;

    std::unique_ptr<QXScratchBlock> block;
    for (auto it = freeScratch_.begin(); it != freeScratch_.end(); ++it) {
        if ((*it)->size == size) {
            block = std::move(*it);
            freeScratch_.erase(it);
            ++stats_.scratchReused;
            break;
        }
    }
    if (!block) {
        block = std::make_unique<QXScratchBlock>();
        block->scratch = true;
        // aligned_alloc wants a multiple of the alignment. block->size keeps the unrounded figure,
        // which is the one compared on reuse.
        block->data = static_cast<std::uint8_t*>(std::aligned_alloc(kScratchAlign, (size + kScratchAlign - 1) &
                                                                                      ~(kScratchAlign - 1)));
        if (!block->data) return DAV1D_ERR(ENOMEM);
        block->size = size;
        ++stats_.scratchCreated;
    }
    picture->data[0] = block->data;
    picture->data[1] = block->data + lumaSize;
    picture->data[2] = block->data + lumaSize + chromaSize;
    picture->stride[0] = static_cast<ptrdiff_t>(lumaStride);
    picture->stride[1] = static_cast<ptrdiff_t>(chromaStride);
    picture->allocator_data = block.release();  // back with the release callback
    return 0;
}

void QXDirectPicturePool::release(Dav1dPicture* picture) {
    auto* allocation = static_cast<QXDirectAllocation*>(picture->allocator_data);
    if (!allocation) return;
    MutexLock lock(mutex_);
    if (allocation->scratch) {
        releaseScratch(static_cast<QXScratchBlock*>(allocation));
        return;
    }
    auto* slot = static_cast<QXDirectPictureSlot*>(allocation);
    // handOut may have unlocked the surface already; the flag keeps it from being unlocked twice.
    if (slot->locked && slot->surface) slot->surface->unlock(0);
    slot->locked = false;
    slot->held = false;
    // sweep is called from here alone, so idle slots age and stale ones leave as pictures come
    // back.
    sweep(clock::uptimeMicros());
}

void QXDirectPicturePool::releaseScratch(QXScratchBlock* block) {
    std::unique_ptr<QXScratchBlock> owned(block);
    // The returning block decides which size is kept: free blocks of another size are dropped, so
    // the list holds one size at a time.
    for (auto it = freeScratch_.begin(); it != freeScratch_.end();) {
        if ((*it)->size != owned->size) {
            std::free((*it)->data);
            it = freeScratch_.erase(it);
        } else {
            ++it;
        }
    }
    if (freeScratch_.size() >= kMaxFreeScratch) {
        std::free(owned->data);
        return;
    }
    freeScratch_.push_back(std::move(owned));
}

void QXDirectPicturePool::sweep(std::int64_t nowUs) {
    std::size_t idleSeen = 0;
    for (auto it = slots_.begin(); it != slots_.end();) {
        QXDirectPictureSlot& s = **it;
        bool drop = false;
        if (s.stale) {
            drop = !s.held;
        } else if (!reusable(s)) {
            s.idleSinceUs = 0;
        } else {
            if (s.idleSinceUs == 0) s.idleSinceUs = nowUs > 0 ? nowUs : 1;
            // The counter must move for each idle slot, so it stands before the time test. With
            // four idle slots the first two stay however old they are, and the third and fourth go
            // after 2000000 µs of idleness.
            drop = ++idleSeen > kKeptIdleSlots && nowUs - s.idleSinceUs >= kIdleSlotLifetimeUs;
        }
        if (drop) {
            freeSlot(s);
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }
}

bool QXDirectPicturePool::handOut(void* allocation, PixelBufferRef* buffer, bool* repeated) {
    auto* a = static_cast<QXDirectAllocation*>(allocation);
    if (!a || a->scratch) return false;
    MutexLock lock(mutex_);
    auto* slot = static_cast<QXDirectPictureSlot*>(a);
    if (!slot->pixelBuffer) return false;
    if (slot->locked) {
        slot->surface->unlock(0);
        slot->locked = false;
    }
    *repeated = slot->handedOut;
    slot->handedOut = true;
    // The consumer's reference is a hand-out of its own: the pool's buffer
    // stays alive in it, and its last release hands the slot back.
    std::shared_ptr<std::atomic<int>> consumers = slot->consumers;
    // Relaxed order is enough here: the increment happens under the mutex, which both callers of
    // reusable hold as well.
    consumers->fetch_add(1, std::memory_order_relaxed);
    PixelBuffer* picture = slot->pixelBuffer.get();
    *buffer = PixelBufferRef(picture, [keep = slot->pixelBuffer, consumers](PixelBuffer*) mutable {
        // The buffer reference must go before the count drops; otherwise the pool could read 0 and
        // reuse the slot while this consumer still held it.
        keep.reset();
        consumers->fetch_sub(1, std::memory_order_release);
    });
    return true;
}

QXDirectPoolStats QXDirectPicturePool::stats() const {
    MutexLock lock(mutex_);
    return stats_;
}

QXDirectPoolCensus QXDirectPicturePool::census() const {
    MutexLock lock(mutex_);
    QXDirectPoolCensus c;
    c.slots = slots_.size();
    // One slot can add to several counts: a picture that dav1d keeps as a reference while a
    // consumer shows it is both heldByDecoder and retained.
    for (const auto& s : slots_) {
        if (s->held) ++c.heldByDecoder;
        if (s->consumers->load(std::memory_order_acquire) > 0) ++c.retained;
        if (s->surface && s->surface->useCount() > 1) ++c.inGpuUse;
        if (s->idleSinceUs != 0) ++c.idle;
        if (s->stale) ++c.stale;
        if (s->surface) c.bytes += s->surface->allocSize();
    }
    c.freeScratch = freeScratch_.size();
    for (const auto& b : freeScratch_) c.bytes += b->size;
    return c;
}
