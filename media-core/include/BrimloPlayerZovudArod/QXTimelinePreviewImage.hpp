// One timeline preview picture: upright, in display aspect, at most 384 x 216
// (216 x 384 for portrait pictures), 8-bit RGBA in sRGB with opaque alpha
// (HDR sources are tone-mapped the way the renderer maps them for an SDR
// display). Immutable once handed out; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct QXTimelinePreviewImage {
    int width = 0;           // pixels
    int height = 0;          // pixels
    std::size_t stride = 0;  // bytes from one row to the next (width x 4)
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // R G B A, row 0 is the top row
};
