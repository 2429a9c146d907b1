/*
 * Plans byte patches for a Motion JPEG packet whose header segments are damaged; the packet itself
 * is read and not changed. A first pass trusts the stated segment lengths, walks to the scan
 * header and looks for single-bit errors in the code counts of Huffman tables. When that yields no
 * record, a second pass walks again and derives segment lengths from the contents, noting frame
 * and table facts that later segments are checked against. Either pass gives up on the first
 * ambiguity, and neither yields a record unless the scan data runs through to the end of image.
 */
#include "repair/MotionJpegPacketRepair.hpp"

#include "platform/ByteOrder.hpp"
#include "repair/JpegFrame.hpp"

#include <array>
#include <optional>

namespace qxresil {

using qx::PacketRepairKind;
using qx::PacketRepairRecord;

namespace {

constexpr std::uint8_t kSof0 = 0xC0, kSof1 = 0xC1, kDht = 0xC4, kSos = 0xDA, kDqt = 0xDB, kDri = 0xDD, kEoi = 0xD9;
constexpr int kMaxHuffmanTables = 8;  // two classes of four ids
constexpr int kMaxQuantTables = 4;

// Frame headers the checks do not take on: progressive, lossless, hierarchical
// and arithmetic-coded frames.
bool otherStartOfFrame(std::uint8_t m) {
    // C0 and C1 are the frame headers the walks do handle. C4 is missing from the ranges because
    // it is DHT, and C8 and CC are left to be stepped over by their length like any other segment.
    return m == 0xC2 || m == 0xC3 || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
}

// These markers carry no length field, so both walks advance two bytes over them; reading a length
// there would take the next marker's bytes for one.
bool standaloneMarker(std::uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7); }

// A marker at q: FF and a code other than 00 (stuffing) and FF (fill).
bool markerAt(const std::uint8_t* p, std::size_t n, std::size_t q) {
    return q + 1 < n && p[q] == 0xFF && p[q + 1] != 0x00 && p[q + 1] != 0xFF;
}

// Whether the scan that starts at q runs through its entropy-coded data
// (stuffed zeros, restart markers, fill) to the end of image.
bool scanReachesEndOfImage(const std::uint8_t* p, std::size_t n, std::size_t q) {
    // A scan that stops at another marker, such as a second SOS, counts as a failure, so a frame
    // of several scans gets no patch.
    const std::int64_t m = nextJpegScanMarker(p, static_cast<std::int64_t>(n), static_cast<std::int64_t>(q));
    return m >= 0 && p[m + 1] == kEoi;
}

// The high four bits are the class (0 DC, 1 AC) and the low four the table id. The limits also
// keep the byte a legal index into seenClass and, once split, into FrameFacts::defined.
bool huffmanTableClassValid(std::uint8_t tc) { return tc <= 0x1F && (tc & 0x0F) <= 3; }

// The segment at `at` (its FF), whose length field says `length`.
struct Segment {
    std::size_t at = 0;
    // Counts its own two bytes but not the marker: the contents start at at + 4 and are length - 2
    // bytes long.
    std::uint32_t length = 0;
};

// What the first walk learns up to the scan header.
struct HeaderWalk {
    // Stays false on each early return of the walk, which is how the caller tells a broken header
    // chain from a complete one.
    bool reachedScan = false;
    bool sof = false;
    bool eightBit = true;
    std::size_t scanData = 0;  // first byte after the scan header
    std::vector<Segment> dht;
};

HeaderWalk walkToScan(const std::uint8_t* p, std::size_t n) {
    HeaderWalk w;
    std::size_t q = 2;
    for (int markers = 0; markers < kJpegPacketMaxMarkers; ++markers) {
        if (q + 1 >= n || p[q] != 0xFF) return w;
        const std::uint8_t m = p[q + 1];
        if (m == 0xFF) {
            q += 1;
            continue;
        }
        if (standaloneMarker(m)) {
            q += 2;
            continue;
        }
        if (m == 0x00 || m == kEoi || otherStartOfFrame(m) || q + 4 > n) return w;
        const std::uint32_t length = platform::readBe16(p + q + 2);
        if (length < 2 || q + 2 + length > n) return w;
        if (m == kSof0 || m == kSof1) {
            // A second frame header ends the walk without a scan, since it would leave unclear
            // which precision the Huffman tables belong to.
            if (w.sof || length < 8) return w;
            w.sof = true;
            w.eightBit = p[q + 4] == 8;
        } else if (m == kDht) {
            // Collected here and judged after the walk, because a DHT may come before the frame
            // header that sets eightBit.
            w.dht.push_back({q, length});
        }
        const std::size_t end = q + 2 + length;
        if (m == kSos) {
            w.reachedScan = true;
            w.scanData = end;
            return w;
        }
        // A length is believed when it lands on another marker. The scan header above is exempt,
        // as entropy-coded data follows it.
        if (!markerAt(p, n, end)) return w;
        q = end;
    }
    return w;
}

// The one count bit of an invalid DHT segment whose flip makes it valid: its
// offset in the contents and the byte it becomes; nothing when none or
// several do.
std::optional<std::pair<std::size_t, std::uint8_t>> huffmanCountFlip(const std::uint8_t* content, std::size_t length,
                                                                     bool eightBit) {
    // Table starts are found with the counts as they stand. A wrong count displaces the tables
    // after it, but its own table still starts in the right place, so the damaged byte is among
    // those tried.
    std::vector<std::size_t> tables;
    for (std::size_t q = 0; q + 17 <= length && tables.size() < kMaxHuffmanTables;) {
        if ((content[q] & 0xEC) != 0) break;
        std::size_t symbols = 0;
        for (int i = 1; i <= 16; ++i) symbols += content[q + i];
        tables.push_back(q);
        q += 17 + symbols;
    }
    std::vector<std::uint8_t> trial(content, content + length);
    std::optional<std::pair<std::size_t, std::uint8_t>> found;
    for (const std::size_t t : tables) {
        for (std::size_t i = t + 1; i <= t + 16; ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                // Example: contents of 29 bytes hold one table of 17 + 12 bytes. If a count of 1
                // reads 9, the symbols sum to 20 and 37 bytes would be needed; flipping bit 3 back
                // gives 29 again.
                trial[i] ^= static_cast<std::uint8_t>(1u << bit);
                const bool valid = jpegHuffmanSegmentValid(trial.data(), length, eightBit);
                const std::uint8_t flipped = trial[i];
                // Restored before the verdict is used, so that each trial differs from the packet
                // in one bit.
                trial[i] = content[i];
                if (!valid) continue;
                // Two flips that both give a valid segment cannot be told apart, so the search
                // ends without an answer.
                if (found) return std::nullopt;
                found = std::pair{i, flipped};
            }
        }
    }
    return found;
}

