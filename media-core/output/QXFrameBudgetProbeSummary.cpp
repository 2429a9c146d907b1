/*
 * Reduces the block records of one frame pair to the summary that scores the pair or calls it a
 * scene cut. One walk over the grid counts the textured, matched, coherent and moving blocks and
 * gathers their relative residuals and motions. The counts then become shares and the lists
 * medians, from which the cut verdict follows. Only a pair that is no cut and has moving blocks
 * gets a score, weighted by budgetMotionBenefit. Nothing is kept between calls.
 */
#include "output/QXFrameBudgetProbeSummary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace qx {

namespace {

// A block flatter than this says nothing about motion.
constexpr float kTexturedMin = 1.5f / 255.0f;
// The best match of a textured block must come this close.
constexpr float kMatchedMax = 14.0f / 255.0f;
// Neighbours agree when their motions differ by at most this (L1, probe px).
constexpr float kAgreeMax = 1.5f;
// A block moves when its best match is clearly better than standing still.
constexpr float kMovingResidualShare = 0.6f;

enum Field { kResidual = 0, kStillResidual = 1, kDx = 2, kDy = 3, kTexture = 4, kLevelA = 5, kLevelB = 6 };

// The element at index size / 2 of the values in ascending order.
float upperMedian(std::vector<float>& values) {
    // The values must not be empty, as the end would be dereferenced, and they are left reordered.
    // Four values give the third smallest.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

float budgetMotionBenefit(float m) {
    // Written as a negated comparison so that NaN also gives 0.
    if (!(m >= 0.75f)) return 0.0f;
    if (m < 5.0f) return std::max((m - 0.75f) / 4.25f, 0.0f);
    if (m <= 28.0f) return 1.0f;
    // The falling ramp: 49 pixels give 1 - 0.7 * 21 / 42 = 0.65.
    if (m <= 70.0f) return 1.0f - 0.7f * (m - 28.0f) / 42.0f;
    if (m <= 96.0f) return 0.3f;
    return 0.0f;
}

QXBudgetProbeSummary summarizeBudgetBlockRecords(const float* records, std::uint32_t blocksX, std::uint32_t blocksY,
                                                 std::uint32_t probeFactor, std::uint32_t frameWidth) {
    QXBudgetProbeSummary s;
    s.valid = true;
    const std::size_t n = static_cast<std::size_t>(blocksX) * blocksY;
    // An empty grid still returns a valid summary, with score 0 and no cut.
    if (n == 0 || !records) return s;
    // A probe factor of 4 on a 3840-wide frame gives 4 * 1920 / 3840 = 2, so a motion of 3 probe
    // pixels counts as 6.
    const float scale =
        static_cast<float>(std::max(probeFactor, 1u)) * 1920.0f / static_cast<float>(std::max(frameWidth, 1u));
    auto rec = [&](std::uint32_t x, std::uint32_t y) {
        return records + (static_cast<std::size_t>(y) * blocksX + x) * kBudgetBlockRecordFloats;
    };
    auto textured = [](const float* r) { return r[kTexture] >= kTexturedMin; };
    auto matched = [&](const float* r) { return textured(r) && r[kResidual] <= kMatchedMax; };

    double changeSum = 0.0;
    std::uint32_t texturedCount = 0, unmatchedCount = 0, matchedCount = 0, coherentCount = 0, movingCount = 0;
    std::vector<float> residuals, motions;
    residuals.reserve(n);
    for (std::uint32_t y = 0; y < blocksY; ++y) {
        for (std::uint32_t x = 0; x < blocksX; ++x) {
            const float* r = rec(x, y);
            changeSum += std::fabs(r[kLevelA] - r[kLevelB]);
            if (!textured(r)) continue;
            ++texturedCount;
            residuals.push_back(r[kResidual] / std::max(r[kTexture], 1.0f / 255.0f));
            if (r[kResidual] > kMatchedMax) {
                ++unmatchedCount;
                continue;
            }
            ++matchedCount;
            int neighbours = 0, agreeing = 0;
            auto look = [&](std::uint32_t nx, std::uint32_t ny) {
                const float* o = rec(nx, ny);
                if (!textured(o)) return;
                ++neighbours;
                // A textured neighbour without a match of its own has been counted but can't
                // agree, so it speaks against coherence.
                if (matched(o) && std::fabs(o[kDx] - r[kDx]) + std::fabs(o[kDy] - r[kDy]) <= kAgreeMax) ++agreeing;
            };
            if (x > 0) look(x - 1, y);
            if (x + 1 < blocksX) look(x + 1, y);
            if (y > 0) look(x, y - 1);
            if (y + 1 < blocksY) look(x, y + 1);
            // A lone neighbour must agree; of several, at least half must: 1 of 2, 2 of 3, 2 of 4.
            // A block without textured neighbours passes.
            const bool coherent = neighbours == 0 || (neighbours == 1 ? 2 * agreeing >= neighbours + 1
                                                                      : 2 * agreeing >= neighbours);
            if (coherent) ++coherentCount;
            const float magnitude = std::sqrt(r[kDx] * r[kDx] + r[kDy] * r[kDy]);
            if (magnitude >= 1.0f && r[kResidual] < kMovingResidualShare * r[kStillResidual]) {
                ++movingCount;
                motions.push_back(scale * magnitude);
            }
        }
    }
    s.textured = texturedCount;
    // The mean runs over all blocks, flat ones included, so a change between two flat pictures
    // still shows here.
    s.change = static_cast<float>(changeSum / static_cast<double>(n));
    // Flat pictures: nothing to interpolate and nothing to call a cut.
    if (texturedCount == 0) return s;
    const auto t = static_cast<float>(texturedCount);
    s.moving = static_cast<float>(movingCount) / t;
    s.unmatched = static_cast<float>(unmatchedCount) / t;
    s.coherence = matchedCount ? static_cast<float>(coherentCount) / static_cast<float>(matchedCount) : 0.0f;
    // Not empty here: each textured block added one value.
    s.residual = upperMedian(residuals);
    s.cut = s.unmatched > 0.5f || s.change > 0.25f || (s.residual > 0.8f && s.coherence < 0.45f);
    // The count check also keeps upperMedian from an empty list of motions.
    if (!s.cut && movingCount > 0) {
        s.motion = upperMedian(motions);
        // Coherence 0.8, half the blocks moving and a motion of 10 pixels give 0.9 * 0.5 * 1 =
        // 0.45.
        s.score = (0.5f + 0.5f * s.coherence) * s.moving * budgetMotionBenefit(s.motion);
    }
    return s;
}

}  // namespace qx
