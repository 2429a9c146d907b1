/*
 * Locates the entropy flag of an MP4's first avcC PPS, in the record and in each in-band copy, by
 * searching the raw bytes instead of parsing boxes. It walks the record to the PPS, asks
 * locateH264PpsEntropyBit for the flag, then searches for the same unit behind a 4-byte length.
 * Copies must still equal the record, so call it on the unaltered file.
 */
#include "InBandPps.hpp"

#include "repair/PpsEntropyCandidate.hpp"

#include <algorithm>
#include <array>

namespace qxtest {

PpsCopies findPpsCopies(const std::vector<std::uint8_t>& file) {
    PpsCopies out;
    static constexpr std::array<std::uint8_t, 4> kAvcc{'a', 'v', 'c', 'C'};
    const auto box = std::search(file.begin(), file.end(), kAvcc.begin(), kAvcc.end());
    if (box == file.end()) return out;
    const std::size_t record = static_cast<std::size_t>(box - file.begin()) + 4;
    // Skip the sequence parameter sets to the first PPS entry.
    std::size_t i = record + 6;
    for (int n = file[record + 5] & 0x1F; n > 0; --n) i += 2 + ((file[i] << 8) | file[i + 1]);
    if (file[i] == 0) return out;
    const std::size_t length = (file[i + 1] << 8) | file[i + 2];
    const std::size_t at = i + 3;
    const std::vector<std::uint8_t> pps(file.begin() + static_cast<std::ptrdiff_t>(at),
                                        file.begin() + static_cast<std::ptrdiff_t>(at + length));
    const auto bit = qx::locateH264PpsEntropyBit(pps.data(), pps.size());
    if (!bit) return out;
    out.record = {static_cast<std::int64_t>(at + bit->byteIndex), bit->mask};
    // The record's own entry has the nonzero PPS count just before its 16-bit length, so this
    // four-byte prefix cannot match there.
    std::vector<std::uint8_t> prefixed{0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    prefixed.insert(prefixed.end(), pps.begin(), pps.end());
    for (auto it = file.begin();;) {
        it = std::search(it, file.end(), prefixed.begin(), prefixed.end());
        if (it == file.end()) break;
        out.inBand.push_back({static_cast<std::int64_t>(it - file.begin()) + 4 + static_cast<std::int64_t>(bit->byteIndex),
                              bit->mask});
        ++it;
    }
    return out;
}

}  // namespace qxtest