std::vector<PacketRepairRecord> repairHuffmanCounts(const std::uint8_t* p, std::size_t n) {
    const HeaderWalk w = walkToScan(p, n);
    if (!w.reachedScan || !w.sof || w.dht.empty()) return {};
    std::vector<Segment> invalid;
    for (const Segment& s : w.dht)
        if (!jpegHuffmanSegmentValid(p + s.at + 4, s.length - 2, w.eightBit)) invalid.push_back(s);
    // The scan check is evidence that the stated lengths led to the real scan, and so that the
    // damage lies in the table contents.
    if (invalid.empty() || !scanReachesEndOfImage(p, n, w.scanData)) return {};
    PacketRepairRecord record;
    record.kind = PacketRepairKind::jpegHuffmanCounts;
    for (const Segment& s : invalid) {
        const auto flip = huffmanCountFlip(p + s.at + 4, s.length - 2, w.eightBit);
        // One segment without a unique flip drops the patches already gathered for the others: a
        // partly repaired header is not offered.
        if (!flip) return {};
        // flip->first counts from the segment's contents; the patch needs an offset in the packet.
        const std::size_t offset = s.at + 4 + flip->first;
        record.patches.push_back({offset, flip->second});
    }
    record.count = record.patches.size();
    return {std::move(record)};
}

