// The facts of AV1's open bitstream units every reader of OBUs shares: the
// OBU types, the fields of the one-byte OBU header and the leb128() numbers
// that carry OBU sizes (AV1 4.10.5) and the Annex B length layers.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

enum Av1ObuType : int {
    kObuSequenceHeader = 1,
    kObuTemporalDelimiter = 2,
    kObuFrameHeader = 3,
    kObuTileGroup = 4,
    kObuMetadata = 5,
    kObuFrame = 6,
    kObuRedundantFrameHeader = 7,
    kObuTileList = 8,
    kObuPadding = 15,
};

// The fields of an OBU header's first byte.
inline int av1ObuType(std::uint8_t header) { return (header >> 3) & 0x0F; }
inline bool av1ObuForbiddenBit(std::uint8_t header) { return (header & 0x80) != 0; }
inline bool av1ObuHasExtension(std::uint8_t header) { return (header & 0x04) != 0; }
inline bool av1ObuHasSizeField(std::uint8_t header) { return (header & 0x02) != 0; }

// The longest leb128() the format allows.
inline constexpr int kMaxLeb128Bytes = 8;

// Reads one leb128() of at most kMaxLeb128Bytes bytes and 32 bits at
// data[0..size); returns its length in bytes, 0 when it is incomplete, -1
// when it is invalid (longer, or a value past 32 bits).
inline int readAnnexBLeb128(const std::uint8_t* data, std::size_t size, std::uint32_t& value) {
    std::uint64_t v = 0;
    for (int i = 0; i < kMaxLeb128Bytes; ++i) {
        if (static_cast<std::size_t>(i) >= size) return 0;
        const std::uint8_t byte = data[i];
        v |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) {
            if (v > UINT32_MAX) return -1;
            value = static_cast<std::uint32_t>(v);
            return i + 1;
        }
    }
    return -1;
}

}  // namespace qx
