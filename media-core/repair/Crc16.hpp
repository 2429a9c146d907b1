// The CRC-16 that AC-3, E-AC-3 and FLAC frames carry: polynomial 0x8005
// (x^16 + x^15 + x^2 + 1), initial value 0, most significant bit first, no
// final XOR. Over a frame that includes its stored CRC the result is 0.
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

std::uint16_t crc16Msb8005(const std::uint8_t* data, std::size_t length, std::uint16_t crc = 0);

}  // namespace qx
