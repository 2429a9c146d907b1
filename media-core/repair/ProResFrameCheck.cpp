/*
 * Walks a ProRes packet from its frame header through each picture's slice table and slices, and
 * uses the same walk to judge one-bit repairs. walkFrame yields a verdict plus the layout of the
 * first picture; checkProResPacket acts on that verdict and, for a damaged frame that qualifies,
 * flips single bits in a copy and walks it again. sliceSizeFlips narrows the slice-size entries by
 * arithmetic before any of them is walked. A flip is reported only if it is the sole one found
 * that gives a clean walk.
 */
#include "repair/ProResFrameCheck.hpp"

#include "repair/ProResFrameHeader.hpp"

#include "platform/ByteOrder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace qxresil {

namespace {

constexpr std::uint32_t kMaxDimension = 8192;
constexpr std::uint32_t kMaxFrameHeader = 4096;
// 8 bytes of size and tag, a 20-byte frame header and an 8-byte picture header.
constexpr std::size_t kMinPacket = 36;
constexpr std::uint32_t kMinSlice = 6;

// One picture's layout as its header states it.
struct Picture {
    std::size_t start = 0;      // the picture header
    std::uint32_t headerSize = 0;
    std::uint32_t statedSize = 0;
    std::uint32_t slices = 0;
    std::size_t table = 0;      // the slice-size table
};

// The caller must have checked that size is at least 6, since the first six bytes are read without
// a test of their own. Bytes 6 and 7 are read only when the header size, itself bounded by size,
// reaches 8.
bool sliceHeaderOk(const std::uint8_t* s, std::uint32_t size, bool alpha) {
    const std::uint32_t hs = s[0] >> 3;
    if (hs < kMinSlice || hs > size) return false;
    if (s[1] < 1 || s[1] > 224) return false;
    const std::uint32_t y = platform::readBe16(s + 2), u = platform::readBe16(s + 4);
    // Header and first two planes must leave at least one byte over, which belongs to the third
    // plane.
    if (y == 0 || u == 0 || hs + y + u >= size) return false;
    if (hs < 8) return true;
    const std::uint32_t v = platform::readBe16(s + 6);
    if (v == 0) return false;
    const std::uint32_t total = hs + y + u + v;
    // Without alpha the parts must fill the slice exactly: 8 + 100 + 20 + 22 needs size 150. With
    // alpha, bytes left over are allowed.
    return alpha ? total <= size : total == size;
}

// A slice at offset o of size bytes is within the packet and has a valid header.
bool sliceOk(const std::uint8_t* d, std::size_t n, std::size_t o, std::uint32_t size, bool alpha) {
    // The order matters: the size tests guard the header reads, and o <= n keeps n - o from
    // wrapping.
    return size >= kMinSlice && o <= n && size <= n - o && sliceHeaderOk(d + o, size, alpha);
}

struct Walk {
    ProResFrameVerdict verdict;
    Picture first;
    bool firstPictureWalked = false;  // its slice table lies within the packet
};

// Reads a picture header at p; false for a slice-structure failure.
bool readPicture(const std::uint8_t* d, std::size_t n, std::size_t p, std::uint32_t mbWidth, std::uint32_t rows,
                 Picture& pic) {
    if (p >= n) return false;
    pic.start = p;
    pic.headerSize = d[p] >> 3;
    // A header of at least 8 bytes inside the packet covers the reads of bytes 1 to 7 below.
    if (pic.headerSize < 8 || pic.headerSize > n - p) return false;
    pic.statedSize = platform::readBe32(d + p + 1);
    if (pic.statedSize > n - p) return false;
    const std::uint8_t sliceWidth = d[p + 7];
    if (sliceWidth >= 64 || (sliceWidth & 0x0F) != 0) return false;
    const unsigned log2w = sliceWidth >> 4;
    // Full slices first, then one smaller slice per set bit of the remainder: 45 macroblocks at
    // log2w 3 give 5 + popcount(5) = 7 slices (five of 8, then 4 and 1).
    const std::uint32_t perRow =
        (mbWidth >> log2w) + static_cast<std::uint32_t>(std::popcount(mbWidth & ((1u << log2w) - 1)));
    const std::uint64_t count = static_cast<std::uint64_t>(rows) * perRow;
    if (count < 1 || count > 65535) return false;
    pic.slices = static_cast<std::uint32_t>(count);
    pic.table = p + pic.headerSize;
    return 2 * count <= n - pic.table;
}

Walk walkFrame(const std::uint8_t* d, std::size_t n) {
    Walk w;
    ProResFrameVerdict& v = w.verdict;
    ProResFrameHeader h;
    // Leaving here with headerValid false makes checkProResPacket report nothing, not even a drop.
    if (!d || n < kMinPacket || !readProResFrameHeader(d, std::min(n, kProResFrameHeaderFull), h)) return w;
    if (h.version > 1 || h.width < 1 || h.width > kMaxDimension || h.height < 1 || h.height > kMaxDimension ||
        h.alphaInfo > 2)
        return w;
    v.headerValid = true;
    v.progressive = h.interlaceMode == 0;
    v.alpha = h.alphaInfo != 0;
    v.width = h.width;
    v.height = h.height;
    // Each flagged matrix adds 64 bytes, so both flags together ask for 148.
    const std::uint32_t minHeader = 20 + 64 * ((h.matrixFlags >> 1) & 1) + 64 * (h.matrixFlags & 1);
    if (h.headerSize > kMaxFrameHeader || h.headerSize < minHeader || n < h.headerSize + 16u) {
        v.sliceFailure = true;
        return w;
    }
    const std::uint32_t mbWidth = (h.width + 15) / 16;
    // An interlaced picture covers half the lines: height 1080 gives 68 rows when progressive and
    // 34 per field.
    const std::uint32_t rows = v.progressive ? (h.height + 15) / 16 : (h.height + 31) / 32;
    const int pictures = v.progressive ? 1 : 2;
    // Turning clean off lets the walk carry on, while sliceFailure ends it because later positions
    // can no longer be derived.
    bool clean = true;
    std::size_t p = 8 + h.headerSize;
    for (int i = 0; i < pictures; ++i) {
        Picture pic;
        if (!readPicture(d, n, p, mbWidth, rows, pic)) {
            v.sliceFailure = true;
            return w;
        }
        if (i == 0) {
            w.first = pic;
            w.firstPictureWalked = true;
            v.slices = pic.slices;
        }
        const std::size_t pictureEnd = p + pic.statedSize;
        std::size_t s = pic.table + 2 * static_cast<std::size_t>(pic.slices);
        if (s > pictureEnd) clean = false;
        for (std::uint32_t k = 0; k < pic.slices; ++k) {
            const std::uint32_t size = platform::readBe16(d + pic.table + 2 * static_cast<std::size_t>(k));
            // s never passes n, so n - s cannot wrap, and the minimum covers what sliceHeaderOk
            // reads.
            if (size < kMinSlice || size > n - s) {
                v.sliceFailure = true;
                return w;
            }
            if (!sliceHeaderOk(d + s, size, v.alpha)) clean = false;
            s += size;
        }
        if (s > pictureEnd) clean = false;
        if (s < pictureEnd) {
            v.shorterThanStated = true;
            clean = false;
        }
        // The next picture is looked for at the stated end, not where the slices stopped.
        // readPicture kept that end within the packet.
        p = pictureEnd;
    }
    if (!std::all_of(d + p, d + n, [](std::uint8_t b) { return b == 0; })) clean = false;
    v.clean = clean;
    return w;
}

struct Flip {
    std::size_t offset;
    std::uint8_t mask;
    const char* field;
    // The field name is left out, so one bit listed under two names counts as one repair.
    bool operator==(const Flip& o) const { return offset == o.offset && mask == o.mask; }
};

// The slice-size flips that make the frame clean, judged together: flipping
// entry i moves every later slice by the same amount, so whether the slices
// before i hold at their place and those after i hold moved is known for
// every i from one pass each way.
void sliceSizeFlips(const std::uint8_t* d, std::size_t n, const Walk& w, std::vector<Flip>& out) {
    const Picture& pic = w.first;
    const bool alpha = w.verdict.alpha;
    const std::size_t count = pic.slices;
    const std::size_t dataStart = pic.table + 2 * count;
    std::vector<std::uint32_t> sizes(count);
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < count; ++k) {
        sizes[k] = platform::readBe16(d + pic.table + 2 * k);
        sum += sizes[k];
    }
    const std::int64_t want = static_cast<std::int64_t>(pic.statedSize) - static_cast<std::int64_t>(pic.headerSize) -
                              2 * static_cast<std::int64_t>(count);
    // With 5000 bytes wanted and a sum of 4744, diff is +256: some entry may lack bit 8.
    const std::int64_t diff = want - static_cast<std::int64_t>(sum);
    const std::uint64_t magnitude = static_cast<std::uint64_t>(diff < 0 ? -diff : diff);
    // A single flipped bit changes the sum by a power of two that fits a 16-bit entry. At zero the
    // table already agrees with the picture size, and no entry flip can help.
    if (diff == 0 || magnitude >= 65536 || !std::has_single_bit(magnitude)) return;
    const std::uint32_t bit = static_cast<std::uint32_t>(magnitude);
    // Bytes after the picture must be zero whatever entry moves.
    const std::size_t pictureEnd = pic.start + pic.statedSize;
    if (!std::all_of(d + pictureEnd, d + n, [](std::uint8_t b) { return b == 0; })) return;
    std::vector<std::size_t> offsets(count + 1);
    offsets[0] = dataStart;
    for (std::size_t k = 0; k < count; ++k) offsets[k + 1] = offsets[k] + sizes[k];
    // before[k]: slices 0..k-1 hold in place; after[k]: slices k..count-1 hold moved by diff.
    std::vector<std::uint8_t> before(count + 1, 1), after(count + 1, 1);
    for (std::size_t k = 0; k < count; ++k)
        before[k + 1] = before[k] && sliceOk(d, n, offsets[k], sizes[k], alpha);
    // Runs from the end because after[k] builds on after[k + 1]. moved can be negative and is
    // tested before the cast.
    for (std::size_t k = count; k-- > 0;) {
        const std::int64_t moved = static_cast<std::int64_t>(offsets[k]) + diff;
        after[k] = after[k + 1] && moved >= 0 && sliceOk(d, n, static_cast<std::size_t>(moved), sizes[k], alpha);
    }
    for (std::size_t k = 0; k < count; ++k) {
        const bool set = (sizes[k] & bit) != 0;
        if (set != (diff < 0)) continue;  // the flip must move the sum towards the stated size
        const std::uint32_t flipped = sizes[k] ^ bit;
        // Slice k keeps its offset and changes only its size; the slices on both sides were judged
        // above.
        if (!before[k] || !after[k + 1] || !sliceOk(d, n, offsets[k], flipped, alpha)) continue;
        const std::size_t entry = pic.table + 2 * k;
        // Entries are big-endian: bit 1024 is mask 4 in the first byte, bit 8 is mask 8 in the
        // second.
        out.push_back(bit >= 256 ? Flip{entry, static_cast<std::uint8_t>(bit >> 8), "slice_size"}
                                 : Flip{entry + 1, static_cast<std::uint8_t>(bit), "slice_size"});
    }
}

}  // namespace

