// The AVIO read and seek callbacks of the local I/O: cut ranges and the noise
// watch, the read-ahead slots, the zero tail up to the readable end and the
// patch overlay.
#include "demux/LocalFileIO.hpp"

#include "demux/SourceReadFailure.hpp"
#include "io/PatchOverlay.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace qx {

namespace {
// A read that wanders this far through bytes without a delivered packet is
// stopped, so the content map can jump over undecodable noise.
constexpr std::int64_t kNoiseWatchBytes = 16 * 1024 * 1024;
// A slot buffer unused for this many slot uses is freed.
constexpr std::int64_t kSlotStaleUses = 64;
// Direct fills after a jump: this many bytes each until the run since the
// jump reaches kFullFillAfterBytes.
constexpr int kFillAfterJump = 32 * 1024;
constexpr std::int64_t kFullFillAfterBytes = 256 * 1024;
}  // namespace

int LocalFileIO::avioRead(void* opaque, std::uint8_t* buffer, int length) {
    auto* io = static_cast<LocalFileIO*>(opaque);
    if (length <= 0 || !buffer) return AVERROR(EINVAL);
    // A check run from inside this read (a delivery watch) must not take
    // libavformat's buffer for settled bytes while it is being filled.
    struct Reading {
        bool& flag;
        explicit Reading(bool& f) : flag(f) { flag = true; }
        ~Reading() { flag = false; }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
    } const reading(io->avioReading_);
    const std::int64_t old = io->position;
    if (io->readLimit >= 0) {
        if (old >= io->readLimit) return AVERROR_EOF;
        length = static_cast<int>(std::min<std::int64_t>(length, io->readLimit - old));
    }

    if (io->growthMode() == 0 && (io->truncationWatch || !io->cutRanges.empty())) {
        const auto& cuts = io->cutRanges;
        auto after = std::upper_bound(cuts.begin(), cuts.end(), old,
                                      [](std::int64_t pos, const auto& range) { return pos < range.first; });
        if (after != cuts.begin() && std::prev(after)->second > old) {
            io->cutHitPos = old;
            return AVERROR_EOF;
        }
        if (io->truncationWatch && io->bytesSincePacket >= kNoiseWatchBytes) {
            io->truncationPos = old;
            return AVERROR_EOF;
        }
        if (after != cuts.end() && after->first < old + length) length = static_cast<int>(after->first - old);
    }

    int r = io->readFromFile(buffer, length);
    if (r > 0 && io->truncationWatch) io->bytesSincePacket += r;

    std::int64_t size, logicalEnd;
    qxresil::SharedPatchOverlay overlay;
    {
        platform::MutexLock lock(io->sizeMutex_);
        size = io->identity_.size;
        logicalEnd = io->logicalEnd_;
        overlay = io->overlay_;
    }

    // Patches beyond the physical end: the stretch up to them reads as zeros.
    if (size < logicalEnd && old < logicalEnd) {
        if (r < 0 && r != AVERROR_EOF) return r;
        const bool stoppedInTail = r < 0 || (old + r >= size && old + r < logicalEnd);
        if (stoppedInTail) {
            const std::int64_t d = std::min<std::int64_t>(logicalEnd - old, length);
            const std::int64_t s = std::max(r, 0);
            if (s < d) {
                std::memset(buffer + s, 0, static_cast<size_t>(d - s));
                io->position = old + d;
                r = static_cast<int>(d);
            }
        }
    }
    if (r <= 0) return r;
    if (overlay) overlay->lay(old, buffer, r);
    if (io->deliveryWatch) io->deliveryWatch(old, buffer, r);
    return r;
}

