/*
 * Follows a program stream by adding each structure's decoded length to its offset, and tests
 * whether a packet's end lands on another structure start. Header bytes come through readAt, which
 * serves them from the scratch window. That window is known only by its offset and outlives the
 * call, so one scratch must stay with one source.
 */
#include "demux/PackChain.hpp"

#include "io/PsStructure.hpp"

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

// Up to `want` bytes at `offset`: from the window when it holds them all,
// else the window is refilled from `offset`. The bytes placed.
int readAt(const PositionalReader& reader, std::int64_t offset, std::int64_t fileSize, std::uint8_t* out, int want,
           PackChainScratch& s) {
    auto windowHolds = [&] {
        return s.windowStart >= 0 && offset >= s.windowStart &&
               offset + want <= s.windowStart + static_cast<std::int64_t>(s.window.size());
    };
    if (!windowHolds()) {
        const std::int64_t length = std::max<std::int64_t>(0, std::min(kPackChainWindow, fileSize - offset));
        s.window.resize(static_cast<std::size_t>(length));
        const std::int64_t n = length > 0 ? reader(offset, s.window.data(), static_cast<std::uint64_t>(length)) : 0;
        s.window.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
        s.windowStart = offset;
    }
    // The second test fails when the refill came back short; the direct read may then place fewer
    // bytes than asked, which callers must check.
    if (windowHolds()) {
        std::memcpy(out, s.window.data() + (offset - s.windowStart), static_cast<std::size_t>(want));
        return want;
    }
    const std::int64_t n = reader(offset, out, static_cast<std::uint64_t>(want));
    return n > 0 ? static_cast<int>(std::min<std::int64_t>(n, want)) : 0;
}

}  // namespace

std::int64_t scanPackChain(const PositionalReader& reader, std::int64_t start, std::int64_t target,
                           std::int64_t fileSize, PackChainScratch& scratch) {
    if (!reader || start < 0) return -1;
    std::int64_t pos = start;
    for (int count = 0; pos <= target; ++count) {
        if (fileSize - pos < 4 || count >= kPackChainMaxStructures) return -1;
        std::uint8_t h[14] = {};
        const int n = readAt(reader, pos, fileSize, h, static_cast<int>(std::min<std::int64_t>(14, fileSize - pos)),
                             scratch);
        std::uint8_t id = 0;
        const std::int64_t length = n >= 4 ? psStructureSizeOf(h, n, &id) : 0;
        if (length == 0) return -1;
        const std::int64_t end = pos + length;
        // The end code B9 and the pack header BA carry no packet length field to repair, so what
        // follows them is judged only on the next turn.
        if (id != 0xB9 && id != 0xBA) {
            if (end > fileSize) return pos;
            if (end != fileSize) {
                std::uint8_t next[4] = {};
                // Fewer than four readable bytes after the packet count as a broken link too.
                if (readAt(reader, end, fileSize, next, 4, scratch) < 4 || !psStartsStructure(next)) return pos;
            }
        }
        // Tested after the link check, so the target's own length is covered.
        if (pos == target) return -1;
        pos = end;
    }
    return -1;
}

}  // namespace qx
