// The parameter blocks of the video program: the per-frame uniforms (32
// floats, vertex and fragment bytes 0) and the Dolby Vision block (992 floats,
// fragment buffer 1). Both are plain arrays of 4-byte floats with no padding,
// so the same bytes feed the shader and the scalar reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dovi/DoviGpuLayout.hpp"

namespace qx {

// Slots of Uniforms::uvals.
enum UniformSlot : int {
    kUFrameWidth = 0,
    kUFrameHeight = 1,
    kUViewportWidth = 2,
    kUViewportHeight = 3,
    kUMatrix = 4,          // YCbCr matrix code
    kUTransfer = 5,        // transfer code
    kURange = 6,           // 1 = full range
    kUBits = 7,            // 8 or 10
    kUHdr = 8,             // > 0.5: HDR content
    kUContentPeak = 9,     // nits
    kUSampleAspect = 10,
    kUDovi = 11,           // > 0.5: Dolby Vision signal
    kUSubtitleX = 12,      // subtitle rectangle in target pixels
    kUSubtitleY = 13,
    kUSubtitleWidth = 14,
    kUSubtitleHeight = 15,
    kUSubtitleBound = 16,  // 1 when a subtitle texture is bound
    kUAspectMode = 17,     // 4 = fill
    kURotation = 18,       // quarter turns 0-3
    kUMirror = 19,         // 0 none, 1 horizontal, 2 vertical
    kUBrightness = 20,
    kUContrast = 21,
    kUSaturation = 22,
    kUGamma = 23,
    kUDisplayPeak = 24,    // nits
    kUOutputMode = 25,     // 1 = EDR
    kUSourceGamut = 26,
    kUAspectOverride = 27, // 0 = none
    kUCropU = 28,          // 0 = none
    kUCropV = 29,
    kUPlanar = 30,         // 1 = three planes
    kUBoostHeadroom = 31,  // >= 1 when boosting, else 0
};

struct Uniforms {
    float uvals[32];
};
static_assert(sizeof(Uniforms) == 128);
static_assert(offsetof(Uniforms, uvals) == 0);

}  // namespace qx