std::int64_t LocalFileIO::avioSeek(void* opaque, std::int64_t offset, int whence) {
    auto* io = static_cast<LocalFileIO*>(opaque);
    whence &= ~AVSEEK_FORCE;
    std::int64_t end = io->logicalEnd();
    if (io->readLimit >= 0) end = std::min(end, io->readLimit);
    if (whence == AVSEEK_SIZE && io->sizeWaitsAtWriteFront && io->readLimit < 0 && io->position >= end) {
        const int w = io->waitForGrowth(-1, 16 * 1024);
        if (w < 0 && w != AVERROR_EOF) return w;
        end = io->logicalEnd();
    }
    std::int64_t base;
    switch (whence) {
    case AVSEEK_SIZE: return end;
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = io->position; break;
    case SEEK_END: base = end; break;
    default: return AVERROR(EINVAL);
    }
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset)) return AVERROR(EINVAL);
    const std::int64_t target = base + offset;
    if (target < 0) return AVERROR(EINVAL);
    if (target == io->position) return target;
    // A read-ahead the new position does not need is settled now: left in
    // flight it would keep its slot and no read-ahead would be posted again.
    // Only local volumes read ahead, so the wait is one short local read.
    if (io->aheadSlot_ >= 0 && (target < io->aheadOffset_ || target >= io->aheadOffset_ + io->aheadLength_))
        io->settleReadAhead();
    // Back into the bytes a direct read just delivered is a short step the
    // page cache serves, not a jump.
    bool inSlot = target >= io->directOffset_ && target < io->directEnd_;
    if (io->slotsUsable()) {
        for (const auto& s : io->slots_)
            if (s.length > 0 && target >= s.offset && target < s.offset + s.length) inSlot = true;
    }
    if (!inSlot) {
        io->jumpCount_.fetch_add(1, std::memory_order_relaxed);
        io->bytesSinceJump_ = 0;
    }
    io->position = target;
    return target;
}

bool LocalFileIO::avioBytesAreStored(std::int64_t offset, std::uint64_t length) const {
    if (avioReading_ || offset < 0 || overlayGeneration() != 0 || !slotsUsable()) return false;
    return length <= static_cast<std::uint64_t>(std::max<std::int64_t>(size() - offset, 0));
}

bool LocalFileIO::slotsUsable() const {
    // Bytes a writer may still change are never served from memory.
    const int mode = growthMode();
    if (remoteVolume || mode == kGrowthSettled) return true;
    if (sparseDownload.load()) return false;
    return mode == kGrowthNone || mode > kGrowthSettled || size() != growth.baselineSize;
}

std::int64_t LocalFileIO::copyFromReadSlots(std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) const {
    if (offset < 0 || length == 0 || buffer == nullptr || !slotsUsable()) return -1;
    // A range across the end of one fill continues in the next one.
    std::uint64_t done = 0;
    while (done < length) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        const Slot* found = nullptr;
        for (int i = 0; i < 3 && !found; ++i) {
            // A slot a read-ahead is filling belongs to the reader thread until settled.
            const Slot& s = slots_[i];
            if (i != aheadSlot_ && s.length > 0 && s.buffer && at >= s.offset && at < s.offset + s.length) found = &s;
        }
        if (!found) return -1;
        const std::uint64_t n =
            std::min<std::uint64_t>(length - done, static_cast<std::uint64_t>(found->offset + found->length - at));
        std::memcpy(buffer + done, found->buffer->data() + (at - found->offset), static_cast<size_t>(n));
        done += n;
    }
    return static_cast<std::int64_t>(length);
}

int LocalFileIO::chooseSlot() const {
    // The slot a read-ahead is filling is never chosen.
    for (int i = 0; i < 3; ++i)
        if (i != aheadSlot_ && slots_[i].length > 0 && slots_[i].offset + slots_[i].length == position) return i;
    for (int i = 0; i < 3; ++i)
        if (i != aheadSlot_ && slots_[i].buffer && slots_[i].length == 0) return i;
    for (int i = 0; i < 3; ++i)
        if (i != aheadSlot_ && !slots_[i].buffer) return i;
    int oldest = -1;
    for (int i = 0; i < 3; ++i)
        if (i != aheadSlot_ && (oldest < 0 || slots_[i].stamp < slots_[oldest].stamp)) oldest = i;
    return oldest;
}

void LocalFileIO::dropStaleSlots(int keep) {
    for (int i = 0; i < 3; ++i) {
        if (i == keep || i == aheadSlot_) continue;
        if (slotClock_ - slots_[i].stamp > kSlotStaleUses) {
            slots_[i].buffer.reset();
            slots_[i].length = 0;
        }
    }
}

