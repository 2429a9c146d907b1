/*
 * Checks and decodes Matroska bytes that may be damaged or may only look like Matroska. readId and
 * knownSize take an element's head apart, and the block and track walks compare each body with the
 * bytes left before stepping over it. parseMkvBlock needs the file's track numbers beforehand, for
 * instance from readMkvTrackNumbers; scanMkvClusterBlocks and findMkvKeyframe call it along a
 * cluster payload. A cluster ID met by findMkvClusterBackward counts once readMkvClusterHead can
 * read its Timestamp. Nothing is kept between calls but a scratch list per thread.
 */
#include "io/MkvParsers.hpp"

#include "platform/ByteOrder.hpp"

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

// These IDs are one byte long, so the block parsers compare an element's first byte without
// decoding the ID.
constexpr std::uint8_t kBlockGroup = 0xA0, kSimpleBlock = 0xA3, kVoid = 0xEC, kBlock = 0xA1, kReferenceBlock = 0xFB;
// A block larger than this is not believed (no real frame comes close).
constexpr std::uint64_t kMaxBlockBytes = 32ULL << 20;
constexpr int kMaxGroupChildren = 16;
// The info read needs at most 18 bytes: 4 of ID, up to 8 of size field and 6 of CRC-32 element.
// The head read is longer because other children may stand before the Timestamp.
constexpr std::int64_t kClusterHeadRead = 64, kClusterInfoRead = 24;
constexpr int kMaxHeadChildrenBefore = 3;
constexpr std::uint64_t kMaxHeadChildPayload = 32;
constexpr std::int64_t kBackwardWindow = 1 << 20, kBackwardReach = 64LL << 20;
constexpr std::int64_t kTrackSearchSpan = 8LL << 20;
constexpr int kTrackSearchTries = 64;
// Both track readers hold the whole Tracks payload in memory, so these maxima also bound the
// allocation.
constexpr std::uint64_t kMinTracksBytes = 8, kMaxTracksNumbersBytes = 4ULL << 20, kMaxTracksBytes = 1ULL << 20;
constexpr std::uint64_t kMaxEbmlHeaderBytes = 4096;
constexpr int kMaxTopLevelElements = 64;
constexpr std::int64_t kTopLevelReach = 16LL << 20;
constexpr std::uint8_t kTracksIdBytes[4] = {0x16, 0x54, 0xAE, 0x6B};

// An element ID of 1 to 4 bytes (its length from the leading bits); 0 when invalid or cut.
int readId(const std::uint8_t* p, std::size_t available, std::uint32_t& id) {
    if (available == 0) return 0;
    int n = 0;
    // The first set bit from the top gives the length: 0xA3 (1010 0011) is a one-byte ID, 0x1F
    // (0001 1111) starts a four-byte one. A first byte below 0x10 leaves n at 0.
    for (int i = 1; i <= 4; ++i)
        if (p[0] & (0x80 >> (i - 1))) {
            n = i;
            break;
        }
    if (n == 0 || static_cast<std::size_t>(n) > available) return 0;
    id = 0;
    // The length bits stay in the value, so IDs compare with their usual written form, such as
    // 0x1F43B675.
    for (int i = 0; i < n; ++i) id = (id << 8) | p[i];
    return n;
}

// A known size field at p: its length, 0 when unknown, invalid or cut.
int knownSize(const std::uint8_t* p, std::size_t available, std::uint64_t& size) {
    bool unknown = false;
    const int n = qxresil::readEbmlVint(p, available, size, unknown);
    // An unknown size fails here because the callers step over the element by its size. The
    // cluster head readers accept one and call readEbmlVint directly.
    return n > 0 && !unknown ? n : 0;
}

bool trackKnown(const MkvTrackNumbers& tracks, std::uint64_t number) {
    return std::find(tracks.begin(), tracks.end(), number) != tracks.end();
}

}  // namespace

