// How a video stream's packets frame their units, decided once at open from
// the codec id and its configuration data; read by the packet checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

struct BitstreamLayout {
    std::uint8_t kind = 0;          // 0 unknown, 1 length-prefixed units, 2 start codes, 3 AV1 OBUs
    std::int32_t nalLengthSize = 4;
    bool hevc = false;
    std::uint8_t sc = 0;            // 0 other, 1 MPEG-1/2, 2 MPEG-4 part 2, 3 H.264, 4 HEVC
};

// codecId is FFmpeg's AVCodecID value; extradata may be null when size is 0.
BitstreamLayout bitstreamLayoutFor(int codecId, const std::uint8_t* extradata, std::size_t size);

}  // namespace qx
