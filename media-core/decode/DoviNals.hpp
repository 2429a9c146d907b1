// The NAL units of one access unit of a Dolby Vision stream, as the RPU parser
// and the enhancement-layer assembly see them: pointers into the packet, never
// copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

struct DoviNal {
    const std::uint8_t* data = nullptr;  // not owned
    std::size_t size = 0;
};

// Bounds the work on a hostile packet made of tiny units.
inline constexpr std::size_t kMaxDoviNalsPerAccessUnit = 65536;

// Splits an access unit into its NAL units: big-endian length-prefixed with
// lengthSize 1 to 4 bytes, or Annex B start codes when lengthSize is 0. h264
// selects H.264 NAL headers (one byte) over HEVC ones (two bytes). Every unit
// must have a clear forbidden bit and, for HEVC, a non-zero temporal id plus 1.
// On any failure `out` is left empty and the result is false.
bool splitDoviNals(const std::uint8_t* data, std::size_t size, int lengthSize, std::vector<DoviNal>& out, bool h264);

}  // namespace qx
