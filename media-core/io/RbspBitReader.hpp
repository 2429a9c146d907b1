// qx::RbspBitReader: a most-significant-bit-first reader over the payload of
// one H.264 or HEVC NAL unit with the emulation-prevention bytes removed.
// It copies at most a byte limit of converted bytes at construction, so a
// caller that only needs a header's first fields never walks a whole unit.
// Reading past the converted bytes sets a sticky overrun flag and yields 0.
//
// Threads: a value object; one reader per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

class RbspBitReader {
public:
    // Copies up to byteLimit bytes of data[0, length), dropping each 0x03
    // that follows two or more zero bytes (the zero count restarts after a
    // dropped byte and after every non-zero byte). Nothing is validated.
    RbspBitReader(const std::uint8_t* data, std::size_t length, std::size_t byteLimit);

    // n bits, MSB first; n <= 0 gives 0; at most 32. Past the end: 0 and overrun.
    std::uint32_t readBits(int n);
    // One unsigned Exp-Golomb code; 32 leading zeros or an overrun give 0 (overrun set).
    std::uint32_t readUe();

    bool overrun() const { return overrun_; }
    std::uint64_t position() const { return position_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
    bool overrun_ = false;
};

}  // namespace qx
