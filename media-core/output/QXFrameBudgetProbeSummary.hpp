// The summary of one block match of the motion probe: how much and how
// coherently the picture moves between two source frames, as a benefit score
// for the pair scheduler and a scene-cut verdict. The block records come from
// the block-match kernel (QXFrameBudgetMetal), one per 4 x 4 probe pixels,
// row by row, eight floats each on the normalised luma scale (1/255 is one
// 8-bit code value):
//   0 residual of the best match      1 residual without motion
//   2 horizontal motion (probe px)    3 vertical motion (probe px)
//   4 texture (contrast) of the block 5 level in the earlier frame
//   6 level in the later frame        7 unused
//
// Threads: any; pure. It runs on the generator's work queue, never on the
// decode or emitter thread.
#pragma once

#include <cstdint>

namespace qx {

struct QXBudgetProbeSummary {
    float score = 0.0f;      // benefit of interpolating the pair, 0..1
    float motion = 0.0f;     // median motion of the moving blocks, pixels of a 1920-wide picture
    float moving = 0.0f;     // share of the textured blocks that move
    float unmatched = 0.0f;  // share of the textured blocks without a match
    float change = 0.0f;     // mean level change per block
    float coherence = 0.0f;  // share of the matched blocks that move like their neighbours
    float residual = 0.0f;   // upper median of the textured blocks' residual / texture
    std::uint32_t textured = 0;
    bool cut = false;
    bool valid = false;
};

inline constexpr std::uint32_t kBudgetBlockRecordFloats = 8;

// Benefit of a median motion of m pixels (1920-wide picture): none below
// 0.75, rising to 1 at 5, 1 up to 28, falling to 0.3 at 70, 0.3 up to 96,
// none above (too fast to interpolate well).
float budgetMotionBenefit(float m);

// records: blocksX x blocksY records. probeFactor and frameWidth give the
// scale of a probe pixel in pixels of a 1920-wide picture.
QXBudgetProbeSummary summarizeBudgetBlockRecords(const float* records, std::uint32_t blocksX, std::uint32_t blocksY,
                                                 std::uint32_t probeFactor, std::uint32_t frameWidth);

}  // namespace qx
