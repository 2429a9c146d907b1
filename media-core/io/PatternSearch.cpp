#include "io/PatternSearch.hpp"

#include "io/AbortTest.hpp"

#include <algorithm>
#include <cstring>

namespace qxresil {

namespace {

constexpr std::int64_t kMaxChunk = 1 << 20;
constexpr std::int64_t kKeep = 3;  // a pattern across two reads is still seen
constexpr std::size_t kBufferBytes = static_cast<std::size_t>(kMaxChunk) + 64;

// First offset >= 0 in buf[0, len) where the pattern starts and fits, or -1.
std::int64_t searchBuffer(const std::uint8_t* buf, std::int64_t len, const std::uint8_t pattern[4]) {
    if (len < 4) return -1;
    const std::uint8_t* p = buf;
    const std::uint8_t* last = buf + len - 3;
    while (p < last) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, pattern[0], static_cast<std::size_t>(last - p)));
        if (!p) return -1;
        if (p[1] == pattern[1] && p[2] == pattern[2] && p[3] == pattern[3]) return p - buf;
        ++p;
    }
    return -1;
}

}  // namespace

bool findPatternForward(const qx::PositionalReader& reader, std::int64_t from, std::int64_t end,
                        const std::uint8_t pattern[4], std::int64_t& found, const std::function<bool()>* abort,
                        PatternSearchCache* cache) {
    if (!reader || from < 0 || from >= end) return false;
    thread_local PatternSearchCache threadCache;
    PatternSearchCache& c = cache ? *cache : threadCache;
    if (!cache) c.reset();
    std::uint8_t* buf = c.buffer.data();

    std::int64_t pos = from;  // the next byte not yet in the buffer
    std::int64_t kept = 0;    // bytes at buf[0] that precede pos
    if (c.windowStart >= 0 && from >= c.windowStart && from < c.windowStart + c.windowLen) {
        const std::int64_t off = from - c.windowStart;
        const std::int64_t span = std::min(c.windowLen, end - c.windowStart) - off;
        const std::int64_t hit = searchBuffer(buf + off, span, pattern);
        if (hit >= 0) {
            found = from + hit;
            return true;
        }
        const std::int64_t windowEnd = c.windowStart + c.windowLen;
        if (windowEnd >= end) return false;
        kept = std::min<std::int64_t>(kKeep, windowEnd - from);
        std::memmove(buf, buf + (windowEnd - kept - c.windowStart), static_cast<std::size_t>(kept));
        pos = windowEnd;
    }
    while (pos < end) {
        if (aborting(abort)) return false;
        const std::int64_t want = std::min(end - pos, c.chunk);
        // The buffer grows with the reads (at most 1 MiB + 64 bytes), so a
        // short search never pays for a large one.
        const auto needed = static_cast<std::size_t>(kept + want);
        if (c.buffer.size() < needed) {
            c.buffer.resize(std::min(std::max(needed, c.buffer.size() * 2), kBufferBytes));
            buf = c.buffer.data();
        }
        const std::int64_t got = reader(pos, buf + kept, static_cast<std::uint64_t>(want));
        if (got <= 0) {
            c.reset();
            return false;
        }
        const std::int64_t n = std::min(got, want);
        c.windowStart = pos - kept;
        c.windowLen = kept + n;
        c.chunk = std::min(c.chunk * 2, kMaxChunk);
        const std::int64_t hit = searchBuffer(buf, c.windowLen, pattern);
        if (hit >= 0 && c.windowStart + hit >= from) {
            found = c.windowStart + hit;
            return true;
        }
        pos += n;
        if (pos >= end) break;  // the whole window stays for the next call
        kept = std::min(kKeep, c.windowLen);
        std::memmove(buf, buf + c.windowLen - kept, static_cast<std::size_t>(kept));
        c.windowStart = pos - kept;
        c.windowLen = kept;
    }
    return false;
}

}  // namespace qxresil
