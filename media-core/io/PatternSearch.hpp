// qxresil::findPatternForward: the first offset of a 4-byte pattern in a byte
// range of a file, read through a growing window so that short searches read
// little and long ones few times (64 KiB first, doubling up to 1 MiB).
//
// Threads: a cache belongs to one thread at a time. Each thread has a hidden
// cache of its own (released when the thread ends) that a call without a
// cache uses, reset at each such call; a caller that searches one file again
// and again passes its own cache so the window survives between calls.
#pragma once

#include "io/PositionalReader.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace qxresil {

struct PatternSearchCache {
    std::vector<std::uint8_t> buffer;  // 1 MiB + 64 bytes once used
    std::int64_t windowStart = -1;     // file offset of buffer[0]; -1 empty
    std::int64_t windowLen = 0;
    std::int64_t chunk = 64 << 10;  // the next read's size
    void reset() {
        windowStart = -1;
        windowLen = 0;
        chunk = 64 << 10;
    }
};

// Searches [from, end) for the 4 pattern bytes (wholly inside the range);
// false when not found, aborted (abort polled before every read) or
// unreadable. found is set only on success.
bool findPatternForward(const qx::PositionalReader& reader, std::int64_t from, std::int64_t end,
                        const std::uint8_t pattern[4], std::int64_t& found, const std::function<bool()>* abort,
                        PatternSearchCache* cache);

}  // namespace qxresil
