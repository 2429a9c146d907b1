// Positional reads of the local I/O for auxiliary readers (growth checks,
// repairs, planners). They share the reader thread with the AVIO path through
// the channel's hand-off and read through a bounce buffer the thread may keep
// writing into after an abort.
#include "demux/LocalFileIO.hpp"

#include "io/IoSwitches.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx {

namespace {
// Caps a newly made bounce buffer at 1 MiB, so a 3 MiB readAt that allocates one is split over
// several requests.
constexpr std::uint64_t kBounceChunk = 1 << 20;
constexpr std::size_t kBounceShrinkAbove = 512 * 1024;
}  // namespace

// Returns the bytes read, fewer than asked at the end of the file, or a negative AVERROR. An error
// after some successful passes hides their count, though buffer already holds those bytes.
std::int64_t LocalFileIO::readAt(std::int64_t offset, std::uint8_t* buffer, std::uint64_t length,
                                 bool keepBounceBuffer) {
    if (offset < 0 || fd() < 0 || (!buffer && length > 0)) return AVERROR(EINVAL);
    if (aborted()) return AVERROR_EXIT;
    if (length == 0) return 0;
    std::int64_t preSleepUs = qxAuxStallMs() * 1000;

    IoBufferRef bounce;
    if (channel_->workerMode()) {
        {
            // Moving the buffer out under the lock gives it one owner: a second caller arriving
            // meanwhile finds the member empty and makes its own.
            platform::MutexLock lock(bounceMutex_);
            bounce = std::move(bounceBuffer_);
        }
        const std::uint64_t need = std::min(length, kBounceChunk);
        // Drops an oversized leftover: a kept 1 MiB buffer goes when 100 KiB is needed (below a
        // quarter, 256 KiB) but stays for 300 KiB.
        if (bounce && bounce->capacity() > kBounceShrinkAbove && need < bounce->capacity() / 4) bounce.reset();
        if (!bounce || bounce->capacity() < need) bounce = IoBuffer::make(static_cast<size_t>(need));
    }

    std::uint64_t total = 0;
    std::int64_t result = 0;
    while (total < length) {
        const std::uint64_t remaining = length - total;
        ReadResult rr;
        // Also null in worker mode if the allocation gave nothing; the read then goes inline,
        // straight into the caller's buffer.
        if (bounce) {
            const std::uint64_t chunk = std::min<std::uint64_t>(remaining, bounce->capacity());
            rr = channel_->request(offset + static_cast<std::int64_t>(total), bounce, static_cast<std::int64_t>(chunk),
                                   preSleepUs);
            if (rr.abandoned) {
                bounce.reset();  // the reader thread keeps its own reference
                return AVERROR_EXIT;
            }
            if (rr.length > 0) std::memcpy(buffer + total, bounce->data(), static_cast<size_t>(rr.length));
        } else {
            rr = channel_->readInline(offset + static_cast<std::int64_t>(total), buffer + total,
                                      static_cast<std::int64_t>(remaining), preSleepUs);
        }
        // The debug stall delays just the first pass, not each chunk.
        preSleepUs = 0;
        if (rr.length < 0) {
            // EINTR is reported as an abort, and a failure without an errno becomes EIO so the
            // result stays negative.
            result = rr.error == EINTR ? AVERROR_EXIT : AVERROR(rr.error ? rr.error : EIO);
            break;
        }
        if (rr.length == 0) break;
        total += static_cast<std::uint64_t>(rr.length);
    }
    if (keepBounceBuffer && bounce) {
        platform::MutexLock lock(bounceMutex_);
        // With several readers finishing, the first buffer back is kept and the others are freed.
        if (!bounceBuffer_) bounceBuffer_ = std::move(bounce);
    }
    return result < 0 ? result : static_cast<std::int64_t>(total);
}

// Tries the filled slots, then the pending read-ahead, then the file. It uses the slots and
// aheadSlot_ without taking a lock here, so it must stay on the AVIO thread.
std::int64_t LocalFileIO::readOnAvioThread(std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    if (offset < 0 || !buffer || length == 0 || length > static_cast<std::uint64_t>(INT64_MAX - offset))
        return kNotServed;
    if (aborted()) return AVERROR_EXIT;
    std::int64_t n = copyFromReadSlots(offset, buffer, length);
    if (n >= 0) return n;
    // A check that reads just past the bytes delivered (the next tag or box
    // header) lands in the read-ahead the AVIO reads will collect next anyway.
    const std::int64_t end = offset + static_cast<std::int64_t>(length);
    // Half-open overlap: with 1000 to 2000 pending, a read of 990 to 1010 waits for it, one of 900
    // to 1000 does not.
    if (aheadSlot_ >= 0 && offset < aheadOffset_ + aheadLength_ && end > aheadOffset_) {
        if (!settleReadAhead()) return AVERROR_EXIT;
        n = copyFromReadSlots(offset, buffer, length);
        if (n >= 0) return n;
    }
    if (remoteVolume || qxAuxStallMs() > 0) return kNotServed;
    checkReadsFromFile_.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t total = 0;
    while (total < length) {
        const ReadResult rr = channel_->readInline(offset + static_cast<std::int64_t>(total), buffer + total,
                                                   static_cast<std::int64_t>(length - total), 0);
        if (rr.length < 0) return rr.error == EINTR ? AVERROR_EXIT : AVERROR(rr.error ? rr.error : EIO);
        if (rr.length == 0) break;
        total += static_cast<std::uint64_t>(rr.length);
    }
    return static_cast<std::int64_t>(total);
}

void LocalFileIO::releaseScratch() {
    {
        // Affects only the parked buffer; one that a running readAt has taken can be parked again
        // afterwards.
        platform::MutexLock lock(bounceMutex_);
        bounceBuffer_ = IoBufferRef{};
    }
    planCache_.release();
}

}  // namespace qx
