/*
 * Unpacks the big-endian body of a FLAC STREAMINFO block into separate fields and keeps the raw
 * bytes beside them; input that is null or too short gives no result.
 */
#include "io/FlacStreamInfo.hpp"

#include <algorithm>

namespace qx {

bool FlacStreamInfo::hasMd5() const {
    return std::any_of(md5.begin(), md5.end(), [](std::uint8_t b) { return b != 0; });
}

std::optional<FlacStreamInfo> parseFlacStreamInfo(const std::uint8_t* data, std::size_t size) {
    if (!data || size < kFlacStreamInfoBytes) return std::nullopt;
    FlacStreamInfo s;
    std::copy(data, data + kFlacStreamInfoBytes, s.raw.begin());
    auto be = [&](std::size_t at, int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | data[at + static_cast<std::size_t>(i)];
        return v;
    };
    s.minBlockSize = static_cast<std::uint16_t>(be(0, 2));
    s.maxBlockSize = static_cast<std::uint16_t>(be(2, 2));
    s.minFrameSize = static_cast<std::uint32_t>(be(4, 3));
    s.maxFrameSize = static_cast<std::uint32_t>(be(7, 3));
    // These eight bytes hold four fields of 20, 3, 5 and 36 bits. Channels and sample depth are
    // stored minus one, so 1 means two channels and 15 means 16 bits.
    const std::uint64_t word = be(10, 8);
    s.sampleRate = static_cast<std::uint32_t>(word >> 44);
    s.channels = static_cast<std::uint8_t>(((word >> 41) & 0x7) + 1);
    s.bitsPerSample = static_cast<std::uint8_t>(((word >> 36) & 0x1f) + 1);
    s.totalSamples = word & 0xFFFFFFFFFull;
    std::copy(data + 18, data + 34, s.md5.begin());
    return s;
}

}  // namespace qx
