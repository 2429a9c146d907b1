// The parameter blocks of the video program: the per-frame uniforms (32
// floats, vertex and fragment bytes 0) and the Dolby Vision block (992 floats,
// fragment buffer 1). Both are plain arrays of 4-byte floats with no padding,
// so the same bytes feed the shader and the scalar reference.
#pragma once

#include <cstddef>
#include <cstdint>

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

namespace dovi_gpu {

inline constexpr int FloatCount = 992;
inline constexpr int MaxPieces = 8;
inline constexpr int ComponentStride = 44;
inline constexpr int PieceOffset = 12;
inline constexpr int PieceStride = 4;
inline constexpr int MmrStride = 24;
inline constexpr int NlqStride = 3;

// Word offsets into DoviUniforms::v.
enum Offset : int {
    YccToRgb = 0,
    YccOffset = 9,
    RgbToLms = 12,
    MinPq = 21,
    MaxPq = 22,
    FullRange = 23,
    HasCurves = 24,
    ActiveLeft = 25,
    ActiveRight = 26,
    ActiveTop = 27,
    Components = 28,
    ElLumaOffsetX = 38,
    ElLumaOffsetY = 39,
    ElChromaOffsetX = 82,
    ElChromaOffsetY = 83,
    Reconstructed = 126,
    PublicCurveEnabled = 127,
    Mmr = 160,
    PublicCurveC1 = 183,
    PublicCurveC2 = 207,
    PublicCurveC3 = 231,
    PublicCurveSourcePeak = 255,
    PublicCurveBlack = 279,
    NlqMaxY = 303,
    NlqMaxCb = 327,
    NlqMaxCr = 351,
    Valid = 736,
    NeedsEnhancement = 737,
    HasLevel1 = 738,
    EnhancementTenBit = 739,
    Nlq = 740,
    ActiveBottom = 749,
    SceneMinPq = 750,
    SceneMaxPq = 751,
    SceneAvgPq = 752,
    SdrInHdrLayer = 753,
    TrimCount = 754,
    TrimEnabled = 755,
    TrimValues = 756,
    TrimSlope = 756,
    TrimOffset = 757,
    TrimPower = 758,
    TrimChroma = 759,
    TrimSaturation = 760,
    Cm4Status = 761,
    Cm4MinPq = 762,
    Cm4MaxPq = 763,
    Cm4AvgPq = 764,
    Cm4Selected = 765,
    HasLevel8 = 766,
    Cm4ExactOnly = 767,
    TrimTable = 768,
};

}  // namespace dovi_gpu

struct DoviUniforms {
    float v[dovi_gpu::FloatCount];
};
static_assert(sizeof(DoviUniforms) == 3968);
static_assert(offsetof(DoviUniforms, v) == 0);

}  // namespace qx