bool splitMkvLacing(std::uint8_t lacing, const std::uint8_t* p, std::size_t left, std::vector<std::size_t>& sizes,
                    std::size_t* tableLength) {
    // A false return can leave the sizes found so far in the list, so it must not be used then;
    // tableLength stays 0.
    sizes.clear();
    if (tableLength) *tableLength = 0;
    if (lacing == 0) {
        sizes.push_back(left);
        return true;
    }
    if (lacing > 3 || !p || left < 1) return false;
    // A count byte of 0 means one frame, 255 means 256. Xiph and EBML lacing store c sizes, since
    // the last frame has none.
    const std::size_t c = p[0];  // frames - 1
    std::size_t at = 1;
    std::uint64_t sum = 0;
    if (lacing == 1) {  // Xiph: each size a run of bytes where 255 goes on
        for (std::size_t i = 0; i < c; ++i) {
            // Bytes 255, 255, 40 give 550, and an exact 255 is written 255, 0. A sum too large for
            // the block is caught after the loop.
            std::uint64_t s = 0;
            for (;;) {
                if (at >= left) return false;
                const std::uint8_t b = p[at++];
                s += b;
                if (b != 0xFF) break;
            }
            sum += s;
            sizes.push_back(static_cast<std::size_t>(s));
        }
    } else if (lacing == 2) {  // fixed: equal frames that fill the rest exactly
        // With left 301 and a count byte of 2, the remaining 300 bytes make three frames of 100.
        // With left 302 one byte is over and the block is refused.
        if ((left - at) % (c + 1) != 0) return false;
        sizes.assign(c + 1, (left - at) / (c + 1));
        if (tableLength) *tableLength = at;
        return true;
    } else if (c > 0) {  // EBML: a first size, then c - 1 signed differences
        std::uint64_t size = 0;
        bool unknown = false;
        int n = qxresil::readEbmlVint(p + at, left - at, size, unknown);
        if (n == 0 || unknown || size > left) return false;
        at += static_cast<std::size_t>(n);
        sum = size;
        sizes.push_back(static_cast<std::size_t>(size));
        auto previous = static_cast<std::int64_t>(size);
        for (std::size_t i = 1; i < c; ++i) {
            std::uint64_t raw = 0;
            n = qxresil::readEbmlVint(p + at, left - at, raw, unknown);
            if (n == 0) return false;
            at += static_cast<std::size_t>(n);
            // An n-byte difference is stored with a bias of 2^(7n-1) - 1, which is 63 for one byte
            // and 8191 for two. A byte 0xC5 holds 69, so the difference is +6 and a previous size
            // of 800 becomes 806.
            const std::int64_t bias = (std::int64_t{1} << (7 * n - 1)) - 1;
            const std::int64_t next = previous + (static_cast<std::int64_t>(raw) - bias);
            // Each size and the running sum stay between 0 and left, so the arithmetic cannot wrap
            // however many differences follow.
            if (next < 0 || static_cast<std::uint64_t>(next) > left) return false;
            sum += static_cast<std::uint64_t>(next);
            if (sum > left) return false;
            sizes.push_back(static_cast<std::size_t>(next));
            previous = next;
        }
    }
    // at is tested first because left - at would wrap if at were larger. With left 20, at 3 and a
    // sum of 10, the last frame gets 7 bytes.
    if (at > left || sum > left - at) return false;
    sizes.push_back(static_cast<std::size_t>(left - at - sum));  // the last frame is the rest
    if (tableLength) *tableLength = at;
    return true;
}

