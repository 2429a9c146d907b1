/*
 * Judges whether a stretch of bytes that delivery passed over is fully explained by the
 * container's own structure. isLegalSkippedGap checks the range and picks one of two walks. The
 * Ogg walk demands that pages with matching checksums fill the range exactly. The Matroska walk
 * first matches the tracks, cached in the caller's query, to the demultiplexer's streams, then
 * steps from element to element until a block's data begins exactly at the end of the range. An
 * abort, a short read or anything unrecognised gives false, so false means "not proven legal"
 * rather than "damaged".
 */
#include "repair/SkippedGapLegality.hpp"

#include "io/EbmlReader.hpp"
#include "io/MkvParsers.hpp"
#include "platform/ByteOrder.hpp"
#include "repair/OggCrcRepair.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace qxresil {

namespace {

// Element IDs keep their length marker bits, as parseHead does when it assembles an ID, so the two
// compare directly.
constexpr std::uint32_t kCluster = 0x1F43B675, kSimpleBlock = 0xA3, kBlockGroup = 0xA0, kBlock = 0xA1;
constexpr std::uint64_t kVideoType = 1, kAudioType = 2, kSubtitleType = 17, kButtonsType = 33;
constexpr int kMaxTrackNumberBytes = 4;

// Whole elements the demultiplexer passes over without delivering anything.
constexpr std::array<std::uint32_t, 13> kSkippableElements = {
    0x1C53BB6B,  // Cues
    0x1941A469,  // Attachments
    0x1654AE6B,  // Tracks
    0x1549A966,  // Info
    0x1254C367,  // Tags
    0x114D9B74,  // SeekHead
    0x1043A770,  // Chapters
    0x5854,      // SilentTracks
    0xAB,        // PrevSize
    0xBF,        // CRC-32
    0xE7,        // Timestamp
    0xEC,        // Void
    0xA7,        // Position
};

// One element head at data[at]: ID (1 to 4 bytes) and size field (1 to 8 bytes).
struct Head {
    std::uint32_t id = 0;
    std::size_t length = 0;  // ID and size field
    std::uint64_t size = 0;
    bool unknownSize = false;
};

// The highest set bit of the first byte gives the ID length: 0xA3 has it at the top, so one byte;
// 0x1F has it fourth, so four bytes. The bytes A3 85 give id 0xA3, length 2 and size 5. On false,
// head is left as it was.
bool parseHead(const std::uint8_t* data, std::size_t available, Head& head) {
    if (available == 0) return false;
    int idLength = 0;
    for (int i = 1; i <= 4 && idLength == 0; ++i)
        if (data[0] & (0x80 >> (i - 1))) idLength = i;
    // At least one byte must remain after the ID for the size field.
    if (idLength == 0 || static_cast<std::size_t>(idLength) >= available) return false;
    std::uint32_t id = 0;
    for (int i = 0; i < idLength; ++i) id = (id << 8) | data[i];
    std::uint64_t size = 0;
    bool unknown = false;
    const int sizeLength = readEbmlVint(data + idLength, available - static_cast<std::size_t>(idLength), size, unknown);
    if (sizeLength == 0) return false;
    head = Head{id, static_cast<std::size_t>(idLength + sizeLength), size, unknown};
    return true;
}

bool oggGapIsLegal(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end, const AbortTest* abort) {
    if (start < 0 || start >= end || end - start > kOggLegalGapBytes) return false;
    std::vector<std::uint8_t> page;
    std::array<std::uint8_t, kOggMaxHeaderBytes> header{};
    for (std::int64_t p = start; p < end;) {
        if (aborting(abort)) return false;
        // A short read is accepted near the end of the file as long as the fixed page header is
        // there; the page itself is read in full below.
        const std::int64_t got = reader(p, header.data(), header.size());
        if (got < kOggPageHeaderBytes) return false;
        const std::int64_t length =
            oggStatedPageLength(header.data(), static_cast<std::size_t>(std::min<std::int64_t>(got, kOggMaxHeaderBytes)));
        // The lower bound makes each step advance and keeps the checksum field inside the page;
        // the upper bound refuses a page that straddles the end of the gap.
        if (length < kOggPageHeaderBytes || length > end - p) return false;
        page.resize(static_cast<std::size_t>(length));
        if (reader(p, page.data(), page.size()) != length) return false;
        const std::uint32_t stored = platform::readLe32(page.data() + 22);
        if (oggPageChecksum(page.data(), page.size()) != stored) return false;
        p += length;
    }
    return true;
}

// The walk inside a BlockGroup whose payload begins at payloadOffset: 1 legal
// (its Block's data is the next delivered packet), 0 skippable as a whole
// group, -1 not legal.
int judgeBlockGroup(const qx::PositionalReader& reader, std::int64_t payloadOffset, std::uint64_t groupSize,
                    std::int64_t end, const std::vector<std::uint64_t>& skippable) {
    // Only the start of the group is read. A Block whose head lies beyond these bytes is not
    // found, and the group is then judged not legal.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(groupSize, kMkvGapGroupBytes));
    std::array<std::uint8_t, kMkvGapGroupBytes> bytes{};
    const std::int64_t got = reader(payloadOffset, bytes.data(), want);
    if (got <= 0) return -1;
    const auto available = static_cast<std::size_t>(std::min<std::int64_t>(got, static_cast<std::int64_t>(want)));
    for (std::size_t at = 0; at < available;) {
        Head child;
        if (!parseHead(bytes.data() + at, available - at, child) || child.unknownSize) return -1;
        const std::size_t body = at + child.length;
        if (child.id == kBlock) {
            // Tested before the group's size, because a group holding the next delivered packet
            // extends past the end of the gap.
            if (payloadOffset + static_cast<std::int64_t>(body) == end) return 1;
            const bool groupFits = groupSize <= static_cast<std::uint64_t>(end - payloadOffset);
            return groupFits && blockTrackIsSkippable(skippable, bytes.data() + body, available - body) ? 0 : -1;
        }
        // The first comparison bounds child.size, so the sum in the second cannot wrap around.
        if (child.size > groupSize || body + child.size > groupSize) return -1;
        at = body + static_cast<std::size_t>(child.size);
    }
    return -1;
}

// Example: with start 1000, a Void of EC 83 and three bytes ends at 1005. A SimpleBlock there with
// a four-byte size field has a five-byte head, so the gap is legal only if end is 1010.
bool mkvGapIsLegal(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start, std::int64_t end,
                   const qx::GapQuery& query, const AbortTest* abort) {
    if (!query.tracks) return false;
    qx::MkvTrackCache& cache = *query.tracks;
    // The attempt is counted before reading, so a file whose tracks cannot be read is not parsed
    // again for every gap.
    if (cache.tracks.empty() && cache.reads < qx::kMkvTrackCacheReads) {
        ++cache.reads;
        cache.tracks = qx::readMkvTracks(reader, fileSize, abort, nullptr);
    }
    if (cache.tracks.empty()) return false;
    std::vector<std::uint64_t> skippable;
    if (!skippableMkvTracks(cache.tracks, query, skippable)) return false;

    std::array<std::uint8_t, kMkvGapHeadBytes> bytes{};
    std::int64_t at = start;
    for (int elements = 0; elements < kMkvLegalGapElements && at < end; ++elements) {
        if (aborting(abort)) return false;
        const std::int64_t got = reader(at, bytes.data(), bytes.size());
        if (got <= 0) return false;
        const auto available = static_cast<std::size_t>(std::min<std::int64_t>(got, kMkvGapHeadBytes));
        Head head;
        if (!parseHead(bytes.data(), available, head)) return false;
        const auto headLength = static_cast<std::int64_t>(head.length);
        // The next delivered block begins right here: its data is at end.
        if (end - at == headLength) return head.id == kSimpleBlock;
        // Only the Cluster's head is stepped over, so its children are walked next. This comes
        // before the size checks because a Cluster of unknown size can still be entered.
        if (head.id == kCluster) {
            at += headLength;
            continue;
        }
        // Rules out overflow in elementEnd.
        if (head.unknownSize || head.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - at - headLength))
            return false;
        const std::int64_t elementEnd = at + headLength + static_cast<std::int64_t>(head.size);
        const bool skippableElement =
            std::find(kSkippableElements.begin(), kSkippableElements.end(), head.id) != kSkippableElements.end();
        if (skippableElement) {
            if (elementEnd > end) return false;
        } else if (head.id == kSimpleBlock) {
            if (elementEnd > end ||
                !blockTrackIsSkippable(skippable, bytes.data() + head.length, available - head.length))
                return false;
        } else if (head.id == kBlockGroup) {
            // Only 0 lets the walk go on past the group; 1 and -1 settle the whole gap.
            const int verdict = judgeBlockGroup(reader, at + headLength, head.size, end, skippable);
            if (verdict != 0) return verdict == 1;
        } else {
            return false;
        }
        at = elementEnd;
    }
    // Ending on an element boundary, or never reaching the end: a legal gap
    // always ends inside the head of the next delivered block.
    return false;
}

}  // namespace

