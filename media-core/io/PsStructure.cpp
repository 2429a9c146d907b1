/*
 * Sizes one program-stream structure from its first bytes. psStructureSize reads up to 14 bytes,
 * fewer near the end, and psStructureSizeOf picks a sizing rule by the id byte, giving 0 when none
 * fits.
 */
#include "io/PsStructure.hpp"

#include "io/ReadUpTo.hpp"

#include <algorithm>

namespace qx {

bool psStartsStructure(const std::uint8_t* b) { return b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] >= 0xB9; }

std::int64_t psStructureSizeOf(const std::uint8_t* h, int n, std::uint8_t* id) {
    if (!h || n < 4 || !psStartsStructure(h)) return 0;
    if (id) *id = h[3];
    switch (h[3]) {
    case 0xB9: return 4;
    case 0xBA:
        // The low three bits of byte 13 add 0 to 7 stuffing bytes, so the size runs from 14 to 21.
        if (n >= 14 && (h[4] & 0xC4) == 0x44) return 14 + (h[13] & 7);  // MPEG-2 pack header
        if (n >= 12 && (h[4] & 0xF1) == 0x21) return 12;                 // MPEG-1
        return 0;
    default: break;
    }
    if (n < 6) return 0;
    const std::int64_t length = (h[4] << 8) | h[5];
    // A zero length gives no distance to the next structure; id is already set by then.
    if (length == 0) return 0;
    const std::uint8_t sid = h[3];
    const bool plainLength = sid == 0xBB || sid == 0xBC || sid == 0xBE || sid == 0xBF || n < 9 || h[6] < 0x80 ||
                             h[6] > 0xBF;
    if (plainLength) return length + 6;
    // An MPEG-2 PES header must fit in the declared length.
    return h[8] + 3 <= length ? length + 6 : 0;
}

std::int64_t psStructureSize(const PositionalReader& reader, std::int64_t offset, std::int64_t end,
                             std::uint8_t* id) {
    if (!reader || offset < 0 || offset + 4 > end) return 0;
    std::uint8_t head[kPsStructureHeadBytes] = {};
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kPsStructureHeadBytes, end - offset));
    const std::size_t n = qxresil::readUpTo(reader, offset, head, want);
    return n >= 4 ? psStructureSizeOf(head, static_cast<int>(n), id) : 0;
}

}  // namespace qx
