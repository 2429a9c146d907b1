/*
 * Finds single flipped bits in two places of a VP9 packet: the frame marker or sync code of a key
 * frame, and the marker byte that stands at both ends of a superframe index. checkVp9Packet splits
 * the packet into frames and tries the header repair on each, then tries the index repair on the
 * packet as a whole. Both rely on headerStart to read the first header fields, and both demand
 * that the surrounding fields agree before a patch is recorded. Patches carry packet offsets, and
 * the packet stays unmodified.
 */
#include "repair/Vp9PacketRepair.hpp"

#include "platform/BitReader.hpp"
#include "repair/Vp9Superframe.hpp"

#include <bit>
#include <optional>

namespace qxresil {

using qx::PacketRepairKind;
using qx::PacketRepairRecord;

namespace {

// What the start of a frame's uncompressed header says.
struct HeaderStart {
    bool ok = false;          // the header's first fields could be read
    int marker = 0;           // the frame marker, 2 when right
    int profile = 0;
    bool showExisting = false;
    bool keyFrame = false;
    std::size_t syncBit = 0;  // where the sync code starts, for key and intra-only frames
    bool hasSync = false;
    std::uint32_t sync = 0;   // the 24 bits at syncBit, when hasSync
};

// Reads the fields in bitstream order, since each one decides which follow. A wrong marker or sync
// code does not clear ok, because judging those values is left to the callers; ok stays false when
// the data runs out or profile 3 has its reserved bit set.
HeaderStart headerStart(const std::uint8_t* f, std::size_t size) {
    HeaderStart h;
    if (size == 0) return h;
    platform::BitReader r(f, size);
    h.marker = static_cast<int>(r.bits(2));
    const std::uint32_t profileLow = r.bit();
    h.profile = static_cast<int>(profileLow | (r.bit() << 1));
    if (h.profile == 3 && r.bit()) return h;  // the reserved bit must be zero
    h.showExisting = r.bit() != 0;
    if (r.error()) return h;
    if (h.showExisting) {
        h.ok = true;
        return h;
    }
    const bool interFrame = r.bit() != 0;
    const bool showFrame = r.bit() != 0;
    const bool errorResilient = r.bit() != 0;
    if (r.error()) return h;
    h.keyFrame = !interFrame;
    if (interFrame) {
        const bool intraOnly = !showFrame && r.bit() != 0;
        if (r.error()) return h;
        h.hasSync = intraOnly;
        if (h.hasSync && !errorResilient) r.skip(2);  // reset_frame_context
    } else {
        h.hasSync = true;
    }
    // For a profile 0 key frame this is bit 8, the start of the second byte; the reserved bit of
    // profile 3 moves it to 9, so the sync code need not be byte-aligned.
    h.syncBit = r.position();
    if (h.hasSync) {
        h.sync = r.bits(24);
        if (r.error()) return h;
    }
    h.ok = true;
    return h;
}

// The key-frame header repair of one frame at `offset`.
std::optional<PacketRepairRecord> repairKeyFrameHeader(const std::uint8_t* packet, std::size_t offset, std::size_t size) {
    if (size <= 9) return std::nullopt;
    const std::uint8_t* f = packet + offset;
    const HeaderStart h = headerStart(f, size);
    if (!h.ok || h.showExisting || !h.keyFrame) return std::nullopt;
    const bool markerRight = h.marker == 2;
    const std::uint32_t sync = h.sync;
    const bool syncRight = sync == kVp9SyncCode;
    PacketRepairRecord record;
    record.kind = PacketRepairKind::vp9FrameMarker;
    record.count = 1;
    // Each of the two fields vouches for the other: the marker is repaired only beside an exact
    // sync code, and the sync code only beside a right marker. Markers 0 and 3 are one bit away
    // from 2, while 1 is two away and is left alone.
    if (syncRight && std::popcount(static_cast<unsigned>(h.marker ^ 2)) == 1) {
        record.patches.push_back({offset, static_cast<std::uint8_t>((f[0] & 0x3F) | 0x80)});
        record.field = "frame_marker";
        return record;
    }
    const std::uint32_t wrong = sync ^ kVp9SyncCode;
    if (markerRight && std::popcount(wrong) == 1) {
        // The code fills the low 24 bits of a 32-bit word, hence the 8 taken off. If only its last
        // bit is wrong, 31 - 8 = 23, and with syncBit 8 that is bit 31: byte 3 of the frame, mask
        // 0x01.
        const std::size_t bit = h.syncBit + static_cast<std::size_t>(std::countl_zero(wrong) - 8);
        const std::size_t at = offset + bit / 8;
        record.patches.push_back({at, static_cast<std::uint8_t>(packet[at] ^ (0x80 >> (bit % 8)))});
        record.field = "sync";
        return record;
    }
    return std::nullopt;
}

bool frameStartPlausible(std::uint8_t b0) { return b0 >= 0x80 && b0 <= 0xBF; }

// The frames an index laid out as `marker` describes when they all begin
// like VP9 frames; empty otherwise.
std::vector<Vp9FrameSpan> framesBeginningRight(const std::uint8_t* p, std::size_t n, std::uint8_t marker) {
    std::vector<Vp9FrameSpan> frames = vp9SuperframeFrames(p, n, marker);
    for (const Vp9FrameSpan& s : frames)
        if (!frameStartPlausible(p[s.offset])) return {};
    return frames;
}

// Every frame is non-empty with the frame marker 10, a zero reserved bit in
// profile 3, the sync code where the header carries one, and one profile.
bool framesLookLikeVp9(const std::uint8_t* p, const std::vector<Vp9FrameSpan>& frames) {
    int profile = -1;
    for (const Vp9FrameSpan& s : frames) {
        const HeaderStart h = headerStart(p + s.offset, s.size);
        if (!h.ok || h.marker != 2) return false;
        if (h.hasSync && h.sync != kVp9SyncCode) return false;
        if (profile >= 0 && h.profile != profile) return false;
        profile = h.profile;
    }
    return true;
}

// Needs n of at least 1, which the caller's size check ensures. An index whose last byte is C1
// describes two frames with one-byte sizes and is 4 bytes long; if that byte reads 41 while p[n -
// 4] is still C1, the end is patched back to C1.
std::optional<PacketRepairRecord> repairSuperframeMarker(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t last = p[n - 1];
    const int top = last >> 5;
    // These three patterns are one bit away from 110, the top bits of an index marker.
    bool attempt = top == 0b010 || top == 0b100 || top == 0b111;
    if (top == 0b110) {
        const std::size_t indexLength = vp9SuperframeIndexLength(last);
        // A last byte of the right form needs no repair if the index closes with the same byte and
        // its frames begin plausibly. Otherwise the flip may be in the first marker, or in the low
        // five bits of either.
        const bool closes = indexLength < n && p[n - indexLength] == last && !framesBeginningRight(p, n, last).empty();
        attempt = !closes;
    }
    if (!attempt) return std::nullopt;
    int candidates = 0;
    std::uint8_t marker = 0;
    std::vector<Vp9FrameSpan> frames;
    for (int c = 0xC0; c <= 0xDF; ++c) {
        const auto candidate = static_cast<std::uint8_t>(c);
        const std::size_t indexLength = vp9SuperframeIndexLength(candidate);
        // At least one end must already hold the candidate, and the index must leave room for
        // frame data before it.
        if (indexLength >= n || (p[n - indexLength] != candidate && last != candidate)) continue;
        std::vector<Vp9FrameSpan> found = framesBeginningRight(p, n, candidate);
        if (found.empty()) continue;
        // Two layouts that both fit leave no way to tell which was meant, so nothing is patched.
        if (++candidates > 1) return std::nullopt;
        marker = candidate;
        frames = std::move(found);
    }
    if (candidates != 1 || frames.size() < 2) return std::nullopt;
    const std::size_t first = n - vp9SuperframeIndexLength(marker);
    // The ends cannot both equal the marker here, since such an index was turned away above, so if
    // the last byte is right the first one is wrong.
    const std::size_t wrongAt = last != marker ? n - 1 : first;
    if (std::popcount(static_cast<unsigned>(p[wrongAt] ^ marker)) != 1) return std::nullopt;
    if (!framesLookLikeVp9(p, frames)) return std::nullopt;
    PacketRepairRecord record;
    record.kind = PacketRepairKind::vp9SuperframeMarker;
    record.patches.push_back({wrongAt, marker});
    record.field = wrongAt == n - 1 ? "end" : "start";
    record.count = 1;
    return record;
}

}  // namespace

void checkVp9Packet(const std::uint8_t* packet, std::size_t size, qx::PacketRepairRecords& out) {
    if (!packet || size <= 10) return;
    for (const Vp9FrameSpan& frame : vp9PacketFrames(packet, size))
        if (auto r = repairKeyFrameHeader(packet, frame.offset, frame.size)) out.push_back(std::move(*r));
    if (auto r = repairSuperframeMarker(packet, size)) out.push_back(std::move(*r));
}

}  // namespace qxresil