namespace {

// Checks the lace sizes of a laced block; p points after the flags byte.
bool lacingFits(std::uint8_t lacing, const std::uint8_t* p, std::size_t left) {
    if (lacing == 0) return true;
    // Reused within a thread so that scanning many blocks does not allocate a new list for each
    // laced one.
    thread_local std::vector<std::size_t> sizes;
    return splitMkvLacing(lacing, p, left, sizes, nullptr);
}

// The payload of a Block or SimpleBlock.
bool blockPayloadValid(const std::uint8_t* p, std::size_t length, const MkvTrackNumbers& tracks, bool simple,
                       MkvBlockInfo& info) {
    if (length < 4) return false;
    std::uint64_t track = 0;
    bool unknown = false;
    // At most 4 bytes are offered, so the track number stays below 2^28 and fits the signed field
    // of MkvBlockInfo. An unlisted track refuses the block, so with an empty track list no block
    // passes.
    const int n = qxresil::readEbmlVint(p, std::min<std::size_t>(length, 4), track, unknown);
    if (n == 0 || unknown || !trackKnown(tracks, track)) return false;
    if (static_cast<std::size_t>(n) + 3 > length) return false;
    const std::uint8_t flags = p[n + 2];
    // These bits must be zero. A Block also refuses 0x80 (keyframe) and 0x01 (discardable), which
    // have a meaning in a SimpleBlock only.
    if (flags & (simple ? 0x70 : 0xF1)) return false;
    const std::size_t after = static_cast<std::size_t>(n) + 3;
    if (!lacingFits(static_cast<std::uint8_t>((flags >> 1) & 3), p + after, length - after)) return false;
    info.track = static_cast<std::int32_t>(track);
    // Big-endian and signed: bytes FF F6 give -10, a block ten ticks before its cluster's
    // Timestamp.
    info.timecode = static_cast<std::int16_t>((p[n] << 8) | p[n + 1]);
    info.flags = flags;
    return true;
}

}  // namespace

bool parseMkvBlock(const std::uint8_t* element, std::size_t available, const MkvTrackNumbers& tracks,
                   std::int64_t limit, MkvBlockInfo& info) {
    // Six bytes make the shortest SimpleBlock: the ID, a one-byte size field, then track, timecode
    // and flags in four bytes.
    if (!element || available < 6) return false;
    const std::uint8_t id = element[0];
    if (id != kBlockGroup && id != kSimpleBlock && id != kVoid) return false;
    std::uint64_t size = 0;
    const int n = knownSize(element + 1, available - 1, size);
    // Capping the size here keeps the total below from overflowing.
    if (n == 0 || size > kMaxBlockBytes) return false;
    const std::int64_t total = 1 + n + static_cast<std::int64_t>(size);
    if (total > limit) return false;
    // Filled on the side and copied out on success, so a refused element leaves the caller's info
    // as it was.
    MkvBlockInfo result;
    result.totalLength = total;
    if (id == kVoid) {
        info = result;
        return true;
    }
    // A block must be in the buffer in full to be checked. A Void was accepted above on its size
    // alone, so its totalLength may exceed available, up to limit.
    if (static_cast<std::uint64_t>(total) > available) return false;
    const std::uint8_t* payload = element + 1 + n;
    const auto length = static_cast<std::size_t>(size);
    if (id == kSimpleBlock) {
        if (!blockPayloadValid(payload, length, tracks, true, result)) return false;
        info = result;
        return true;
    }
    std::size_t at = 0;
    int children = 0, blocks = 0;
    // The children must fill the group exactly; a cut header or a child that overruns the group
    // refuses all of it.
    while (at < length) {
        if (++children > kMaxGroupChildren) return false;
        std::uint32_t childId = 0;
        const int idLength = readId(payload + at, length - at, childId);
        if (idLength == 0) return false;
        std::uint64_t childSize = 0;
        const int sizeLength = knownSize(payload + at + idLength, length - at - idLength, childSize);
        if (sizeLength == 0) return false;
        const std::size_t body = at + static_cast<std::size_t>(idLength + sizeLength);
        // Comparing with the bytes left avoids the overflow that body + childSize could have with
        // a huge size.
        if (childSize > length - body) return false;
        if (childId == kBlock) {
            if (++blocks > 1) return false;
            if (!blockPayloadValid(payload + body, static_cast<std::size_t>(childSize), tracks, false, result))
                return false;
        } else if (childId == kReferenceBlock) {
            // blockPayloadValid does not touch this flag, so the reference may come before or
            // after the Block.
            result.referenced = true;
        }
        at = body + static_cast<std::size_t>(childSize);
    }
    if (blocks != 1) return false;
    result.inGroup = true;
    info = result;
    return true;
}

