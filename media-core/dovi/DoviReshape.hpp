// One frame's Dolby Vision reshaping and display-management values, flattened
// into what the GPU needs: the three reshaping curves, the colour matrices, the
// enhancement layer's inverse quantisation, the source range and the display
// trims. A plain record, copied by value; the decoder fills it from an RPU and
// packs it into the GPU parameter block (DoviGpuBlock.hpp).
#pragma once

#include <array>
#include <cstdint>

namespace qx {

inline constexpr int kDoviMaxPieces = 8;
inline constexpr int kDoviMaxTrims = 32;

// Gamut of a display trim's target.
enum DoviDisplayGamut : std::int32_t {
    kDoviGamutBt709 = 0,
    kDoviGamutP3 = 1,
    kDoviGamutBt2020 = 2,
};

struct DoviReshapePiece {
    std::int32_t method = 0;                      // 0 polynomial, 1 MMR
    std::array<float, 3> poly{0.0f, 1.0f, 0.0f};  // constant, linear, square
    std::int32_t mmrOrder = 0;
    float mmrConstant = 0.0f;
    // Per order: s0, s1, s2, s0*s1, s0*s2, s1*s2, s0*s1*s2.
    std::array<std::array<float, 7>, 3> mmr{};
};

struct DoviReshapeComponent {
    std::int32_t numPieces = 0;
    std::array<float, kDoviMaxPieces + 1> pivots{};
    std::array<DoviReshapePiece, kDoviMaxPieces> pieces{};
};

struct DoviNlq {
    float offset = 0.0f;
    float slope = 0.0f;
    float threshold = 0.0f;
    float max = 0.0f;
};

struct DoviTrim {
    float targetMaxPq = 0.0f;
    float slope = 1.0f;
    float offset = 0.0f;
    float power = 1.0f;
    float chroma = 0.0f;
    float saturation = 0.0f;
    float extra = 0.0f;     // level 2: ms_weight; level 8 and 10: the target's minimum PQ code
    std::int32_t kind = 0;  // 0 level 2; else the gamut + 1, plus 4 when the trim is not exact
};

struct DoviReshape {
    bool valid = false;
    std::array<DoviReshapeComponent, 3> components{};
    std::array<float, 9> yccToRgb{1.0f, 0.09753f, 0.2052f, 1.0f, -0.11389f, 0.13318f, 1.0f, 0.03259f, -0.67688f};
    std::array<float, 3> yccOffset{0.0f, 0.5f, 0.5f};
    std::array<float, 9> rgbToLms{1.042542f,  -0.021301f, -0.021301f, -0.021301f, 1.042542f,
                                  -0.021301f, -0.021301f, -0.021301f, 1.042542f};
    bool fullRange = true;
    float minPq = 0.0f;
    float maxPq = 3696.0f / 4095.0f;

    bool hasLevel1 = false;
    float sceneMinPq = 0.0f;
    float sceneMaxPq = 0.0f;
    float sceneAvgPq = 0.0f;

    bool cm4Present = false;
    bool cm4Usable = false;
    bool hasLevel8 = false;
    bool cm4ExactOnly = false;
    float cm4MinPq = 0.0f;
    float cm4MaxPq = 0.0f;
    float cm4AvgPq = 0.0f;

    std::uint16_t activeLeft = 0;
    std::uint16_t activeRight = 0;
    std::uint16_t activeTop = 0;
    std::uint16_t activeBottom = 0;

    bool needsEnhancement = false;
    std::array<DoviNlq, 3> nlq{};

    std::array<DoviTrim, kDoviMaxTrims> trims{};
    std::int32_t trimCount = 0;
};

}  // namespace qx