ProResFrameVerdict validateProResFrame(const std::uint8_t* data, std::size_t size) {
    return walkFrame(data, size).verdict;
}

void checkProResPacket(const std::uint8_t* d, std::size_t n, qx::PacketRepairRecords& out) {
    const Walk w = walkFrame(d, n);
    const ProResFrameVerdict& v = w.verdict;
    if (!v.headerValid) return;
    if (v.clean) {
        const std::uint32_t stated = platform::readBe32(d);
        const std::uint64_t diff = static_cast<std::uint64_t>(stated) ^ static_cast<std::uint64_t>(n);
        if (n <= 0xFFFFFFFFu && std::has_single_bit(diff)) {
            // Size 0x00010400 stated for a packet of 0x00010000 bytes gives diff 0x400, so byte 2
            // is replaced by 0x00.
            const int byte = 3 - std::countr_zero(diff) / 8;
            out.push_back({qx::PacketRepairKind::proresFrameSize,
                           {{static_cast<std::uint64_t>(byte), static_cast<std::uint8_t>(n >> (8 * (3 - byte)))}},
                           false, "frame_size", 1});
        }
        return;
    }
    if (!v.shorterThanStated && v.progressive && !v.alpha) {
        std::vector<Flip> flips;
        for (int bit = 0; bit < 8; ++bit) flips.push_back({9, static_cast<std::uint8_t>(1u << bit), "frame_header_size"});
        for (int bit = 0; bit < 8; ++bit) flips.push_back({8, static_cast<std::uint8_t>(1u << bit), "frame_header_size"});
        // Uses the header size as stored, so the picture flips below assume that field is right.
        const std::size_t p = 8 + platform::readBe16(d + 8);
        if (p < n)
            for (int bit = 3; bit < 8; ++bit) flips.push_back({p, static_cast<std::uint8_t>(1u << bit), "picture_header_size"});
        for (std::size_t byte = 4; byte >= 1 && p + byte < n; --byte)
            for (int bit = 0; bit < 8; ++bit)
                flips.push_back({p + byte, static_cast<std::uint8_t>(1u << bit), "picture_size"});
        if (p + 7 < n)
            for (int bit = 4; bit < 6; ++bit) flips.push_back({p + 7, static_cast<std::uint8_t>(1u << bit), "slice_width"});
        std::vector<Flip> found;
        std::vector<std::uint8_t> copy(d, d + n);
        for (const Flip& f : flips) {
            copy[f.offset] ^= f.mask;
            if (walkFrame(copy.data(), n).verdict.clean && std::find(found.begin(), found.end(), f) == found.end())
                found.push_back(f);
            // Undone before the next trial, so that each one differs from the packet in a single
            // bit.
            copy[f.offset] ^= f.mask;
            if (found.size() > 1) break;
        }
        // Runs even with one header flip in hand, since a slice-size flip that also works makes
        // the repair ambiguous.
        if (found.size() <= 1 && w.firstPictureWalked) {
            std::vector<Flip> slices;
            sliceSizeFlips(d, n, w, slices);
            // Each one is confirmed on the whole frame.
            for (const Flip& f : slices) {
                if (found.size() > 1) break;
                copy[f.offset] ^= f.mask;
                if (walkFrame(copy.data(), n).verdict.clean && std::find(found.begin(), found.end(), f) == found.end())
                    found.push_back(f);
                copy[f.offset] ^= f.mask;
            }
        }
        if (found.size() == 1) {
            const Flip& f = found.front();
            out.push_back({qx::PacketRepairKind::proresHeaderField,
                           {{f.offset, static_cast<std::uint8_t>(d[f.offset] ^ f.mask)}},
                           false, f.field, 1});
            return;
        }
    }
    // Also reached by interlaced or alpha frames, which skip the flips, and by ambiguous ones. A
    // frame that is merely not clean gets no record and no drop.
    if (v.sliceFailure)
        out.push_back({qx::PacketRepairKind::proresGeometryDrop, {}, true, "geometry-out-of-range", 0});
}

}  // namespace qxresil