// What the second walk knows of the frame so far.
struct FrameFacts {
    bool sof = false;
    std::array<std::uint8_t, 4> componentIds{};
    int components = 0;
    // While false, the scan header's table ids are not checked against defined, because Motion
    // JPEG packets may omit their Huffman tables.
    bool dhtSeen = false;
    // Indexed by class, then table id.
    bool defined[2][4] = {};
};

// The length of a table segment whose contents hold one to maxTables tables,
// each as long as tableLength says (0: not a table): the stated length when
// the tables end exactly there before a marker, else the first end of a
// table before a marker; 0 when no end of a table lies before a marker.
template <class TableLength>
std::uint32_t tableSegmentLength(const std::uint8_t* p, std::size_t n, std::size_t at, std::uint32_t stated,
                                 int maxTables, TableLength&& tableLength) {
    // Example: a DQT with two 8-bit tables states 388. The first table ends at length 67, where no
    // marker follows; the second ends at 2 + 2 * 65 = 132 before a marker, which is kept. The next
    // byte is FF, not a table, so 132 is returned.
    std::uint32_t first = 0;
    std::size_t q = at + 4;
    for (int t = 0; t < maxTables; ++t) {
        const std::size_t len = tableLength(q);
        if (len == 0) break;
        q += len;
        const auto length = static_cast<std::uint32_t>(q - at - 2);
        if (length > 0xFFFF) break;
        if (!markerAt(p, n, q)) continue;
        // A match with the stated length wins even after an earlier candidate, so an intact
        // segment is not shortened.
        if (length == stated) return length;
        if (first == 0) first = length;
    }
    return first;
}

