// The stream's colour values the renderer is configured with: primaries,
// transfer, matrix and range as FFmpeg enumeration values, with the
// unspecified ones completed from what the stream implies. The renderer turns
// them into its own qx::ColorDescription (output/ColorDescription.hpp).
#pragma once

#include <cstdint>

namespace qx {

struct StreamColorValues {
    int primaries = 2, trc = 2, space = 2, range = 0;
};

struct StreamColorCompletion {
    StreamColorValues stream;
    int height = 0;
    bool rgbPixelFormat = false;
    bool hasDovi = false;
    int doviProfile = 0;
    int doviCompatId = 0;
};

StreamColorValues completeStreamColorValues(const StreamColorCompletion& in);

}  // namespace qx
