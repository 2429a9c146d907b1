/*
 * Builds damaged test input by finding the first ctts box through its type text and flipping one
 * bit in an entry, and runs the planner over bytes in memory.
 */
#include "CttsFixture.hpp"

#include <algorithm>
#include <cstring>

namespace qxtest {

std::size_t cttsBox(const std::vector<std::uint8_t>& file) {
    const char* type = "ctts";
    const auto at = std::search(file.begin(), file.end(), type, type + 4);
    return at == file.end() || at - file.begin() < 4 ? 0 : static_cast<std::size_t>(at - file.begin()) - 4;
}

std::size_t cttsOffsetField(const std::vector<std::uint8_t>& file, std::size_t entry) {
    // Skips the box header (8), version and flags, entry count and the entry's own sample count (4
    // each): entry 1's offset lies at box + 28.
    return cttsBox(file) + 8 + 12 + 8 * entry;
}

std::vector<std::uint8_t> cttsDamagedCopy(const std::vector<std::uint8_t>& intact) {
    std::vector<std::uint8_t> damaged = intact;
    // Byte 1 of the big-endian field holds bits 16 to 23, so 2048 becomes 1050624.
    damaged[cttsOffsetField(damaged, 1) + 1] ^= 0x10;
    return damaged;
}

qxresil::Mp4CttsPlan planCttsOver(const std::vector<std::uint8_t>& file) {
    qxresil::Mp4CttsPlan plan;
    const qx::PositionalReader reader = [&file](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        if (offset < 0) return std::int64_t{-1};
        if (static_cast<std::uint64_t>(offset) >= file.size()) return std::int64_t{0};
        const std::uint64_t n = std::min<std::uint64_t>(length, file.size() - static_cast<std::uint64_t>(offset));
        std::memcpy(buffer, file.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
    qxresil::planMp4CttsRepair(reader, static_cast<std::int64_t>(file.size()), nullptr, plan);
    return plan;
}

}  // namespace qxtest
