// Picture geometry and orientation of a draw: how the stream's orientation,
// the sample aspect and the user's forced aspect, crop, rotation and mirror
// become the uniform slots the vertex and fragment stages read (aspect
// override, crop scales, rotation, mirror). Pure functions: any thread.
#pragma once

#include "output/VideoOrientation.hpp"

#include <cstdint>

namespace qx {

// Slots 27-29: the aspect override (0 none) and the crop scales of u and v
// (0 none).
struct PictureGeometry {
    float aspectOverride = 0;
    float cropU = 0;
    float cropV = 0;
};

// The forced and crop aspects describe the picture as displayed after the
// stream's rotation (each is "set" above 0.1); the crop keeps the centre.
// A sample aspect of 0 or below counts as 1; a picture without size counts
// as 16:9.
PictureGeometry pictureGeometry(VideoOrientation stream, int width, int height, float sampleAspect,
                                float forcedAspect, float cropAspect);

// Slots 18 and 19: quarter turns counter-clockwise (0-3) and a horizontal
// mirror (0 or 1) that together show the stream's orientation followed by
// the user's transform.
struct DisplayOrientation {
    std::int32_t rotation = 0;
    std::int32_t mirror = 0;
    bool operator==(const DisplayOrientation&) const = default;
};

// userRotation: quarter turns 0-3; userMirror: 0 none, 1 horizontal,
// 2 vertical (a horizontal mirror plus a half turn). The stream first turns
// its picture turnsCCW quarter turns and then mirrors it when hflip; the
// user's rotation and mirror apply to that result.
DisplayOrientation composeOrientation(std::int32_t userRotation, std::int32_t userMirror, VideoOrientation stream);

}  // namespace qx