std::int64_t readMkvClusterHead(const PositionalReader& reader, std::int64_t pos) {
    if (!reader || pos < 0) return -1;
    std::uint8_t b[kClusterHeadRead];
    // This one read must hold the head up to the end of the Timestamp; a Timestamp further on
    // counts as unreadable.
    const std::int64_t got = reader(pos, b, sizeof b);
    if (got < 12) return -1;
    const auto len = static_cast<std::size_t>(std::min<std::int64_t>(got, sizeof b));
    if (std::memcmp(b, kMkvClusterIdBytes, 4) != 0) return -1;
    std::uint64_t size = 0;
    bool unknown = false;
    // The unknown flag is not tested: a cluster of unknown size, common in live streams, still has
    // a valid head.
    const int n = qxresil::readEbmlVint(b + 4, len - 4, size, unknown);
    if (n == 0) return -1;
    std::size_t at = 4 + static_cast<std::size_t>(n);
    // Up to three elements, such as a CRC-32, may come before the Timestamp (E7); a fourth one
    // returns -1.
    for (int others = 0; others <= kMaxHeadChildrenBefore; ++others) {
        std::uint32_t id = 0;
        const int idLength = readId(b + at, len - at, id);
        if (idLength == 0) return -1;
        std::uint64_t childSize = 0;
        const int sizeLength = knownSize(b + at + idLength, len - at - idLength, childSize);
        if (sizeLength == 0) return -1;
        const std::size_t body = at + static_cast<std::size_t>(idLength + sizeLength);
        if (id == 0xE7) {
            if (childSize < 1 || childSize > 8 || body + childSize > len) return -1;
            std::uint64_t v = 0;
            // Big-endian: 03 E8 gives 1000. The value is in the file's own ticks, not scaled to
            // time.
            for (std::uint64_t i = 0; i < childSize; ++i) v = (v << 8) | b[body + i];
            // A value above INT64_MAX would turn negative and could be taken for the failure
            // value.
            return v > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(v);
        }
        if (others == kMaxHeadChildrenBefore || childSize > kMaxHeadChildPayload) return -1;
        at = body + static_cast<std::size_t>(childSize);
        if (at >= len) return -1;
    }
    return -1;
}

bool readMkvClusterInfo(const PositionalReader& reader, std::int64_t pos, MkvClusterInfo& info) {
    if (!reader || pos < 0) return false;
    std::uint8_t b[kClusterInfoRead];
    const std::int64_t got = reader(pos, b, sizeof b);
    if (got < 12) return false;
    const auto len = static_cast<std::size_t>(std::min<std::int64_t>(got, sizeof b));
    if (std::memcmp(b, kMkvClusterIdBytes, 4) != 0) return false;
    std::uint64_t size = 0;
    bool unknown = false;
    const int n = qxresil::readEbmlVint(b + 4, len - 4, size, unknown);
    if (n == 0) return false;
    MkvClusterInfo r;
    r.pos = pos;
    r.sizeLength = n;
    // An EBML size field carries at most 56 bits of value, 7 for each of up to 8 bytes, and the
    // mask holds the result to that.
    r.size = static_cast<std::int64_t>(size & 0x00FFFFFFFFFFFFFFULL);
    r.unknownSize = unknown;
    r.payloadStart = pos + 4 + n;
    const std::size_t at = 4 + static_cast<std::size_t>(n);
    // ID BF, size field 84 (four bytes) and the value take six bytes, which must all have arrived.
    if (at + 6 <= len && b[at] == 0xBF && b[at + 1] == 0x84) {
        r.hasCrc = true;
        // The CRC-32 element stores its value little-endian.
        r.crc = platform::readLe32(b + at + 2);
        r.afterCrc = r.payloadStart + 6;
    }
    // info is set before the head is tested, so a false from the next line still leaves the size
    // fields filled in; an earlier false leaves info alone.
    info = r;
    return readMkvClusterHead(reader, pos) >= 0;
}

