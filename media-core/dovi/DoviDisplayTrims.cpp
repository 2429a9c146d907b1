// Display trim selection: one pass over the trim table for level 2 trims,
// then, for content mapping v4, one for the level 8 trims of the output's
// gamut with the tone curve through black, mid-grey and peak.
#include "dovi/DoviGpuBlock.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace qx {

namespace {

namespace g = dovi_gpu;

// PQ constants of SMPTE ST 2084. kC1 equals kC3 - kC2 + 1, which makes 10000 nits map to exactly
// 1.
constexpr double kM1 = 0.1593017578125;
constexpr double kM2 = 78.84375;
constexpr double kC1 = 0.8359375;
constexpr double kC2 = 18.8515625;
constexpr double kC3 = 18.6875;

// Targets this close to the output's PQ target, or to each other, are one target.
constexpr double kSameTarget = 0.5 / 4095.0;
// One table entry is a PQ target, five trim values and a word that packs kind and extra.
constexpr int kTrimWords = 7;
constexpr float kKindScale = 8192.0f;
constexpr float kMaxTrimWord = 65535.0f;
constexpr float kNotExactWord = 5.0f * kKindScale;  // kind 5 and above: the trim is not exact
constexpr double kMaxCoefficient = 1e8;
constexpr double kMinPivot = 1e-12;

// Light above 10000 nits is cut to PQ 1. The input must not be negative, as the fractional power
// would give NaN.
double pqFromNits(double nits) {
    const double y = std::pow(std::min(nits / 10000.0, 1.0), kM1);
    return std::pow((kC1 + kC2 * y) / (1.0 + kC3 * y), kM2);
}

// Inverse of pqFromNits. The lower bound of 0 keeps tiny codes from raising a negative number to a
// fractional power; the divisor stays positive because e is at most 1.
double nitsFromPq(double pq) {
    const double e = std::pow(std::clamp(pq, 0.0, 1.0), 1.0 / kM2);
    const double y = std::max(e - kC1, 0.0) / (kC2 - kC3 * e);
    return 10000.0 * std::pow(y, 1.0 / kM1);
}

// below and above are table indices, equal when one entry is used alone; t is the weight of above.
struct Pass {
    bool selected = false;
    int below = -1;
    int above = -1;
    double t = 0.0;
};

const float* entry(const float* v, int k) { return v + g::TrimTable + kTrimWords * k; }

// Removes the kind from the packed word: 16446 is 2 * 8192 + 62, so the extra is 62.
float extraOf(float w) { return std::fmod(w, kKindScale); }

// Pass 0 takes kind 0 whatever the gamut. Pass 1 takes two kinds per gamut: for gamut value 0
// these are 1 and 5, and runPass turns down a chosen entry of the second group.
bool eligible(float w, int pass, int gamut) {
    if (pass == 0) return w < kKindScale;
    if (w < kKindScale) return false;
    const int kind = static_cast<int>(w / kKindScale);
    return kind == gamut + 1 || kind == gamut + 5;
}

Pass runPass(const float* v, int pass, int gamut, double targetPq) {
    Pass out;
    const int count = static_cast<int>(v[g::TrimCount]);
    double belowTarget = -std::numeric_limits<double>::infinity();
    double aboveTarget = std::numeric_limits<double>::infinity();
    bool exact = false;
    for (int k = 0; k < count; ++k) {
        const float* e = entry(v, k);
        const float w = e[6];
        // Checked before eligibility, so a bad word in an entry of another kind also cancels the
        // pass. The remaining fields are checked for eligible entries alone.
        if (!std::isfinite(w) || w < -1.0f || w > kMaxTrimWord) return {};
        if (!eligible(w, pass, gamut)) continue;
        for (int i = 0; i < 6; ++i)
            if (!std::isfinite(e[i])) return {};
        const double target = e[0];
        if (!(target > 0.0 && target <= 1.0)) return {};
        // After an exact match the loop goes on just to validate the later entries.
        if (exact) continue;
        if (std::fabs(target - targetPq) <= kSameTarget) {
            out.below = out.above = k;
            exact = true;
        } else if (target < targetPq && target > belowTarget) {
            out.below = k;
            belowTarget = target;
        } else if (target > targetPq && target < aboveTarget) {
            out.above = k;
            aboveTarget = target;
        }
    }
    if (out.below < 0 || out.above < 0) return {};
    if (pass == 1) {
        if (entry(v, out.below)[6] >= kNotExactWord || entry(v, out.above)[6] >= kNotExactWord) return {};
        // With this flag set, a blend of two entries is refused and one matching entry is
        // required.
        if (v[g::Cm4ExactOnly] > 0.5f && out.below != out.above) return {};
    }
    // Two eligible entries for one target must agree.
    for (int k = 0; k < count; ++k) {
        const float* e = entry(v, k);
        if (!eligible(e[6], pass, gamut)) continue;
        for (const int chosen : {out.below, out.above}) {
            const float* c = entry(v, chosen);
            // Entries for other targets may differ freely; those within the tolerance of a chosen
            // one must have equal values and extra.
            if (std::fabs(static_cast<double>(e[0]) - c[0]) > kSameTarget) continue;
            for (int i = 1; i < 6; ++i)
                if (e[i] != c[i]) return {};
            if (extraOf(e[6]) != extraOf(c[6])) return {};
        }
    }
    const double lo = entry(v, out.below)[0];
    const double hi = entry(v, out.above)[0];
    // Two different entries lie strictly on either side of the target, so the divisor is positive
    // and t falls between 0 and 1.
    out.t = out.below == out.above ? 0.0 : (targetPq - lo) / (hi - lo);
    out.selected = true;
    return out;
}

// Blends slope, offset, power, chroma and saturation, in that order. The values are written even
// when all are neutral; TrimEnabled then stays 0.
void applyTrim(float* v, const Pass& pass) {
    static constexpr std::array<float, 5> kNeutral{1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    const float* lo = entry(v, pass.below);
    const float* hi = entry(v, pass.above);
    bool enabled = false;
    for (int i = 0; i < 5; ++i) {
        const double value = lo[i + 1] + pass.t * (static_cast<double>(hi[i + 1]) - lo[i + 1]);
        v[g::TrimValues + i] = static_cast<float>(value);
        if (std::fabs(value - kNeutral[static_cast<std::size_t>(i)]) > 1e-7) enabled = true;
    }
    v[g::TrimEnabled] = enabled ? 1.0f : 0.0f;
}

// Solves A c = b by Gaussian elimination with partial pivoting.
bool solve3(std::array<std::array<double, 4>, 3> m, std::array<double, 3>& c) {
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
        // A tiny pivot means the equations are nearly dependent. Returning here leaves c
        // untouched.
        if (std::fabs(m[pivot][col]) < kMinPivot) return false;
        std::swap(m[col], m[pivot]);
        for (int r = col + 1; r < 3; ++r) {
            const double f = m[r][col] / m[col][col];
            for (int k = col; k < 4; ++k) m[r][k] -= f * m[col][k];
        }
    }
    // Back substitution from the last row up, as each row needs the unknowns solved below it.
    for (int r = 2; r >= 0; --r) {
        double s = m[r][3];
        for (int k = r + 1; k < 3; ++k) s -= m[r][k] * c[static_cast<std::size_t>(k)];
        c[static_cast<std::size_t>(r)] = s / m[r][r];
    }
    return true;
}

// The content-mapping tone curve y = (c1 + c2 x) / (1 + c3 x) through the
// target's black, mid-grey and peak; left off when it cannot be solved.
void deriveCurve(float* v, const Pass& pass, double peak) {
    const double extraLo = extraOf(entry(v, pass.below)[6]);
    const double extraHi = extraOf(entry(v, pass.above)[6]);
    // The extra is a 12-bit PQ code for the target's black: 62 becomes 62 / 4095, about PQ 0.015,
    // and is then turned into nits.
    const double black = nitsFromPq((extraLo + pass.t * (extraHi - extraLo)) / 4095.0);
    const double srcMin = nitsFromPq(v[g::Cm4MinPq]);
    const double srcAvg = nitsFromPq(v[g::Cm4AvgPq]);
    const double srcMax = nitsFromPq(v[g::Cm4MaxPq]);
    // Written as negated comparisons so that NaN also leaves the curve off.
    if (!(black > 0.0 && black < peak) || !(srcMin < srcAvg && srcAvg < srcMax)) return;
    // The geometric mean of the target's own middle and the source average, capped at 80% of peak.
    // Black 0.01, peak 100 and average 4 nits give sqrt(1 * 4) = 2 nits.
    const double mid = std::min(0.8 * peak, std::sqrt(std::sqrt(black * peak) * srcAvg));
    if (!(black < mid && mid < peak)) return;
    const std::array<std::array<double, 2>, 3> points{{{srcMin / srcMax, black / peak},
                                                       {srcAvg / srcMax, mid / peak},
                                                       {1.0, 1.0}}};
    std::array<std::array<double, 4>, 3> m{};
    for (std::size_t i = 0; i < 3; ++i) {
        const double x = points[i][0];
        const double y = points[i][1];
        // The curve equation multiplied out is c1 + c2 x - c3 x y = y, which is linear in the
        // three unknowns.
        m[i] = {1.0, x, -x * y, y};
    }
    std::array<double, 3> c{};
    if (!solve3(m, c)) return;
    // A c3 of at least 0 keeps the divisor from reaching zero for x >= 0, and c2 - c1 c3 > 0 makes
    // the curve rise throughout.
    const bool ok = std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) && c[2] >= 0.0 &&
                    c[1] - c[0] * c[2] > 0.0 && std::fabs(c[0]) <= kMaxCoefficient &&
                    std::fabs(c[1]) <= kMaxCoefficient && c[2] <= kMaxCoefficient;
    if (!ok) return;
    v[g::PublicCurveEnabled] = 1.0f;
    v[g::PublicCurveC1] = static_cast<float>(c[0]);
    v[g::PublicCurveC2] = static_cast<float>(c[1]);
    v[g::PublicCurveC3] = static_cast<float>(c[2]);
    v[g::PublicCurveSourcePeak] = static_cast<float>(srcMax);
    v[g::PublicCurveBlack] = static_cast<float>(black / peak);
}

}  // namespace

