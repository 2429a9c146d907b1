/*
 * Answers small positional reads from two cached blocks and fills a missing block with one larger
 * read. A lookup copies out under the lock; a miss takes a buffer, reads into it unlocked, then
 * swaps it into the block with the older stamp under the lock again. The displaced buffer waits in
 * spare_ for the next miss, so buffers circulate instead of being reallocated.
 */
#include "demux/PlanCachedReader.hpp"
#include "platform/ThreadSafety.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace qx {

std::int64_t PlanBlockCache::read(std::int64_t offset, std::uint8_t* buffer, std::uint64_t length,
                                  const PositionalReader& inner) {
    if (length == 0 || length > kCachedReadMax || offset < 0) return inner(offset, buffer, length);
    const std::int64_t end = offset + static_cast<std::int64_t>(length);
    {
        platform::MutexLock lock(mutex_);
        for (auto& b : blocks_) {
            if (b.offset < 0 || b.offset > offset) continue;
            // A short block can answer in part: with 500 bytes held at offset 1000, a read of 200
            // at 1400 returns the last 100.
            const bool covers = b.offset + b.length >= end ||
                                (servesShortTail_ && b.length < static_cast<std::int64_t>(kBlockBytes) &&
                                 offset < b.offset + b.length);
            if (!covers) continue;
            const std::int64_t n =
                std::min<std::int64_t>(b.offset + b.length - offset, static_cast<std::int64_t>(length));
            std::memcpy(buffer, b.bytes.get() + (offset - b.offset), static_cast<size_t>(n));
            b.stamp = ++clock_;
            return n;
        }
    }
    // The fill runs outside the lock into a buffer of its own: the one the
    // last fill replaced when there is one (so a steady scan allocates
    // nothing), else a new one.
    Buffer fresh;
    {
        platform::MutexLock lock(mutex_);
        fresh = std::move(spare_);
    }
    if (!fresh) fresh.reset(new (std::nothrow) std::uint8_t[kBlockBytes]);
    if (!fresh) return inner(offset, buffer, length);
    const std::int64_t got = inner(offset, fresh.get(), kBlockBytes);
    // A failed or empty fill leaves both blocks as they were and is not remembered, so the next
    // read there asks inner again.
    if (got <= 0) {
        platform::MutexLock lock(mutex_);
        if (!spare_) spare_ = std::move(fresh);
        return got;
    }
    const std::int64_t n = std::min<std::int64_t>(got, static_cast<std::int64_t>(length));
    std::memcpy(buffer, fresh.get(), static_cast<size_t>(n));
    platform::MutexLock lock(mutex_);
    // Unused blocks have stamp 0, so the first miss fills block 0 (a tie) and the second fills
    // block 1 before anything is evicted.
    Block& victim = blocks_[1].stamp < blocks_[0].stamp ? blocks_[1] : blocks_[0];
    victim.bytes.swap(fresh);
    victim.offset = offset;
    victim.length = got;
    victim.stamp = ++clock_;
    if (!spare_) spare_ = std::move(fresh);
    return n;
}

PositionalReader qxOpenPlanCachedReader(PositionalReader reader) {
    struct Shared {
        PositionalReader reader;
        PlanBlockCache cache{true};
    };
    auto shared = std::make_shared<Shared>();
    shared->reader = std::move(reader);
    return [shared](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
        return shared->cache.read(offset, buffer, length, shared->reader);
    };
}

void PlanBlockCache::release() {
    platform::MutexLock lock(mutex_);
    for (Block& b : blocks_) {
        b.bytes.reset();
        // The lookup skips negative offsets, so it never touches the freed bytes.
        b.offset = -1;
        b.length = 0;
    }
    spare_.reset();
}

}  // namespace qx