bool scanMkvClusterBlocks(const std::uint8_t* payload, std::size_t length, std::size_t start,
                          const MkvTrackNumbers& tracks, std::size_t& stop, std::size_t& lastElement) {
    lastElement = start;
    std::size_t at = start;
    while (payload && at < length) {
        const std::uint8_t b = payload[at];
        std::size_t next = 0;
        if (b == kBlockGroup || b == kSimpleBlock || b == kVoid) {
            MkvBlockInfo info;
            const auto left = length - at;
            // With the bytes left as the limit, a Void that runs past the payload stops the walk
            // as well.
            if (!parseMkvBlock(payload + at, left, tracks, static_cast<std::int64_t>(left), info) ||
                info.totalLength <= 0)
                break;
            next = at + static_cast<std::size_t>(info.totalLength);
        } else {
            std::size_t idLength = 0;
            // These are Position, PrevSize, EncryptedBlock, CRC-32 and Timestamp, and 58 54 below
            // is SilentTracks. Another ID ends the walk, so stop then marks the first element not
            // recognised.
            if (b == 0xA7 || b == 0xAB || b == 0xAF || b == 0xBF || b == 0xE7)
                idLength = 1;
            else if (b == 0x58 && at + 1 < length && payload[at + 1] == 0x54)
                idLength = 2;
            else
                break;
            std::uint64_t size = 0;
            const int n = knownSize(payload + at + idLength, length - at - idLength, size);
            if (n == 0) break;
            const std::size_t body = at + idLength + static_cast<std::size_t>(n);
            if (size > length - body) break;
            next = body + static_cast<std::size_t>(size);
        }
        // Set once the element has passed, so after a break lastElement is the last good one and
        // at is the one that failed.
        lastElement = at;
        at = next;
    }
    // A start past length skips the loop; stop is then held to length and the result is false.
    stop = std::min(at, length);
    return payload && at == length;
}

// end comes before start in the parameters and both are std::size_t, so swapped arguments would
// compile. A block that does not parse ends the search with false, even if a keyframe follows it.
bool findMkvKeyframe(const std::uint8_t* payload, std::size_t end, std::size_t start, const MkvTrackNumbers& tracks,
                     std::int32_t videoTrack, std::int16_t& timecode) {
    if (!payload || videoTrack <= 0) return false;
    std::size_t at = start;
    while (at < end) {
        const std::uint8_t b = payload[at];
        std::uint64_t size = 0;
        std::size_t idLength = 1;
        if (b == 0x58 && at + 1 < end && payload[at + 1] == 0x54) idLength = 2;
        if (b == kBlockGroup || b == kSimpleBlock) {
            MkvBlockInfo info;
            if (!parseMkvBlock(payload + at, end - at, tracks, static_cast<std::int64_t>(end - at), info) ||
                info.totalLength <= 0)
                return false;
            // blockPayloadValid refuses bit 0x80 in a Block, so a group can be judged only by its
            // references.
            const bool key = info.inGroup ? !info.referenced : (info.flags & 0x80) != 0;
            if (info.track == videoTrack && key) {
                timecode = info.timecode;
                return true;
            }
            at += static_cast<std::size_t>(info.totalLength);
            continue;
        }
        const int n = knownSize(payload + at + idLength, end - at - idLength, size);
        if (n == 0) return false;
        const std::size_t body = at + idLength + static_cast<std::size_t>(n);
        if (size > end - body) return false;
        at = body + static_cast<std::size_t>(size);
    }
    return false;
}

