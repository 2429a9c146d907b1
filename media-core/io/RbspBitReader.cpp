/*
 * Unescapes the payload once at construction, then serves bits from that copy through a single bit
 * position, so no read has to consider escape bytes.
 */
#include "io/RbspBitReader.hpp"

#include <algorithm>

namespace qx {

RbspBitReader::RbspBitReader(const std::uint8_t* data, std::size_t length, std::size_t byteLimit) {
    if (!data) return;
    bytes_.reserve(std::min(length, byteLimit));
    int zeros = 0;
    // The limit counts kept bytes, so dropped ones don't use it up.
    for (std::size_t i = 0; i < length && bytes_.size() < byteLimit; ++i) {
        if (zeros >= 2 && data[i] == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        bytes_.push_back(data[i]);
    }
}

std::uint32_t RbspBitReader::readBits(int n) {
    if (n <= 0) return 0;
    n = std::min(n, 32);
    std::uint32_t value = 0;
    const std::uint64_t total = static_cast<std::uint64_t>(bytes_.size()) * 8;
    for (int i = 0; i < n; ++i) {
        if (position_ >= total) {
            // Bits already gathered are discarded, and the position stays at the end, so later
            // reads of one or more bits fail too.
            overrun_ = true;
            return 0;
        }
        const std::uint8_t byte = bytes_[static_cast<std::size_t>(position_ >> 3)];
        value = (value << 1) | ((byte >> (7 - (position_ & 7))) & 1u);
        ++position_;
    }
    return value;
}

std::uint32_t RbspBitReader::readUe() {
    for (int i = 0; i < 32; ++i) {
        if (overrun_) return 0;
        const std::uint32_t bit = readBits(1);
        if (overrun_) return 0;
        if (bit) {
            const std::uint32_t rest = readBits(i);
            if (overrun_) return 0;
            // i zeros were read before the 1 bit: for 00101, i = 2 and rest = 1, giving 1 + 3 = 4.
            return rest + ((1u << i) - 1u);
        }
    }
    overrun_ = true;
    return 0;
}

}  // namespace qx
