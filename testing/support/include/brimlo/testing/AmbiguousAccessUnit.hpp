// An H.264 access unit that is whole both with 4-byte and with 2-byte NAL
// lengths: the 4-byte reading is an SEI of 65,536 bytes followed by the SPS,
// PPS and IDR slice given; the 2-byte reading finds its own SPS, PPS and IDR
// slice inside that SEI. Only knowledge of the stream's length size tells the
// two apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimlo::testing {

inline std::vector<std::uint8_t> ambiguousH264AccessUnit(const std::vector<std::uint8_t>& sps,
                                                         const std::vector<std::uint8_t>& pps,
                                                         const std::vector<std::uint8_t>& idr) {
    using Bytes = std::vector<std::uint8_t>;
    const auto prefixed = [&](int lengthSize) {
        Bytes out;
        for (const Bytes* unit : {&sps, &pps, &idr}) {
            for (int i = lengthSize - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(unit->size() >> (8 * i)));
            out.insert(out.end(), unit->begin(), unit->end());
        }
        return out;
    };
    const Bytes tail = prefixed(4);

    constexpr std::size_t kSeiBytes = 0x10000;
    Bytes out{0x00, 0x01, 0x00, 0x00};  // 4-byte length 65,536 = 2-byte lengths 1 and (0, header)
    Bytes sei(kSeiBytes, 0x00);
    sei[0] = 0x06;            // the SEI's header; with the byte before it a 2-byte length 6
    std::size_t pos = 1 + 6;  // the 6-byte 2-byte unit (all zero, type 0)
    sei[1] = 0x06;            // its header: another SEI
    const Bytes inner = prefixed(2);
    std::copy(inner.begin(), inner.end(), sei.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += inner.size();
    // Fillers of the 2-byte reading: one up to the last few bytes of the SEI,
    // then one that swallows them and the 4-byte tail.
    const std::size_t end = kSeiBytes + tail.size();  // in SEI coordinates
    const std::size_t lastStart = kSeiBytes - 8;
    const std::size_t firstLength = lastStart - pos - 2;
    sei[pos] = static_cast<std::uint8_t>(firstLength >> 8);
    sei[pos + 1] = static_cast<std::uint8_t>(firstLength);
    sei[pos + 2] = 0x06;
    const std::size_t lastLength = end - lastStart - 2;
    sei[lastStart] = static_cast<std::uint8_t>(lastLength >> 8);
    sei[lastStart + 1] = static_cast<std::uint8_t>(lastLength);
    sei[lastStart + 2] = 0x06;
    out.insert(out.end(), sei.begin(), sei.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace brimlo::testing