std::int64_t findMkvClusterBackward(const PositionalReader& reader, std::int64_t from, std::int64_t& timestamp,
                                    const AbortTest* abort) {
    if (!reader || from <= 0) return -1;
    const std::int64_t lowest = std::max<std::int64_t>(0, from - kBackwardReach);
    // Three extra bytes let a four-byte ID that starts on the last byte of a window be read whole;
    // without them an ID across two windows would be missed.
    std::vector<std::uint8_t> window(static_cast<std::size_t>(std::min(kBackwardWindow, from - lowest)) + 3);
    for (std::int64_t windowEnd = from; windowEnd > lowest;) {
        if (qxresil::aborting(abort)) return -1;
        const std::int64_t windowStart = std::max(lowest, windowEnd - kBackwardWindow);
        const std::int64_t want = windowEnd - windowStart + 3;
        const std::int64_t got = reader(windowStart, window.data(), static_cast<std::uint64_t>(want));
        // A failed or very short read gives up this window, and the search goes on below it.
        if (got >= 4) {
            const std::int64_t n = std::min(got, want);
            // Going down finds the nearest head first. A full window of 1000 bytes asks for 1003
            // and starts at i = 999, the last position whose four bytes fit.
            for (std::int64_t i = std::min(n - 4, from - 1 - windowStart); i >= 0; --i) {
                if (window[i] != 0x1F || std::memcmp(&window[i], kMkvClusterIdBytes, 4) != 0) continue;
                // The ID bytes can occur by chance inside frame data, so a match without a
                // readable Timestamp is passed over.
                const std::int64_t ts = readMkvClusterHead(reader, windowStart + i);
                if (ts >= 0) {
                    timestamp = ts;
                    return windowStart + i;
                }
            }
        }
        windowEnd = windowStart;
    }
    return -1;
}

MkvTrackNumbers readMkvTrackNumbers(const PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort) {
    MkvTrackNumbers numbers;
    if (!reader || fileSize <= 0) return numbers;
    const std::int64_t end = std::min(fileSize, kTrackSearchSpan);
    qxresil::PatternSearchCache cache;
    std::int64_t start = 0;
    std::vector<std::uint8_t> payload;
    for (int tries = 0; tries < kTrackSearchTries && start < end; ++tries) {
        std::int64_t t = -1;
        // Tracks is searched for by its ID bytes, not reached by walking from the file's start, so
        // damaged elements before it do not hide it.
        if (!qxresil::findPatternForward(reader, start, end, kTracksIdBytes, t, abort, &cache)) break;
        // The next search begins one byte after this match, so a false match cannot hide a real
        // one inside its supposed payload.
        start = t + 1;
        std::uint8_t sizeField[8];
        const std::int64_t got = reader(t + 4, sizeField, sizeof sizeField);
        if (got < 1) continue;
        std::uint64_t size = 0;
        const int n = knownSize(sizeField, static_cast<std::size_t>(std::min<std::int64_t>(got, 8)), size);
        if (n == 0 || size < kMinTracksBytes || size > kMaxTracksNumbersBytes) continue;
        payload.resize(static_cast<std::size_t>(size));
        if (reader(t + 4 + n, payload.data(), size) != static_cast<std::int64_t>(size)) continue;
        const std::size_t length = payload.size();
        std::size_t at = 0;
        bool sawEntry = false;
        while (at < length) {
            std::uint32_t id = 0;
            const int idLength = readId(&payload[at], length - at, id);
            if (idLength == 0) break;
            std::uint64_t childSize = 0;
            const int sizeLength = knownSize(&payload[at + idLength], length - at - idLength, childSize);
            if (sizeLength == 0) break;
            const std::size_t body = at + static_cast<std::size_t>(idLength + sizeLength);
            if (childSize > length - body) break;
            const std::size_t bodyEnd = body + static_cast<std::size_t>(childSize);
            // Void and CRC-32 (BF) may come first, but the first other child must be a TrackEntry
            // (AE), or the match is taken for chance bytes. After one entry, other children are
            // stepped over.
            if (!sawEntry && (id == kVoid || id == 0xBF)) {
                at = bodyEnd;
                continue;
            }
            if (!sawEntry && id != 0xAE) break;
            sawEntry = true;
            if (id == 0xAE) {
                for (std::size_t c = body; c < bodyEnd;) {
                    std::uint32_t cid = 0;
                    const int cl = readId(&payload[c], bodyEnd - c, cid);
                    if (cl == 0) break;
                    std::uint64_t cs = 0;
                    const int sl = knownSize(&payload[c + cl], bodyEnd - c - cl, cs);
                    if (sl == 0) break;
                    const std::size_t cb = c + static_cast<std::size_t>(cl + sl);
                    if (cs > bodyEnd - cb) break;
                    // D7 is TrackNumber. Zero is not a valid number, and values from 2^31 up would
                    // not fit the signed track field of MkvBlockInfo.
                    if (cid == 0xD7 && cs >= 1 && cs <= 4) {
                        std::uint64_t v = 0;
                        for (std::uint64_t i = 0; i < cs; ++i) v = (v << 8) | payload[cb + i];
                        if (v != 0 && v < (1ULL << 31)) numbers.push_back(static_cast<std::uint32_t>(v));
                    }
                    c = cb + static_cast<std::size_t>(cs);
                }
            }
            at = bodyEnd;
        }
        // Numbers gathered before a broken child are kept; a match that gave none lets the search
        // go on.
        if (!numbers.empty()) break;
    }
    return numbers;
}

