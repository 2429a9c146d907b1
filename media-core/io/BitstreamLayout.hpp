// How a video stream's packets frame their units: length-prefixed NAL units
// (the MP4 and Matroska way), Annex B start codes or AV1 OBUs. The player
// core decides it once per stream and its packet checks read it; the
// access-unit analysis finds it from one access unit.
//
// A value type; any thread.
#pragma once

#include <cstdint>

namespace qx {

struct BitstreamLayout {
    std::uint8_t kind = 0;          // 0 unknown, 1 length-prefixed units, 2 start codes, 3 AV1 OBUs
    std::int32_t nalLengthSize = 4; // bytes in each length prefix (1 to 4); 4 for start codes
    bool hevc = false;
    std::uint8_t sc = 0;            // 0 other, 1 MPEG-1/2, 2 MPEG-4 part 2, 3 H.264, 4 HEVC
};

}  // namespace qx
