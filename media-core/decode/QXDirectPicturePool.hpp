// QXDirectPicturePool: the memory dav1d decodes into on the software
// decoder's direct AV1 path. Every output picture gets a slot: a three-plane
// surface laid out the way dav1d wants its pictures (128-sample rows, planes
// padded) and one pixel buffer on it, which is handed to the renderer as it
// is. A slot goes back to dav1d only when dav1d released it, nobody else
// retains its buffer and no texture uses its surface.
//
// - Formats: 'y420'/'f420' for 8-bit, 'Y3LV'/'Y3LF' for 10-bit pictures, by
//   the pool's range; other layouts and depths are refused (the decoder falls
//   back to libavcodec before dav1d asks for them).
// - A size or format change retires the old slots: free ones at once, those
//   dav1d still holds when it releases them.
// - Idle slots beyond the first two are freed after 2 s of idleness.
// - Pre-upscale pictures of super-resolution frames never leave dav1d: they
//   live in plain heap blocks, reused by exact size, at most 3 kept.
//
// Threads: dav1d calls alloc and release from its own threads while the
// decoder thread hands pictures out; one mutex serialises every slot and
// scratch change.
#pragma once

#include "platform/IOSurface.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct Dav1dPicture;

// What a picture's allocator_data points at: a slot or a scratch block.
struct QXDirectAllocation {
    bool scratch = false;
};

struct QXDirectPictureSlot : QXDirectAllocation {
    std::shared_ptr<platform::IOSurface> surface;
    platform::PixelBufferRef pixelBuffer;  // the pool's own reference
    // Hand-outs still held by consumers. Each hand-out is a reference of its
    // own whose last release counts down here (release order), and the pool
    // reuses the slot only once it reads 0 (acquire order): every read of a
    // consumer happens before dav1d writes the surface again. The shared
    // counter outlives the pool for consumers that outlive it.
    std::shared_ptr<std::atomic<int>> consumers = std::make_shared<std::atomic<int>>(0);
    platform::OSType format = 0;
    bool held = false;       // dav1d owns the picture
    bool locked = false;     // the surface is locked for dav1d's writes
    bool stale = false;      // made for an earlier size or format
    bool handedOut = false;  // wrapped into an output at least once
    std::int64_t idleSinceUs = 0;  // 0: not idle
};

struct QXScratchBlock : QXDirectAllocation {
    std::uint8_t* data = nullptr;  // 64-byte aligned
    std::size_t size = 0;
};

struct QXDirectPoolStats {
    std::uint64_t slotsCreated = 0;
    std::uint64_t slotsReused = 0;
    std::uint64_t peakSlots = 0;
    std::uint64_t scratchCreated = 0;
    std::uint64_t scratchReused = 0;
};

// The slots as they are now.
struct QXDirectPoolCensus {
    std::size_t slots = 0;
    std::size_t heldByDecoder = 0;  // dav1d holds the picture
    std::size_t retained = 0;       // a consumer retains the buffer
    std::size_t inGpuUse = 0;       // a texture uses the surface
    std::size_t idle = 0;
    std::size_t stale = 0;
    std::size_t freeScratch = 0;
    std::size_t bytes = 0;  // slot surfaces and free scratch blocks
};

// A surface for one output picture of w × h in the given format (16-bit
// samples when highBitDepth), laid out for dav1d; null when it cannot be made.
std::shared_ptr<platform::IOSurface> createPlanarSurface(int width, int height, bool highBitDepth,
                                                         platform::OSType format);

class QXDirectPicturePool {
public:
    // Idle slots always kept, and how long further idle slots stay.
    static constexpr std::size_t kKeptIdleSlots = 2;
    static constexpr std::int64_t kIdleSlotLifetimeUs = 2000000;
    // Free scratch blocks kept.
    static constexpr std::size_t kMaxFreeScratch = 3;

    explicit QXDirectPicturePool(bool fullRange);
    ~QXDirectPicturePool();
    QXDirectPicturePool(const QXDirectPicturePool&) = delete;
    QXDirectPicturePool& operator=(const QXDirectPicturePool&) = delete;

    // dav1d's picture allocator callbacks; cookie is the pool.
    static int directPictureAlloc(Dav1dPicture* picture, void* cookie);
    static void directPictureRelease(Dav1dPicture* picture, void* cookie);

    void setFullRange(bool fullRange);

    // The decoder wraps a picture: unlocks its surface and marks the slot
    // handed out. The slot's buffer (retained) goes to *buffer and whether it
    // was handed out before to *repeated. False when allocation is no slot
    // of this pool with a buffer (a scratch block, or nothing).
    bool handOut(void* allocation, platform::PixelBufferRef* buffer, bool* repeated);

    QXDirectPoolStats stats() const;
    QXDirectPoolCensus census() const;

private:
    int allocate(Dav1dPicture* picture);
    void release(Dav1dPicture* picture);
    int allocateScratch(Dav1dPicture* picture) REQUIRES(mutex_);
    void releaseScratch(QXScratchBlock* block) REQUIRES(mutex_);
    void sweep(std::int64_t nowUs) REQUIRES(mutex_);
    static bool reusable(const QXDirectPictureSlot& slot);
    static void freeSlot(QXDirectPictureSlot& slot);

    mutable platform::Mutex mutex_;
    std::vector<std::unique_ptr<QXDirectPictureSlot>> slots_ GUARDED_BY(mutex_);
    std::vector<std::unique_ptr<QXScratchBlock>> freeScratch_ GUARDED_BY(mutex_);
    int width_ GUARDED_BY(mutex_) = 0;
    int height_ GUARDED_BY(mutex_) = 0;
    platform::OSType format_ GUARDED_BY(mutex_) = 0;
    bool fullRange_ GUARDED_BY(mutex_) = false;
    QXDirectPoolStats stats_ GUARDED_BY(mutex_);
};