// Tracks are paired with streams by order, and a track that fits no known kind takes no stream.
// With tracks 1 (video), 2 (type audio, codec ID not starting with A) and 3 (audio), kinds v, a,
// and the second stream not played, the result is 2 and 3. After false the list may be partly
// filled and must not be used.
bool skippableMkvTracks(const std::vector<MkvTrackRecord>& tracks, const qx::GapQuery& query,
                        std::vector<std::uint64_t>& skippable) {
    skippable.clear();
    std::size_t stream = 0;
    for (const MkvTrackRecord& track : tracks) {
        const char codec = track.codecId.empty() ? '\0' : track.codecId[0];
        const bool video = track.type == kVideoType && codec == 'V';
        const bool audio = track.type == kAudioType && codec == 'A';
        const bool text = (track.type == kSubtitleType || track.type == kButtonsType) && (codec == 'D' || codec == 'S');
        if (!video && !audio && !text) {
            skippable.push_back(track.number);
            continue;
        }
        if (stream >= query.streamKinds.size()) return false;
        const char kind = query.streamKinds[stream];
        // A mismatch means the pairing by order cannot be relied on, so no track is judged by it.
        // Text tracks accept whatever kind is neither audio nor video.
        if ((video && kind != 'v') || (audio && kind != 'a') || (text && (kind == 'a' || kind == 'v'))) return false;
        // A stream beyond the end of notPlayed counts as played.
        if (stream < query.notPlayed.size() && query.notPlayed[stream]) skippable.push_back(track.number);
        ++stream;
    }
    return true;
}

// A block's payload opens with its track number as a variable-length integer: 0x82 is track 2. An
// unreadable number counts as not skippable.
bool blockTrackIsSkippable(const std::vector<std::uint64_t>& skippable, const std::uint8_t* payload,
                           std::size_t length) {
    if (!payload || length == 0) return false;
    std::uint64_t track = 0;
    bool allOnes = false;
    const int n = readEbmlVint(payload, std::min<std::size_t>(length, kMaxTrackNumberBytes), track, allOnes);
    if (n == 0 || allOnes) return false;
    return std::find(skippable.begin(), skippable.end(), track) != skippable.end();
}

bool isLegalSkippedGap(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                       std::int64_t end, const qx::GapQuery& query, const AbortTest* abort) {
    // Both walks rely on this: with 0 <= start < end, their subtractions cannot overflow.
    if (!reader || fileSize < end || start < 0 || start >= end) return false;
    return query.isOgg ? oggGapIsLegal(reader, start, end, abort)
                       : mkvGapIsLegal(reader, fileSize, start, end, query, abort);
}

}  // namespace qxresil
