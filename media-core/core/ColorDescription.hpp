// The colour description the renderer is configured with: the stream's
// primaries, transfer, matrix and range (FFmpeg enumeration values) with the
// unspecified values completed from what the stream implies.
#pragma once

#include <cstdint>

namespace qx {

struct ColorDescription {
    int primaries = 2, trc = 2, space = 2, range = 0;
};

struct ColorCompletionInput {
    ColorDescription stream;
    int height = 0;
    bool rgbPixelFormat = false;
    bool hasDovi = false;
    int doviProfile = 0;
    int doviCompatId = 0;
};

ColorDescription completeColorDescription(const ColorCompletionInput& in);

}  // namespace qx
