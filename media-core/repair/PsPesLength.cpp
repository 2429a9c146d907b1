/*
 * Turns PES lengths that lead nowhere into two-byte patches, leaving the file itself untouched.
 * The planner walks from structure to structure; where a size reaches neither another structure
 * nor the end of the file, it searches the following bytes for a start code whose header passes
 * the field checks, and walks on from there. A separate backward scan gives the demuxer's step the
 * time stamp of the video packet before the first repair, so that it can choose how far back to
 * replay.
 */
#include "repair/PsPesLength.hpp"

#include "io/PsStructure.hpp"
#include "io/ReadUpTo.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace qxresil {

namespace {

// The largest PES packet: 6 header bytes and a 16-bit length.
constexpr std::int64_t kPesMaxSpan = 65535 + 6;

// True when a program-stream structure starts at offset (or offset is the end
// of the file exactly).
bool chainGoesOn(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t fileSize) {
    if (offset == fileSize) return true;
    std::uint8_t next[4] = {};
    // A start beyond the file, or fewer than four bytes left, counts as a broken chain.
    return offset < fileSize && readUpTo(reader, offset, next, 4) == 4 && qx::psStartsStructure(next);
}

// Whether the structure with head h (n bytes) may begin where a damaged PES
// really ends.
bool plausibleStructure(const qx::PositionalReader& reader, std::int64_t at, const std::uint8_t* h, int n,
                        std::int64_t size, std::int64_t fileSize) {
    const std::uint8_t id = h[3];
    if (id == 0xB9 || id == 0xBB) return true;
    // A pack header has to lead on by its own size as well.
    if (id == 0xBA) return chainGoesOn(reader, at + size, fileSize);
    if (n < 9) return false;
    // Program stream map, padding and private stream 2 packets have no optional PES header, so
    // bytes 6 onward offer nothing to test.
    if (id == 0xBC || id == 0xBE || id == 0xBF) return true;
    const std::uint8_t b6 = h[6];
    if (b6 >= 0x80 && b6 <= 0xBF) {  // an MPEG-2 PES header
        const int ptsDts = h[7] >> 6;
        if (ptsDts == 1 || h[8] > 30) return false;
        if (ptsDts == 0) return true;
        // The upper four bits of the first time stamp byte repeat the flags: with flags 2, 0x21
        // passes and 0x31 does not.
        return n >= 10 && h[8] >= 5 && (h[9] & 1) == 1 && (h[9] >> 4) == ptsDts;
    }
    // MPEG-1 style: stuffing, buffer size, time stamps, or nothing.
    return b6 == 0xFF || (b6 & 0xC0) == 0x40 || (b6 & 0xE0) == 0x20 || b6 == 0x0F;
}

// Following the sizes from at, kPsPesChainProof structures in a row lead to
// another structure or to the end of the file exactly.
bool startsChain(const qx::PositionalReader& reader, std::int64_t at, std::int64_t fileSize) {
    for (int i = 0; i < kPsPesChainProof; ++i) {
        const std::int64_t size = qx::psStructureSize(reader, at, fileSize, nullptr);
        if (size == 0) return false;
        at += size;
        // Reaching the exact end of the file is proof enough, even after fewer structures.
        if (at == fileSize) return true;
        if (!chainGoesOn(reader, at, fileSize)) return false;
    }
    return true;
}

// Where the damaged PES at b (stream id) really ends, or -1.
std::int64_t findTrueEnd(const qx::PositionalReader& reader, std::int64_t b, std::uint8_t id, std::int64_t fileSize,
                         std::vector<std::uint8_t>& window, const AbortTest* abort) {
    // The search begins right after the length field, since the packet's own start code would
    // otherwise match.
    const std::int64_t from = b + 6, to = std::min(b + kPesMaxSpan + 4, fileSize);
    if (to - from < 4) return -1;
    window.resize(static_cast<std::size_t>(to - from));
    window.resize(readUpTo(reader, from, window.data(), window.size()));
    const bool video = id >= 0xE0 && id <= 0xEF;
    std::int64_t fallback = -1;
    const auto n = static_cast<std::int64_t>(window.size());
    for (std::int64_t j = 0; n - j >= 5; ++j) {
        const std::uint8_t* p = window.data() + j;
        if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xB9) continue;
        if ((j & 0xFFF) == 0 && aborting(abort)) return -1;
        const std::int64_t t = from + j;
        std::uint8_t head[qx::kPsStructureHeadBytes] = {};
        const std::size_t got = readUpTo(reader, t, head, sizeof head);
        if (got < 4) continue;
        const std::int64_t size = qx::psStructureSizeOf(head, static_cast<int>(got), nullptr);
        if (size == 0 || !plausibleStructure(reader, t, head, static_cast<int>(got), size, fileSize)) continue;
        // Video is settled by the first plausible start without a chain walk: start codes inside
        // MPEG video payload stay below 0xB9, whereas other payloads can hold such bytes by
        // chance.
        if (video || startsChain(reader, t, fileSize)) return t;
        if (fallback < 0) fallback = t;
    }
    return fallback;
}

}  // namespace

