#include "repair/Crc16.hpp"

#include <array>

namespace qx {

namespace {

// kTables[k][b]: the register after byte b and then k zero bytes, from 0.
// The CRC is linear, so eight bytes at a time (the register folded into the
// first two) are the XOR of eight lookups: the open-time frame checks run it
// over whole raw audio files, where the byte-wise loop's chain of dependent
// lookups cost more than the demuxing itself.
constexpr std::array<std::array<std::uint16_t, 256>, 8> makeTables() {
    std::array<std::array<std::uint16_t, 256>, 8> tables{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
        tables[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            const std::uint16_t c = tables[k - 1][i];
            tables[k][i] = static_cast<std::uint16_t>((c << 8) ^ tables[0][c >> 8]);
        }
    return tables;
}

constexpr std::array<std::array<std::uint16_t, 256>, 8> kTables = makeTables();

}  // namespace

std::uint16_t crc16Msb8005(const std::uint8_t* data, std::size_t length, std::uint16_t crc) {
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const std::uint8_t* d = data + i;
        crc = static_cast<std::uint16_t>(kTables[7][(crc >> 8) ^ d[0]] ^ kTables[6][(crc & 0xFF) ^ d[1]] ^
                                         kTables[5][d[2]] ^ kTables[4][d[3]] ^ kTables[3][d[4]] ^ kTables[2][d[5]] ^
                                         kTables[1][d[6]] ^ kTables[0][d[7]]);
    }
    for (; i < length; ++i) crc = static_cast<std::uint16_t>((crc << 8) ^ kTables[0][((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

}  // namespace qx
