// The planners' block cache: repair planners read box headers and index
// entries in small clustered reads at scattered offsets, so reads of up to
// 32 KiB are served from two 64 KiB blocks and a miss refills the least
// recently used block with one 64 KiB read. Larger reads go straight through.
#pragma once

#include "io/PositionalReader.hpp"
#include "platform/ThreadSafety.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qx {

// Threads: any; lookups and installs take the cache's lock, the fill of a
// block runs outside it (so a slow or abandoned fill never holds up another
// planner), and two planners at once each see correct bytes.
class PlanBlockCache {
public:
    static constexpr std::uint64_t kBlockBytes = 64 * 1024;
    static constexpr std::uint64_t kCachedReadMax = 32 * 1024;

    // servesShortTail: a block that a fill left short (the end of the file)
    // also serves reads that run past its end. Only for caches that live no
    // longer than one planner call: a file may grow behind a longer-lived one.
    explicit PlanBlockCache(bool servesShortTail) : servesShortTail_(servesShortTail) {}

    // The same result as inner(offset, buffer, length) would give; fills call
    // inner with 64 KiB at the requested offset.
    std::int64_t read(std::int64_t offset, std::uint8_t* buffer, std::uint64_t length, const PositionalReader& inner);
    // Frees both blocks (a stream that ended needs them no more).
    void release();

private:
    // Block buffers are never zero-filled: a fill writes what it returns
    // and only those bytes are served.
    using Buffer = std::unique_ptr<std::uint8_t[]>;
    struct Block {
        Buffer bytes;
        std::int64_t offset = -1;  // -1: empty
        std::int64_t length = 0;
        std::uint64_t stamp = 0;
    };

    const bool servesShortTail_;
    platform::Mutex mutex_;
    std::array<Block, 2> blocks_ GUARDED_BY(mutex_);
    Buffer spare_ GUARDED_BY(mutex_);  // the buffer a fill replaced, for the next fill
    std::uint64_t clock_ GUARDED_BY(mutex_) = 0;
};

// Same results as `reader`, through a fresh PlanBlockCache shared by the
// returned reader and its copies.
PositionalReader qxOpenPlanCachedReader(PositionalReader reader);

}  // namespace qx
