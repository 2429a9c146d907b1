// The complete prefix of an AV1 Annex B temporal unit that the end of the file
// cut short. Annex B nests three length-prefixed layers (temporal_unit_size,
// frame_unit_size, obu_length, each LEB128); when a file ends inside the last
// temporal unit, every OBU that lies wholly before the end is still usable.
// The prefix is returned in the low-overhead form the decoders take (each OBU
// with its obu_size field), the same form as the demuxer's other packets.
//
// Work is bounded by the input length and kAnnexBTailMaxObus; any layout the
// reader does not trust (LEB128 past 8 bytes or 32 bits, a zero size, an inner
// unit larger than its outer one, an OBU whose own size field disagrees with
// its length, a forbidden bit) yields no prefix.
//
// Threads: pure function.
#pragma once

#include "io/Av1Obu.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

inline constexpr int kAnnexBTailMaxObus = 4096;

struct AnnexBTailPrefix {
    bool truncated = false;             // the temporal unit runs past the input's end
    std::vector<std::uint8_t> obus;     // complete OBUs, each with its obu_size field
    int obuCount = 0;                   // OBUs in obus
    bool hasPayload = false;            // an OBU other than a temporal delimiter or padding
    std::uint64_t unitSize = 0;         // the temporal unit's size field plus its bytes
};

// `data` holds the bytes from a temporal unit's start to the input's end. The
// OBUs of a whole unit are returned too (truncated false); the result is
// usable when hasPayload.
AnnexBTailPrefix parseAnnexBTail(const std::uint8_t* data, std::size_t size);

}  // namespace qx