// The length the contents of the segment at `at` call for (0: the contents do
// not say, or do not hold); the facts it defines are noted.
std::uint32_t computedLength(const std::uint8_t* p, std::size_t n, std::size_t at, std::uint32_t stated, FrameFacts& f) {
    const std::uint8_t m = p[at + 1];
    const std::size_t c = at + 4;
    switch (m) {
    case kDqt:
        return tableSegmentLength(p, n, at, stated, kMaxQuantTables, [&](std::size_t q) -> std::size_t {
            if (q >= n) return 0;
            const int precision = p[q] >> 4;
            if (precision > 1 || (p[q] & 0x0F) > 3) return 0;
            const std::size_t entries = precision ? 128 : 64;
            if (q + 1 + entries > n) return 0;
            // A zero quantiser step is not legal, which helps to tell a real table from other
            // bytes read as one.
            for (std::size_t i = 0; i < 64; ++i) {
                const std::uint32_t v = precision ? platform::readBe16(p + q + 1 + 2 * i) : p[q + 1 + i];
                if (v == 0) return 0;
            }
            return 1 + entries;
        });
    case kDht: {
        const std::uint32_t length =
            tableSegmentLength(p, n, at, stated, kMaxHuffmanTables, [&](std::size_t q) -> std::size_t {
                if (q + 17 > n || !huffmanTableClassValid(p[q])) return 0;
                std::uint32_t symbols = 0, kraft = 0;
                for (int i = 1; i <= 16; ++i) {
                    symbols += p[q + i];
                    kraft += std::uint32_t{p[q + i]} << (16 - i);
                }
                // The sum weighs a code of i bits as 2^(16 - i), so 65536 is a full code space.
                // This admits a completely full code, which jpegHuffmanSegmentValid refuses.
                if (symbols < 1 || symbols > 256 || kraft > 65536 || q + 17 + symbols > n) return 0;
                return 17 + symbols;
            });
        if (length == 0) return 0;
        // The tables defined are those up to the length taken.
        f.dhtSeen = true;
        // tableSegmentLength accepted these tables and the length ends on one of them, so this
        // second pass steps over the same boundaries.
        for (std::size_t q = c; q < at + 2 + length;) {
            f.defined[p[q] >> 4][p[q] & 3] = true;
            std::size_t symbols = 0;
            for (int i = 1; i <= 16; ++i) symbols += p[q + i];
            q += 17 + symbols;
        }
        return length;
    }
    case kSof0:
    case kSof1: {
        if (c + 6 > n) return 0;
        const int precision = p[c];
        const int nf = p[c + 5];
        if ((precision != 8 && precision != 12) || (platform::readBe16(p + c + 1) == 0 && platform::readBe16(p + c + 3) == 0) ||
            nf < 1 || nf > 4 || c + 6 + 3 * std::size_t(nf) > n)
            return 0;
        // Worked on as a copy, so a header that fails a later check leaves the facts as they were.
        FrameFacts next = f;
        next.components = nf;
        for (int i = 0; i < nf; ++i) {
            const std::uint8_t* comp = p + c + 6 + 3 * i;
            const int h = comp[1] >> 4, v = comp[1] & 0x0F;
            if (h < 1 || h > 4 || v < 1 || v > 4 || comp[2] > 3) return 0;
            for (int j = 0; j < i; ++j)
                if (next.componentIds[j] == comp[0]) return 0;
            next.componentIds[i] = comp[0];
        }
        // Two length bytes, six fixed bytes and three for each component: 17 for three components.
        const std::uint32_t length = 8 + 3 * nf;
        if (!markerAt(p, n, at + 2 + length)) return 0;
        next.sof = true;
        f = next;
        return length;
    }
    case kDri:
        return markerAt(p, n, at + 6) ? 4 : 0;
    case kSos: {
        if (!f.sof || c >= n) return 0;
        const int ns = p[c];
        if (ns < 1 || ns > f.components || c + 4 + 2 * std::size_t(ns) > n) return 0;
        for (int i = 0; i < ns; ++i) {
            const std::uint8_t* comp = p + c + 1 + 2 * i;
            bool named = false;
            for (int j = 0; j < f.components; ++j) named = named || f.componentIds[j] == comp[0];
            const int td = comp[1] >> 4, ta = comp[1] & 0x0F;
            if (!named || td > 3 || ta > 3) return 0;
            // The scan must use a DC and an AC table that were defined earlier in this packet,
            // once it has defined some.
            if (f.dhtSeen && (!f.defined[0][td] || !f.defined[1][ta])) return 0;
        }
        const std::uint8_t* tail = p + c + 1 + 2 * ns;
        // A sequential scan covers coefficients 0 to 63 with no successive approximation; other
        // values mean these bytes are not such a scan header.
        if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return 0;
        // No marker is required after it, since scan data follows; the caller checks that data
        // instead. Three components give 12.
        return 6 + 2 * ns;
    }
    default:
        return 0;
    }
}

bool lengthChecked(std::uint8_t m) { return m == kDqt || m == kDht || m == kSof0 || m == kSof1 || m == kDri || m == kSos; }

