#include "io/NalBitReader.hpp"

#include <span>

namespace qx {

namespace {

constexpr std::size_t kNalHeaderBytes = 2;

// The payload after the header, ended before an emulation-prevention byte no
// encoder writes; clears ok for such a byte and for a unit without payload.
std::span<const std::uint8_t> strictPayload(const std::uint8_t* nal, std::size_t length, bool& ok) {
    if (!nal || length <= kNalHeaderBytes) {
        ok = false;
        return {};
    }
    const std::span<const std::uint8_t> payload(nal + kNalHeaderBytes, length - kNalHeaderBytes);
    const std::size_t stray = platform::firstStrayEmulationPrevention(payload);
    if (stray != payload.size()) ok = false;
    return payload.first(stray);
}

std::uint64_t bitLimitOf(std::size_t byteLimit) {
    return byteLimit > std::numeric_limits<std::uint64_t>::max() / 8 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : std::uint64_t{byteLimit} * 8;
}

}  // namespace

NalBitReader::NalBitReader(const std::uint8_t* nal, std::size_t length, std::size_t byteLimit)
    : reader_(platform::BitReader::rbsp(strictPayload(nal, length, ok_))), bitLimit_(bitLimitOf(byteLimit)) {}

std::uint32_t NalBitReader::readBits(int n) {
    // The read runs on a copy, taken over only when it fits, so a failed read
    // leaves the position at the field that failed.
    platform::BitReader trial = reader_;
    const std::uint32_t value = n < 0 || n > 32 || reader_.error() ? 0 : trial.bits(n);
    if (n < 0 || n > 32 || reader_.error() || trial.error() || trial.position() > bitLimit_) {
        ok_ = false;
        return 0;
    }
    reader_ = trial;
    return value;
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