ReadResult LocalFileIO::readFile(std::int64_t offset, std::uint8_t* target, const IoBufferRef& owned,
                                 std::int64_t length, std::int64_t preSleepUs) {
    // Until the reader thread runs, a local read without an injected stall runs
    // inline (abortable by the wake signal) instead of starting the thread or
    // waiting for it to be scheduled; reads of network volumes and stalled
    // reads always go through the thread, which they start when needed, so an
    // abort can leave them behind.
    const bool viaThread = (channel_->readerReady() && aheadSlot_ < 0) || remoteVolume || preSleepUs > 0;
    if (owned && channel_->workerMode() && viaThread)
        return channel_->request(offset, owned, length, preSleepUs, !remoteVolume);
    return channel_->readInline(offset, owned ? owned->data() : target, length, preSleepUs);
}

int LocalFileIO::readFromFile(std::uint8_t* buffer, int length) {
    // Growth following may ask for the whole read again (the data changed
    // under it, or a waited-for stretch filled).
    for (;;) {
        const int r = readFromFileOnce(buffer, length);
        if (r != kReadAgain) return r;
    }
}

int LocalFileIO::readFromFileOnce(std::uint8_t* buffer, int length) {
    if (aborted()) return AVERROR_EXIT;
    if (const int e = rehearsedReadFailureErrno(); e != 0) {
        readErrors_.fetch_add(1, std::memory_order_relaxed);
        return AVERROR(e);
    }
    if (const int c = readTimeSourceCheck(); c < 0) return c;
    const std::int64_t now = platform::clock::uptimeMicros();
    if (lastIoCell) lastIoCell->store(now, std::memory_order_relaxed);
    const std::int64_t preSleepUs = stallPreSleepUs();
    if (aborted()) return AVERROR_EXIT;

    // Wait for the read-ahead only when it holds the position; any other read
    // goes inline meanwhile instead of queueing behind it.
    if (aheadSlot_ >= 0 && position >= aheadOffset_ && position < aheadOffset_ + aheadLength_ && !settleReadAhead())
        return AVERROR_EXIT;

    std::int64_t want = length;
    const bool usable = slotsUsable();
    if (usable) {
        for (int i = 0; i < 3; ++i) {
            Slot& s = slots_[i];
            if (s.length > 0 && position >= s.offset && position < s.offset + s.length) {
                const std::int64_t n = std::min<std::int64_t>(s.offset + s.length - position, length);
                std::memcpy(buffer, s.buffer->data() + (position - s.offset), static_cast<size_t>(n));
                slotCopyBytes_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
                s.stamp = slotClock_;
                const bool continueAhead = s.readAhead && position == s.offset;
                s.readAhead = false;
                position += n;
                bytesSinceJump_ += n;
                if (continueAhead) postReadAhead(i, slotCapacity_);
                return static_cast<int>(n);
            }
        }
        if (remoteVolume) {
            // Per-request latency dominates on network volumes: read more as a
            // sequential run lengthens.
            const std::int64_t floor = bytesSinceJump_ < 8 * 1024 * 1024    ? 256 * 1024
                                       : bytesSinceJump_ < 24 * 1024 * 1024 ? 512 * 1024
                                                                            : 1024 * 1024;
            want = std::max(want, floor);
        }
    } else {
        for (auto& s : slots_) s.length = 0;
    }

    const std::int64_t t0 = platform::clock::uptimeMicros();
    int slot = -1;
    ReadResult rr;
    // A read that stays on this thread with no read-ahead to follow it (a
    // local file while the reader thread has not been needed: every file at
    // rest) goes straight into libavformat's buffer. Through a slot it would
    // be copied once more, the whole file over, for the few bytes the checks
    // and libavformat's short seeks back read again, which they read from
    // the page cache instead.
    const bool direct = want == length && !remoteVolume && preSleepUs == 0 && !channel_->readerReady();
    // Just after a jump a fill is kept to what libavformat's own file reads
    // take: a demuxer that steps between interleaved tracks (fragmented MP4)
    // jumps every few samples, and each full fill read far more than it used.
    // The read from the start of the file is no jump: its whole fills let the
    // open's delivery watches see as far as they did.
    if (direct && bytesSinceJump_ < kFullFillAfterBytes && jumpCount_.load(std::memory_order_relaxed) > 0)
        length = std::min(length, kFillAfterJump);
    if (want > slotCapacity_ || direct) {
        rr = channel_->readInline(position, buffer, length, preSleepUs);
        directReads_.fetch_add(1, std::memory_order_relaxed);
    } else {
        slot = chooseSlot();
        Slot& s = slots_[slot];
        if (!s.buffer) s.buffer = IoBuffer::make(static_cast<size_t>(slotCapacity_));
        if (!s.buffer) {
            slot = -1;
            rr = channel_->readInline(position, buffer, length, preSleepUs);
        } else {
            s.length = 0;
            rr = readFile(position, nullptr, s.buffer, want, preSleepUs);
            // An abandoned read may still write into this buffer: let it keep
            // it alone and take a fresh one next time.
            if (rr.abandoned) s.buffer.reset();
        }
    }
    const std::int64_t elapsed = platform::clock::uptimeMicros() - t0;
    ioMicros_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)), std::memory_order_relaxed);
    if (rr.abandoned) return AVERROR_EXIT;

    std::int64_t n = rr.length;
    if (n > 0 && zeroScanApplies()) {
        // Zeros a writer has not filled yet are not handed to the decoders,
        // and freshly written bytes are read again until they hold still.
        const std::uint8_t* data = slot >= 0 ? slots_[slot].buffer->data() : buffer;
        std::int64_t l = scanZeroRuns(position, data, n);
        if (l == -2) return kReadAgain;
        if (l < 0) return static_cast<int>(l);
        if (l > 0) {
            const int c = confirmFreshData(position, data, l);
            if (c == -2) return kReadAgain;
            if (c < 0) return c;
        } else if (inPacketRead.load()) {
            const int w = waitForGrowth(position, growth.holeProbeLength);
            if (w > 0) return kReadAgain;
            if (w < 0) return w;
            l = n;
        } else {
            zeroEof.store(true);
            return AVERROR_EOF;
        }
        n = std::min(l, n);
    }
    if (n > 0) {
        const bool sequential = position == lastFillEnd_;
        if (slot < 0) {
            lastFillEnd_ = position + n;
            directOffset_ = position;
            directEnd_ = position + std::min<std::int64_t>(n, length);
        }
        if (slot >= 0) {
            Slot& s = slots_[slot];
            s.offset = position;
            s.length = bytesAreKeepable() ? static_cast<std::int32_t>(n) : 0;
            s.readAhead = false;
            ++slotClock_;
            s.stamp = slotClock_;
            dropStaleSlots(slot);
            lastFillEnd_ = position + n;
        }
        readCount_.fetch_add(1, std::memory_order_relaxed);
        byteCount_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        const std::int64_t delivered = std::min<std::int64_t>(n, length);
        if (slot >= 0) {
            std::memcpy(buffer, slots_[slot].buffer->data(), static_cast<size_t>(delivered));
            slotCopyBytes_.fetch_add(static_cast<std::uint64_t>(delivered), std::memory_order_relaxed);
        }
        position += delivered;
        bytesSinceJump_ += delivered;
        countDelivered(delivered);
        if (slot >= 0 && sequential && n == want && slots_[slot].length > 0) postReadAhead(slot, slotCapacity_);
        return static_cast<int>(delivered);
    }
    if (n == 0) {
        // The end of the physical data: a growing file is waited for here.
        const int w = waitForGrowth(-1, 16 * 1024);
        if (w > 0) return kReadAgain;
        return w == 0 ? AVERROR_EOF : w;
    }
    if (rr.error == EINTR) return AVERROR_EXIT;
    readErrors_.fetch_add(1, std::memory_order_relaxed);
    return AVERROR(rr.error ? rr.error : EIO);
}

void LocalFileIO::countDelivered(std::int64_t) {
    if (!debugLog) return;
    const std::int64_t now = platform::clock::uptimeMicros();
    if (reportStartUs_ == 0) {
        reportStartUs_ = now;
        reportBase_ = stats();
        return;
    }
    if (now - reportStartUs_ < 10000000) return;
    const IoStats cur = stats();
    platform::log::printf("[DemuxIO] 10s: reads=%llu bytes=%.1fMB io=%.0fms jumps=%llu\n",
                          static_cast<unsigned long long>(cur.readCount - reportBase_.readCount),
                          static_cast<double>(cur.byteCount - reportBase_.byteCount) / (1024.0 * 1024.0),
                          static_cast<double>(cur.ioMicros - reportBase_.ioMicros) / 1000.0,
                          static_cast<unsigned long long>(cur.jumpCount - reportBase_.jumpCount));
    reportBase_ = cur;
    reportStartUs_ = now;
}

}  // namespace qx
