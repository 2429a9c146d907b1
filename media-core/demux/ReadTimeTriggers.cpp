/*
 * Judges packets as they are read and tells whether their headers or positions point to damage.
 * Nothing here reads the file or starts a repair: callers pass in the values, keep the sequence
 * check and the AVI cursor between calls, and act on the result. The cursor is found by a window
 * search, steps forward with each matching chunk and is dropped when an index entry was passed
 * over.
 */
#include "demux/ReadTimeTriggers.hpp"

#include <algorithm>

namespace qx {

namespace {

constexpr std::int32_t kMaxPacketsWithoutSequenceHeader = 7;
constexpr std::int64_t kAviCursorSearch = 64;
constexpr std::int64_t kAviChunkHeader = 8;

}  // namespace

bool noteMpeg2VideoPacket(Mpeg2SequenceCheck& check, const std::uint8_t* data, std::size_t size, bool mpeg12) {
    if (check.done) return false;
    if (!mpeg12) {
        check.done = true;
        return false;
    }
    if (!data || size < 7 || data[0] != 0 || data[1] != 0 || data[2] != 1 || data[3] != 0xB3) {
        if (++check.packetsWithoutHeader > kMaxPacketsWithoutSequenceHeader) check.done = true;
        return false;
    }
    check.done = true;
    // Width and height are 12 bits each and share the middle byte: 2D 02 40 gives 0x2D0 = 720 by
    // 0x240 = 576.
    const int width = (data[4] << 4) | (data[5] >> 4);
    const int height = ((data[5] & 0x0F) << 8) | data[6];
    return width == 0 || height == 0;
}

AviIndexFinding checkAviIndexEntry(std::span<const AviIndexView> entries, std::int32_t& cursor,
                                   std::int64_t searchIndex, std::int64_t pos, std::int64_t size) {
    AviIndexFinding f;
    const auto count = static_cast<std::int64_t>(entries.size());
    // An entry may point at the chunk's 8-byte header or at its data, so both positions count as a
    // match.
    const std::int64_t header = pos - kAviChunkHeader;
    if (cursor < 0 && count > 0) {
        const std::int64_t from = std::max<std::int64_t>(searchIndex - kAviCursorSearch, 0);
        // With searchIndex 100 this covers entries 36 to 163, cut to the entries there are.
        const std::int64_t to = std::min(std::max<std::int64_t>(searchIndex, 0) + kAviCursorSearch, count);
        for (std::int64_t i = from; i < to; ++i)
            if (entries[static_cast<std::size_t>(i)].pos == header || entries[static_cast<std::size_t>(i)].pos == pos) {
                cursor = static_cast<std::int32_t>(i);
                break;
            }
    }
    // A failed search leaves the cursor at -1, so the next packet searches again.
    if (cursor < 0 || cursor >= count) return f;
    const AviIndexView& e = entries[static_cast<std::size_t>(cursor)];
    if (e.pos == header || e.pos == pos) {
        ++cursor;
        if (e.size == 0 || e.size == size) return f;
        f.found = true;
        f.text = "同位置长度不同（索引 " + std::to_string(e.size) + " vs 包 " + std::to_string(size) + "）";
        return f;
    }
    // The entry lies further on in the file: this chunk is not in the index, and the cursor waits
    // for its entry.
    if (e.pos >= header) return f;
    f.found = true;
    f.targetUs = e.timestampUs;
    f.text = "索引条目@" + std::to_string(e.pos) + " 未交付（本包@" + std::to_string(header) + "）";
    // The chunk has passed the entry, so the cursor is out of step; the next call searches anew.
    cursor = -1;
    return f;
}

AviIndexFinding checkAviParsedChunk(std::span<const AviIndexView> entries, std::int64_t pos,
                                    std::int64_t chunkLength, std::int64_t& entrySize) {
    AviIndexFinding f;
    entrySize = -1;
    const std::int64_t header = pos - kAviChunkHeader;
    const auto e = std::find_if(entries.begin(), entries.end(),
                                [&](const AviIndexView& v) { return v.pos == header || v.pos == pos; });
    if (e == entries.end()) return f;
    entrySize = e->size;
    if (e->size == 0 || e->size == chunkLength) return f;
    f.found = true;
    f.text = "同位置 chunk 长度与索引不同（索引 " + std::to_string(e->size) + " vs chunk " +
             std::to_string(chunkLength) + "）";
    const auto next = std::next(e);
    // An entry at 1000 with the next at 1408: data at 1008 with a chunk length of 500 ends at
    // 1508, past the next entry.
    f.overrunsNextEntry = next != entries.end() && next->pos > e->pos && next->pos < pos + chunkLength;
    return f;
}

std::int64_t asfExpectedStart(std::int64_t lastPacketPos, std::int64_t packetSize, std::int64_t dataStart) {
    if (lastPacketPos < 0 || packetSize <= 0) return -1;
    return std::max(lastPacketPos + packetSize, dataStart);
}

bool asfPacketToJudge(std::int64_t pos, std::int64_t lastPacketPos, std::int64_t dataStart) {
    return pos >= 0 && pos != lastPacketPos && pos >= dataStart;
}

bool deliveryJumped(std::int64_t deliveryPos, std::int64_t packetPos, std::int64_t threshold) {
    // Positions below 1 count as unknown, and with a positive threshold a step backwards is no
    // jump.
    return deliveryPos >= 1 && packetPos >= 1 && packetPos - deliveryPos >= threshold;
}

}  // namespace qx