std::vector<qxresil::MkvTrackRecord> readMkvTracks(const PositionalReader& reader, std::int64_t fileSize,
                                                   const AbortTest* abort, std::int64_t* firstCluster) {
    std::vector<qxresil::MkvTrackRecord> tracks;
    if (firstCluster) *firstCluster = -1;
    if (!reader || fileSize <= 0) return tracks;
    std::uint8_t head[64];
    const std::int64_t got = reader(0, head, sizeof head);
    // Unlike readMkvTrackNumbers, this needs an intact start: the EBML header at offset 0 and the
    // Segment right behind it.
    if (got < 8 || head[0] != 0x1A || head[1] != 0x45 || head[2] != 0xDF || head[3] != 0xA3) return tracks;
    std::uint64_t ebmlSize = 0;
    const int n = knownSize(head + 4, static_cast<std::size_t>(std::min<std::int64_t>(got, 64)) - 4, ebmlSize);
    if (n == 0 || ebmlSize > kMaxEbmlHeaderBytes) return tracks;
    qxresil::EbmlHeader segment;
    // An EBML header with a one-byte size field and 31 bytes of payload puts the Segment at 4 + 1
    // + 31 = 36.
    if (!qxresil::readEbmlHeaderAt(reader, 4 + n + static_cast<std::int64_t>(ebmlSize), 8, segment) ||
        segment.id != 0x18538067)
        return tracks;
    const std::int64_t dataStart = segment.payloadOffset;
    std::int64_t at = dataStart;
    bool haveTracks = false;
    for (int i = 0; i < kMaxTopLevelElements && at < fileSize && at - dataStart < kTopLevelReach; ++i) {
        if (qxresil::aborting(abort)) break;
        qxresil::EbmlHeader e;
        if (!qxresil::readEbmlHeaderAt(reader, at, 8, e)) break;
        // Tested before unknownSize, so a cluster of unknown size is still reported. A Tracks
        // element behind the first cluster is not read.
        if (e.id == 0x1F43B675) {
            if (firstCluster) *firstCluster = at;
            break;
        }
        if (e.unknownSize) break;
        if (!haveTracks && e.id == 0x1654AE6B && e.payloadSize >= static_cast<std::int64_t>(kMinTracksBytes) &&
            e.payloadSize <= static_cast<std::int64_t>(kMaxTracksBytes)) {
            std::vector<std::uint8_t> payload(static_cast<std::size_t>(e.payloadSize));
            // A short read leaves haveTracks unset, so a later Tracks element can still be taken.
            if (reader(e.payloadOffset, payload.data(), payload.size()) == e.payloadSize) {
                qxresil::parseEbmlChildren(tracks, payload.data(), payload.size());
                haveTracks = true;
                // Without a request for the cluster offset the work is done; otherwise the walk
                // goes on to the first cluster.
                if (!firstCluster) break;
            }
        }
        // Tested before the sum, which could overflow with a huge size.
        if (e.payloadSize > INT64_MAX - e.payloadOffset) break;
        at = e.payloadOffset + e.payloadSize;
    }
    return tracks;
}

}  // namespace qx
