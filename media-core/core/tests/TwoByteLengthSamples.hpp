// H.264 samples of 4-byte NAL unit lengths rewritten in place to 2-byte
// lengths: each unit keeps its place and grows by the two bytes its prefix
// gave up, as trailing zeros (which decoders drop), so a sample keeps its
// size and an MP4 its tables. The fixture of a configuration record that says
// 4-byte lengths over samples of 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace coretest {

// False, bytes untouched, when the sample at [at, at + size) is not a chain
// of 4-byte-length units each shorter than 65,534 bytes.
inline bool rewriteToTwoByteLengths(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t size) {
    std::vector<std::size_t> units;
    for (std::size_t q = at; q < at + size;) {
        if (q + 4 > at + size) return false;
        const std::size_t length = (std::size_t{bytes[q]} << 24) | (std::size_t{bytes[q + 1]} << 16) |
                                   (std::size_t{bytes[q + 2]} << 8) | bytes[q + 3];
        if (length == 0 || length + 2 > 0xFFFF || q + 4 + length > at + size) return false;
        units.push_back(q);
        q += 4 + length;
    }
    for (const std::size_t q : units) {
        const std::size_t length = (std::size_t{bytes[q + 2]} << 8) | bytes[q + 3];
        for (std::size_t i = 0; i < length; ++i) bytes[q + 2 + i] = bytes[q + 4 + i];
        bytes[q] = static_cast<std::uint8_t>((length + 2) >> 8);
        bytes[q + 1] = static_cast<std::uint8_t>((length + 2) & 0xFF);
        bytes[q + 2 + length] = 0;
        bytes[q + 3 + length] = 0;
    }
    return true;
}

}  // namespace coretest
