// The container orientation of a video: quarter turns counter-clockwise and a
// horizontal flip, applied when drawing and when taking screenshots.
#pragma once

#include <cstdint>

namespace qx {

struct VideoOrientation {
    std::uint8_t turnsCCW = 0;  // 0-3
    bool hflip = false;
};

}  // namespace qx