std::vector<PacketRepairRecord> rebuildSegmentLengths(const std::uint8_t* p, std::size_t n) {
    FrameFacts facts;
    std::vector<std::pair<std::size_t, std::uint32_t>> rebuilt;  // segment, computed length
    std::size_t q = 2;
    for (int markers = 0; markers < kJpegPacketMaxMarkers; ++markers) {
        if (q + 1 >= n || p[q] != 0xFF) return {};
        const std::uint8_t m = p[q + 1];
        if (m == 0xFF) {
            q += 1;
            continue;
        }
        if (standaloneMarker(m)) {
            q += 2;
            continue;
        }
        if (m == 0x00 || m == kEoi || otherStartOfFrame(m) || q + 4 > n) return {};
        const std::uint32_t stated = platform::readBe16(p + q + 2);
        // Zero means the contents gave no answer, and the stated length is then followed if it
        // fits.
        const std::uint32_t computed = lengthChecked(m) && (m != kSos || facts.sof) ? computedLength(p, n, q, stated, facts) : 0;
        std::uint32_t length = stated;
        if (computed != 0 && computed != stated) {
            // A stated length that also lands on a marker could be the right one.
            if (markerAt(p, n, q + 2 + stated)) return {};
            rebuilt.emplace_back(q, computed);
            // Walking on with the computed length lets the segments behind a damaged one still be
            // reached and checked.
            length = computed;
        } else if (computed == 0 && (stated < 2 || q + 2 + stated > n)) {
            return {};
        }
        const std::size_t end = q + 2 + length;
        if (m == kSos) {
            // With no length rebuilt there is nothing to patch, however well the scan reads.
            if (rebuilt.empty() || !scanReachesEndOfImage(p, n, end)) return {};
            PacketRepairRecord record;
            record.kind = PacketRepairKind::jpegSegmentLengths;
            for (const auto& [at, len] : rebuilt) {
                // Lengths are big-endian, high byte first: 132 becomes 00 84. Both bytes are
                // patched even when one already holds its value.
                record.patches.push_back({at + 2, static_cast<std::uint8_t>(len >> 8)});
                record.patches.push_back({at + 3, static_cast<std::uint8_t>(len & 0xFF)});
            }
            // Counts segments, not patches, of which there are two for each segment.
            record.count = rebuilt.size();
            return {std::move(record)};
        }
        if (!markerAt(p, n, end)) return {};
        q = end;
    }
    return {};
}

}  // namespace

bool jpegHuffmanSegmentValid(const std::uint8_t* content, std::size_t length, bool eightBit) {
    // Without this, empty contents would skip the loop and pass as valid; a stated length of 2
    // leads here.
    if (length == 0) return false;
    const int maxDc = eightBit ? 11 : 15;
    const int maxAcSize = eightBit ? 10 : 14;
    bool seenClass[32] = {};
    std::size_t q = 0;
    while (q < length) {
        if (q + 17 > length) return false;
        const std::uint8_t tc = content[q];
        if (!huffmanTableClassValid(tc) || seenClass[tc]) return false;
        seenClass[tc] = true;
        // Tracks the codes still free at each length. Counts starting 0, 1, 5, 1 give 2, 3, 1, 1.
        // Reaching 0 is refused too, because the all-ones code must stay unassigned.
        int unused = 1;
        std::size_t symbols = 0;
        for (int i = 1; i <= 16; ++i) {
            unused = unused * 2 - content[q + i];
            if (unused < 1) return false;
            symbols += content[q + i];
        }
        if (symbols < 1 || symbols > 256 || q + 17 + symbols > length) return false;
        bool seenSymbol[256] = {};
        const bool ac = (tc >> 4) == 1;
        for (std::size_t i = 0; i < symbols; ++i) {
            const std::uint8_t s = content[q + 17 + i];
            if (seenSymbol[s]) return false;
            seenSymbol[s] = true;
            if (!ac && s > maxDc) return false;
            // The low four bits are the coefficient size and the high four the run of zeros before
            // it. Size 0 is legal just for 00 (end of block) and F0 (sixteen zeros).
            if (ac && ((s & 0x0F) > maxAcSize || ((s & 0x0F) == 0 && s != 0x00 && s != 0xF0))) return false;
        }
        q += 17 + symbols;
    }
    return q == length;
}

void checkMotionJpegPacket(const std::uint8_t* packet, std::size_t size, qx::PacketRepairRecords& out) {
    if (!packet || size <= 4 || packet[0] != 0xFF || packet[1] != 0xD8) return;
    std::vector<PacketRepairRecord> records = repairHuffmanCounts(packet, size);
    // Runs second because it derives lengths from table contents, which a wrong count would
    // mislead.
    if (records.empty()) records = rebuildSegmentLengths(packet, size);
    // Appended, so records already in out are kept.
    for (PacketRepairRecord& r : records) out.push_back(std::move(r));
}

}  // namespace qxresil
