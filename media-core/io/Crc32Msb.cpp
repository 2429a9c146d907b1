/*
 * Computes the checksum a byte at a time from a table built at compile time, taking and returning
 * the bare register so that a buffer can be fed in pieces.
 */
#include "io/Crc32Msb.hpp"

#include <array>

namespace qx {

namespace {

constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kTable = makeTable();

}  // namespace

const std::array<std::uint32_t, 256>& crc32Msb04C11DB7Table() { return kTable; }

std::uint32_t crc32Msb04C11DB7(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
    // The shift leaves only the register's top byte, so the index stays within 0 to 255.
    for (std::size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kTable[(crc >> 24) ^ data[i]];
    return crc;
}

}  // namespace qx
