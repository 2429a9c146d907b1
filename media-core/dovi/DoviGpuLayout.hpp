// The layout of the Dolby Vision GPU parameter block: 992 single-precision
// floats (3968 bytes) with no padding, attached to each frame's pixel buffer
// and bound unchanged at fragment buffer 1 of the video program. The shader
// source names every slot the same way (namespace dovi_gpu).
#pragma once

#include <cstddef>

namespace qx {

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
