// The NAL unit type in the first header byte of an H.264 unit (its low five
// bits) and of an HEVC unit (the six bits after forbidden_zero_bit). Every
// reader of a unit's type asks here.
//
// Pure; any thread.
#pragma once

#include <cstdint>

namespace platform {

inline int h264NalType(std::uint8_t firstHeaderByte) { return firstHeaderByte & 0x1F; }

inline int hevcNalType(std::uint8_t firstHeaderByte) { return (firstHeaderByte >> 1) & 0x3F; }

}  // namespace platform
