#include "io/NalBitReader.hpp"

#include <algorithm>

namespace qx {

namespace {

constexpr std::size_t kNalHeaderBytes = 2;
constexpr std::uint8_t kEmulationPrevention = 0x03;

// The payload of `nal` with emulation prevention removed, at most byteLimit
// bytes; clears ok and stops at an emulation-prevention byte no encoder
// writes (the unit's last byte, or one before a byte above 3).
std::vector<std::uint8_t> unescapePayload(const std::uint8_t* nal, std::size_t length, std::size_t byteLimit,
                                          bool& ok) {
    std::vector<std::uint8_t> out;
    if (!nal || length <= kNalHeaderBytes) {
        ok = false;
        return out;
    }
    out.reserve(std::min(length - kNalHeaderBytes, byteLimit));
    for (std::size_t i = kNalHeaderBytes; i < length && out.size() < byteLimit; ++i) {
        const std::uint8_t byte = nal[i];
        // Two payload bytes must precede it: the header's bytes never count.
        const bool prevention =
            byte == kEmulationPrevention && i >= kNalHeaderBytes + 2 && nal[i - 1] == 0 && nal[i - 2] == 0;
        if (!prevention) {
            out.push_back(byte);
            continue;
        }
        if (i + 1 == length || nal[i + 1] > 3) {
            ok = false;
            break;
        }
    }
    return out;
}

}  // namespace

NalBitReader::NalBitReader(const std::uint8_t* nal, std::size_t length, std::size_t byteLimit)
    : bytes_(unescapePayload(nal, length, byteLimit, ok_)), reader_(bytes_.data(), bytes_.size()) {}

std::uint32_t NalBitReader::readBits(int n) {
    if (n < 0 || n > 32 || static_cast<std::size_t>(n) > reader_.remaining() || reader_.error()) {
        ok_ = false;
        return 0;
    }
    return reader_.bits(n);
}

void NalBitReader::skipBits(std::uint64_t n) {
    while (n > 0 && ok()) {
        const int chunk = n > 32 ? 32 : static_cast<int>(n);
        readBits(chunk);
        n -= static_cast<std::uint64_t>(chunk);
    }
}

std::uint32_t NalBitReader::readUe() {
    for (int zeros = 0; zeros <= kMaxUeLeadingZeros; ++zeros) {
        const std::uint32_t bit = readBits(1);
        if (!ok()) return 0;
        if (bit == 0) continue;
        const std::uint32_t suffix = readBits(zeros);
        if (!ok()) return 0;
        return suffix + (std::uint32_t{1} << zeros) - 1;
    }
    ok_ = false;
    return 0;
}

}  // namespace qx