// Expects a block filled by doviToGpuFloats and writes the chosen trim back into it. Level 2 wins
// whenever it yields a selection; content mapping v4 is tried after that. The return value tells
// which path applied or why none did.
std::int32_t doviSelectDisplayTrims(float* v, float peakNits, DoviDisplayGamut gamut) {
    // Cleared before the first return, so a reused block cannot keep switches from an earlier
    // selection.
    v[g::PublicCurveEnabled] = 0.0f;
    v[g::Cm4Selected] = 0.0f;
    v[g::TrimEnabled] = 0.0f;
    const float count = v[g::TrimCount];
    if (!std::isfinite(peakNits) || peakNits <= 0.0f) return kDoviTrimsInvalid;
    // runPass casts the count to int and indexes the table with it, so it must be a whole number
    // within the table.
    if (!std::isfinite(count) || count < 0.0f || count > static_cast<float>(kDoviMaxTrims) ||
        count != std::floor(count))
        return kDoviTrimsInvalid;
    // Rounded to float to match the precision of the targets in the table.
    const double targetPq = static_cast<float>(pqFromNits(peakNits));

    const Pass level2 = runPass(v, 0, static_cast<int>(gamut), targetPq);
    if (level2.selected) {
        applyTrim(v, level2);
        return kDoviTrimsLevel2;
    }
    const float status = v[g::Cm4Status];
    if (status == 2.0f) return kDoviTrimsCm4Unusable;
    if (status != 1.0f) return kDoviTrimsNone;
    // Checked this late because level 2 selection does not depend on the gamut.
    if (gamut < kDoviGamutBt709 || gamut > kDoviGamutBt2020) return kDoviTrimsInvalid;
    const Pass level8 = runPass(v, 1, static_cast<int>(gamut), targetPq);
    if (level8.selected) {
        applyTrim(v, level8);
        v[g::Cm4Selected] = 1.0f;
        deriveCurve(v, level8, peakNits);
        return kDoviTrimsCm4Level8;
    }
    // Level 8 trims that exist but gave no selection are an error. Without them, content mapping
    // v4 is selected with trim and curve off.
    if (v[g::HasLevel8] > 0.5f) return kDoviTrimsInvalid;
    v[g::Cm4Selected] = 1.0f;
    return kDoviTrimsCm4;
}

}  // namespace qx
