// The CRC-32 with polynomial 0x04C11DB7, most significant bit first, no
// reflection and no final XOR. With initial value 0 it is the Ogg page
// checksum; with initial value 0xFFFFFFFF it is the CRC-32/MPEG-2 of
// ISO/IEC 13818-1 sections, where a section including its CRC field leaves 0.
// Pure function; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx {

// The byte table: entry i is the CRC register after shifting i through from
// zero (also what one flipped byte changes, for bit-flip searches).
const std::array<std::uint32_t, 256>& crc32Msb04C11DB7Table();

std::uint32_t crc32Msb04C11DB7(const std::uint8_t* data, std::size_t length, std::uint32_t crc);

// CRC-32/MPEG-2: initial value 0xFFFFFFFF.
inline std::uint32_t crc32Mpeg2(const std::uint8_t* data, std::size_t length) {
    return crc32Msb04C11DB7(data, length, 0xFFFFFFFFu);
}

}  // namespace qx