std::int64_t psVideoPtsBefore(const qx::PositionalReader& reader, std::int64_t offset) {
    const std::int64_t from = std::max<std::int64_t>(0, offset - kPsPesReplaySearchBytes);
    if (!reader || offset <= from) return -1;
    // The extra head bytes let a packet that begins just before offset be read with its whole
    // header.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(offset - from + qx::kPsStructureHeadBytes));
    bytes.resize(readUpTo(reader, from, bytes.data(), bytes.size()));
    const auto n = static_cast<std::int64_t>(bytes.size());
    // Scanning backwards makes the first match the packet nearest to offset.
    for (std::int64_t j = std::min(offset - from, n) - 1; j >= 0; --j) {
        const std::uint8_t* h = bytes.data() + j;
        if (n - j < qx::kPsStructureHeadBytes || h[0] != 0 || h[1] != 0 || h[2] != 1 || h[3] < 0xE0 || h[3] > 0xEF)
            continue;
        // An MPEG-2 PES header announcing a PTS, its marker bits set.
        if ((h[6] & 0xC0) != 0x80 || !(h[7] & 0x80) || h[8] < 5 || (h[9] & 0xE1) != 0x21 ||
            !(h[11] & 1) || !(h[13] & 1))
            continue;
        // The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7 bits, split by marker bits:
        // 21 00 05 BF 21 gives 65536 + 24448 + 16 = 90000, one second.
        return (static_cast<std::int64_t>((h[9] >> 1) & 0x07) << 30) | (static_cast<std::int64_t>(h[10]) << 22) |
               (static_cast<std::int64_t>(h[11] >> 1) << 15) | (static_cast<std::int64_t>(h[12]) << 7) | (h[13] >> 1);
    }
    return -1;
}

RecoveryPlan planPsPesLength(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t from,
                             const AbortTest* abort) {
    RecoveryPlan plan;
    if (!reader || from < 0 || fileSize <= from) return plan;
    const std::int64_t limit = std::min(from + kPsPesWalkBytes, fileSize);
    std::vector<std::uint8_t> window;
    int repairs = 0, sized = 0;
    std::int64_t b = from, firstRepaired = -1, lastEnd = -1;
    while (b < limit && sized < kPsPesMaxStructures) {
        if (aborting(abort)) return {};
        std::uint8_t id = 0;
        const std::int64_t size = qx::psStructureSize(reader, b, fileSize, &id);
        // An unreadable structure ends the walk but keeps the repairs found before it.
        if (size == 0) break;
        ++sized;
        if (chainGoesOn(reader, b + size, fileSize)) {
            if (b + size == fileSize) break;
            b += size;
            continue;
        }
        if (id < 0xBC) break;  // a pack, system header or end code is not mended here
        const std::int64_t end = findTrueEnd(reader, b, id, fileSize, window, abort);
        if (end < 0) break;
        // The field counts only the bytes after itself: a packet at 1000 whose successor starts at
        // 3054 gets 2048, stored as 08 00 at 1004.
        const std::int64_t length = end - b - 6;
        if (length < 3 || length > 65535) break;
        plan.patches.push_back(
            {b + 4, {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)}});
        ++repairs;
        if (firstRepaired < 0) firstRepaired = b;
        lastEnd = end;
        // The reader still shows the old length, so the walk has to step to the found end itself.
        b = end;
    }
    // An abort discards the repairs already collected, so a caller never receives a partly walked
    // plan.
    if (aborting(abort) || repairs == 0) return {};
    plan.kind = "ps-pes-length";
    plan.evidence = "PES 长度与后继系统起始码矛盾 " + std::to_string(repairs) + " 处（走链 " + std::to_string(sized) +
                    " 个结构）：按真实末端覆盖长度字段";
    // These offsets span whole packets, from the start of the first mended one to the end of the
    // last, not merely the patched bytes.
    plan.firstOffset = firstRepaired;
    plan.lastOffset = lastEnd;
    return plan;
}

}  // namespace qxresil
