/*
 * Works out on the CPU, one pixel at a time, the colour that the video shaders and kernels should
 * give for it. A fragment goes from range expansion through matrix and transfer curve to linear
 * light, then through tone mapping and gamut conversion to an encoded output, with picture
 * controls and subtitle last. Dolby Vision input takes its own route to linear light through
 * doviReconstruct, which the whole-frame and thumbnail conversions share. Linear HDR values count
 * 1.0 as 10000 nits, while the SDR curves count 1.0 as SDR white. No state is kept between calls,
 * so a result depends on the arguments alone.
 */
#include "VideoShaderReference.hpp"

#include <algorithm>
#include <cmath>

namespace qxref {

using namespace qx;

namespace {

struct V3 {
    float x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator*(V3 a, float k) { return {a.x * k, a.y * k, a.z * k}; }
V3 operator/(V3 a, float k) { return {a.x / k, a.y / k, a.z / k}; }
template <class F> V3 each(V3 a, F f) { return {f(a.x), f(a.y), f(a.z)}; }
V3 clamp01(V3 a) { return each(a, [](float v) { return std::clamp(v, 0.0f, 1.0f); }); }
V3 max0(V3 a) { return each(a, [](float v) { return std::max(v, 0.0f); }); }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Column-major like GLSL's mat3: c[col][row].
struct M3 {
    float c[3][3];
    V3 operator*(V3 v) const {
        return {c[0][0] * v.x + c[1][0] * v.y + c[2][0] * v.z, c[0][1] * v.x + c[1][1] * v.y + c[2][1] * v.z,
                c[0][2] * v.x + c[1][2] * v.y + c[2][2] * v.z};
    }
};
// Each inner brace is a column, so the first one is where pure source red lands. Every row of
// these matrices adds up to 1 within rounding, which keeps white and greys neutral: for
// k2020to709, 1.660491 - 0.587641 - 0.072850 = 1. Typing the numbers in row order would transpose
// the matrix and tint greys.
const M3 k2020toP3{{{1.343578f, -0.065297f, 0.002822f}, {-0.282180f, 1.075788f, -0.019598f}, {-0.061399f, -0.010490f, 1.016777f}}};
const M3 k2020to709{{{1.660491f, -0.124550f, -0.018151f}, {-0.587641f, 1.132900f, -0.100579f}, {-0.072850f, -0.008349f, 1.118730f}}};
const M3 k709toP3{{{0.822462f, 0.033194f, 0.017083f}, {0.177538f, 0.966806f, 0.072397f}, {0.0f, 0.0f, 0.910520f}}};
const M3 kSmpteCto709{{{0.939542f, 0.017772f, -0.001622f}, {0.050181f, 0.965793f, -0.004370f}, {0.010277f, 0.016435f, 1.005991f}}};
const M3 kEbuto709{{{1.044043f, 0.0f, 0.0f}, {-0.044043f, 1.0f, 0.011793f}, {0.0f, 0.0f, 0.988207f}}};
const M3 kP3to709{{{1.224940f, -0.042057f, -0.019638f}, {-0.224940f, 1.042057f, -0.078636f}, {0.0f, 0.0f, 1.098274f}}};
const M3 kDciP3to709{{{1.157516f, -0.041500f, -0.018050f}, {-0.154962f, 1.045568f, -0.078578f}, {-0.002554f, -0.004068f, 1.096628f}}};
const M3 k709to2020{{{0.627404f, 0.069097f, 0.016391f}, {0.329283f, 0.919540f, 0.088013f}, {0.043313f, 0.011362f, 0.895595f}}};
const M3 k709toSmpteC{{{1.065379f, -0.019633f, 0.001632f}, {-0.055401f, 1.036363f, 0.004412f}, {-0.009978f, -0.016731f, 0.993956f}}};
const M3 k709toEbu{{{0.957815f, 0.0f, 0.0f}, {0.042185f, 1.0f, -0.011934f}, {0.0f, 0.0f, 1.011934f}}};
const M3 k709toDciP3{{{0.868580f, 0.034540f, 0.016771f}, {0.128919f, 0.961811f, 0.071040f}, {0.002501f, 0.003648f, 0.912189f}}};

const V3 kLuma709{0.2126f, 0.7152f, 0.0722f};
const V3 kLuma2020{0.2627f, 0.6780f, 0.0593f};

// Codes other than 1 to 5 count as BT.709 already and pass through. Saturated colours of a wider
// gamut come out negative or above 1; nothing is clipped here, so the caller has to clamp.
V3 sourceTo709(V3 c, int gamut) {
    switch (gamut) {
    case 1: return k2020to709 * c;
    case 2: return kSmpteCto709 * c;
    case 3: return kEbuto709 * c;
    case 4: return kP3to709 * c;
    case 5: return kDciP3to709 * c;
    default: return c;
    }
}
// Codes 1 and 4 avoid the detour through BT.709. The others go there first and then on to P3; no
// clamp sits between the two matrices, so out-of-range values survive the intermediate step.
V3 sourceToP3(V3 c, int gamut) {
    if (gamut == 1) return k2020toP3 * c;
    if (gamut == 4) return c;
    return k709toP3 * sourceTo709(c, gamut);
}
// Inverse direction of sourceTo709 with the same gamut codes. The subtitle blend uses it to bring
// its colour into the primaries of an SDR picture that is shown unconverted.
V3 from709ToSource(V3 c, int gamut) {
    switch (gamut) {
    case 1: return k709to2020 * c;
    case 2: return k709toSmpteC * c;
    case 3: return k709toEbu * c;
    case 4: return k709toP3 * c;
    case 5: return k709toDciP3 * c;
    default: return c;
    }
}

float srgbEotf(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
// Unlike a plain sRGB encode this is meant for light above SDR white, so the result may pass 1: an
// input of 4.0 gives about 1.82. Negative input stays on the straight segment and remains
// negative.
float srgbOetfExt(float l) {
    return l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(std::max(l, 0.0f), 1.0f / 2.4f) - 0.055f;
}
float tierGamma(int t) { return t == 5 ? 2.2f : t == 6 ? 2.8f : t == 7 ? 2.6f : 1.9609375f; }
float sdrTierEotf(float c, int t) {
    if (t == 4) return srgbEotf(c);
    if (t == 3) return c;
    return std::max(std::pow(std::max(c, 0.0f), tierGamma(t)), c / 16.0f);
}
// Undoes sdrTierEotf, which is why max becomes min and the slope 1/16 becomes 16. Continuing that
// example, 0.003125 gives about 0.073 by the power and 0.05 by the line, and the smaller value is
// the original one. Change the two functions together.
float sdrTierOetf(float l, int t) {
    if (t == 4) return srgbOetf(l);
    if (t == 3) return l;
    return std::min(std::pow(std::max(l, 0.0f), 1.0f / tierGamma(t)), 16.0f * l);
}
float smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
// Gain for SDR content on a display with headroom, driven by encoded luma. It is 1 up to y = 0.35,
// blends in until 0.85 and reaches the full ratio at white. A ratio of 1 or less makes k zero and
// so the gain 1 everywhere.
float xdrGain(float yEnc, float ratio) {
    const float y = std::clamp(yEnc, 0.0f, 1.0f);
    const float c = 255.0f * y;
    const float e = c <= 70.0f ? 1.8712e-5f * c * c - 2.7334e-3f * c + 1.3141f
                               : 2.8305e-6f * c * c - 7.4622e-4f * c + 1.2528f;
    const float r = std::max(ratio, 1.0f);
    const float k = std::log10(r);
    // At y = 1 the second term vanishes and lnG is ln(10) * log10(r) = ln(r), so a ratio of 4
    // lifts white by exactly 4. The floor of 1e-4 keeps the logarithm finite at black.
    const float lnG = (std::log(10.0f) + 2.4f * (e - 1.0f) * std::log(std::max(y, 1e-4f))) * k;
    const float g = 1.0f + (std::exp(lnG) - 1.0f) * smoothstep(0.35f, 0.85f, y);
    return std::clamp(g, 1.0f, r);
}
// Expects chroma already centred on zero, so cb = cr = 0 gives a grey equal to y. The coefficients
// are those of BT.2020 for 1, BT.601 for 2, SMPTE 240M for 3 and BT.709 for anything else. The
// result is not clamped.
V3 yccToRgb(V3 ycc, int matrix) {
    const float y = ycc.x, cb = ycc.y, cr = ycc.z;
    switch (matrix) {
    case 1: return {y + 1.4746f * cr, y - 0.164553f * cb - 0.571353f * cr, y + 1.8814f * cb};
    case 2: return {y + 1.402f * cr, y - 0.344136f * cb - 0.714136f * cr, y + 1.772f * cb};
    case 3: return {y + 1.576f * cr, y - 0.226622f * cb - 0.476622f * cr, y + 1.826f * cb};
    default: return {y + 1.5748f * cr, y - 0.187324f * cb - 0.468124f * cr, y + 1.8556f * cb};
    }
}
// For 10-bit codes held in the low bits of a 16-bit word. The small bias stops a product such as
// 511.9999 from being truncated to 511 when the stored code is 512, yet is too small to round a
// filtered in-between value up.
float code10Planar(float s) { return static_cast<float>(static_cast<int>(s * 65535.0f + 0.0078125f)) / 1023.0f; }
// For codes in the top ten bits of the word: it is rounded to a whole number before the shift
// drops the six low bits. Word 32768 becomes code 512 and returns 512 / 1023.
float code10High(float s) { return static_cast<float>(static_cast<int>(s * 65535.0f + 0.5f) >> 6) / 1023.0f; }


// ---- Dolby Vision

V3 v3(Rgb c) { return {c.r, c.g, c.b}; }
Rgb rgb(V3 c) { return {c.x, c.y, c.z}; }

// Takes a signal that is already reconstructed and narrow range: luma codes 64 to 940 become 0 to
// 1 and chroma becomes -0.5 to 0.5 around 512. The clamp comes before the PQ decode, which needs
// input no higher than 1.
V3 doviFromReconstructed(V3 ycc) {
    const float y = (1023.0f * ycc.x - 64.0f) / 876.0f;
    const float cb = (1023.0f * ycc.y - 512.0f) / 896.0f, cr = (1023.0f * ycc.z - 512.0f) / 896.0f;
    return each(clamp01(yccToRgb({y, cb, cr}, 1)), pqEotf);
}

// Applies the reshaping curve of component c, where s holds all three unreshaped components
// because the MMR form mixes them. The block starts with the piece count, then count + 1 pivots,
// then the pieces. A count of zero returns the component untouched.
float reshapeComponent(const float* dv, int c, V3 s) {
    using namespace dovi_gpu;
    const int base = Components + ComponentStride * c;
    const int n = std::min(static_cast<int>(dv[base]), MaxPieces);
    const float sc[3] = {s.x, s.y, s.z};
    const float x = sc[c];
    if (n <= 0) return x;
    // Ends on the last inner pivot not above x, which relies on ascending pivots. Values below the
    // first pivot use piece 0 and values beyond the last one use the final piece; the clamp at the
    // end then limits the result to the outer pivots.
    int piece = 0;
    for (int i = 1; i < n; ++i)
        if (x >= dv[base + 1 + i]) piece = i;
    const float lo = dv[base + 1], hi = dv[base + 1 + n];
    const int p = base + PieceOffset + PieceStride * piece;
    float r;
    if (dv[p] < 0.5f) {
        r = dv[p + 1] + dv[p + 2] * x + dv[p + 3] * x * x;
    } else {
        const int m = Mmr + MmrStride * (MaxPieces * c + piece);
        const int order = static_cast<int>(std::clamp(dv[m], 0.0f, 3.0f));
        const float t[7] = {s.x, s.y, s.z, s.x * s.y, s.x * s.z, s.y * s.z, s.x * s.y * s.z};
        float tp[7];
        std::copy(t, t + 7, tp);
        r = dv[m + 1];
        // tp starts as the seven terms and is multiplied by them after each round, so round o uses
        // their power o + 1. Order 2 therefore reads 14 coefficients after the constant, and order
        // 0 leaves the constant alone.
        for (int o = 0; o < order; ++o) {
            for (int j = 0; j < 7; ++j) {
                r += dv[m + 2 + 7 * o + j] * tp[j];
                tp[j] *= t[j];
            }
        }
    }
    return std::min(std::max(r, lo), hi);
}

// The four texels around (u, v) of a plane of w x h (clamped to its edge) and
// the fractional position between them; interpolate() takes the value at
// each texel.
struct Quad {
    int loX, loY, hiX, hiY;
    float fx, fy;
    // Texel centres lie at half positions, hence the 0.5. With w = 4, u = 0.5 gives px = 1.5:
    // texels 1 and 2, half each. At u = 0, px is -0.5 and floor gives cell -1, so both indices
    // clamp to 0 and the edge texel repeats. The fraction is taken before clamping, and w and h
    // must be at least 1.
    Quad(float u, float v, int w, int h) {
        const float px = u * static_cast<float>(w) - 0.5f, py = v * static_cast<float>(h) - 0.5f;
        const float cellX = std::floor(px), cellY = std::floor(py);
        fx = px - cellX;
        fy = py - cellY;
        loX = std::clamp(static_cast<int>(cellX), 0, w - 1);
        loY = std::clamp(static_cast<int>(cellY), 0, h - 1);
        hiX = std::clamp(static_cast<int>(cellX) + 1, 0, w - 1);
        hiY = std::clamp(static_cast<int>(cellY) + 1, 0, h - 1);
    }
    template <class F> float interpolate(F at) const {
        const float c00 = at(loX, loY), c10 = at(hiX, loY), c01 = at(loX, hiY), c11 = at(hiX, hiY);
        const float top = c00 + (c10 - c00) * fx, bottom = c01 + (c11 - c01) * fx;
        return top + (bottom - top) * fy;
    }
};

// Red and green of the enhancement layer at (u, v) from whole codes, as the
// shader's four-texel read.
std::array<float, 2> elValue(const Picture& el, bool luma, float u, float v, const float neutral[2], bool tenBit) {
    const Quad q(u, v, luma ? el.width : el.chromaWidth, luma ? el.height : el.chromaHeight);
    const float maxCode = tenBit ? 1023.0f : 255.0f;
    auto code = [&](int x, int y, int k) {
        const float s = luma ? (k == 0 ? el.luma(x, y) : 0.0f) : el.chroma(x, y, k);
        const float c = tenBit ? std::floor(std::floor(s * 65535.0f + 0.5f) / 64.0f) : std::floor(s * 255.0f + 0.5f);
        // The neutral level is subtracted from each whole code before interpolation, and the
        // scaling to 0..1 follows after it. For luma the second channel is read as 0, and its
        // caller passes a neutral of 0 there.
        return c - neutral[k] * maxCode;
    };
    std::array<float, 2> out{};
    for (int k = 0; k < 2; ++k) out[k] = q.interpolate([&](int x, int y) { return code(x, y, k); }) / maxCode;
    return out;
}

// Turns a centred enhancement value into a signed residual: magnitude times slope plus threshold,
// capped at bound. With slope 2, threshold 0.01 and a large bound, r = -0.02 gives -0.05. The dead
// zone matters because a value of practically zero would otherwise still jump by the whole
// threshold.
float nlq(const float* dv, float r, int c, float bound) {
    using namespace dovi_gpu;
    if (std::fabs(r) <= 2.384185791015625e-7f) return 0.0f;
    const float slope = dv[Nlq + NlqStride * c + 1], threshold = dv[Nlq + NlqStride * c + 2];
    const float sign = r > 0.0f ? 1.0f : -1.0f;
    return sign * std::min(std::fabs(r) * slope + threshold, bound);
}

// Luma and chroma are sampled with separate offsets because their planes can be sited differently
// against the base layer. In each Nlq block slot 0 is the neutral level, and nlq reads slope and
// threshold from slots 1 and 2.
V3 enhancementResidual(const float* dv, const Picture& el, float u, float v) {
    using namespace dovi_gpu;
    const bool tenBit = dv[EnhancementTenBit] > 0.5f;
    const float lumaNeutral[2] = {dv[Nlq], 0.0f};
    const float chromaNeutral[2] = {dv[Nlq + NlqStride], dv[Nlq + 2 * NlqStride]};
    const float y = elValue(el, true, u + dv[ElLumaOffsetX], v + dv[ElLumaOffsetY], lumaNeutral, tenBit)[0];
    const auto c = elValue(el, false, u + dv[ElChromaOffsetX], v + dv[ElChromaOffsetY], chromaNeutral, tenBit);
    return {nlq(dv, y, 0, dv[NlqMaxY]), nlq(dv, c[0], 1, dv[NlqMaxCb]), nlq(dv, c[1], 2, dv[NlqMaxCr])};
}

V3 rowMajor(const float* m, V3 v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

// The base-layer signal of native pixel (x, y) as the kernels read it.
V3 kernelSignal(const Picture& b, int x, int y) {
    const bool tenBit = b.bits == 10;
    auto code = [tenBit](float s) { return tenBit ? std::floor(s * 65535.0f + 0.5f) : std::floor(s * 255.0f + 0.5f); };
    const float lc = code(b.luma(std::clamp(x, 0, b.width - 1), std::clamp(y, 0, b.height - 1)));
    // Three-plane 10-bit words hold the code itself, the other layout holds it times 64, and 65472
    // is 1023 * 64. Code 940 gives 940 / 1023 either way. A word with its low bits set can
    // slightly exceed 1, which the final clamp removes.
    const float luma = tenBit ? lc / (b.threePlane ? 1023.0f : 65472.0f) : lc / 255.0f;
    const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(b.width);
    const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(b.height);
    const Quad q(u, v, b.chromaWidth, b.chromaHeight);
    auto chromaCode = [&](int cx, int cy, int k) {
        const float c = code(b.chroma(cx, cy, k));
        return tenBit && !b.threePlane ? std::floor(c / 64.0f) : c;
    };
    float c[2];
    for (int k = 0; k < 2; ++k)
        c[k] = q.interpolate([&](int cx, int cy) { return chromaCode(cx, cy, k); }) / (tenBit ? 1023.0f : 255.0f);
    return clamp01({luma, c[0], c[1]});
}

V3 kernelPixel(const DoviUniforms& dovi, const Picture& base, const Picture* el, int x, int y) {
    const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(base.width);
    const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(base.height);
    return v3(doviReconstruct(dovi, rgb(kernelSignal(base, x, y)), u, v, el));
}
}  // namespace

// PQ signal to linear light, with 1.0 standing for 10000 nits. Very dark codes fall to exactly 0
// through the inner max. Callers here clamp colour signals to 1 first, since the denominator
// shrinks towards zero for larger inputs.
float pqEotf(float e) {
    const float m1 = 0.1593017578125f, m2 = 78.84375f, c1 = 0.8359375f, c2 = 18.8515625f, c3 = 18.6875f;
    const float ep = std::pow(std::max(e, 0.0f), 1.0f / m2);
    return std::pow(std::max(ep - c1, 0.0f) / (c2 - c3 * ep), 1.0f / m1);
}
// Gives scene light from 0 to 1. Both pieces meet at 1/12 for e = 0.5, and e = 1 gives 1. The
// display-dependent step is left to videoFragment.
float hlgInverseOetf(float e) {
    const float a = 0.17883277f, b = 1.0f - 4.0f * a, c = 0.5f - a * std::log(4.0f * a);
    return e <= 0.5f ? e * e / 3.0f : (std::exp((e - c) / a) + b) / 12.0f;
}
float srgbOetf(float l) { return l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f; }
// Extended Reinhard curve: contentPeak maps to 1, the target brightness. For a 1000-nit peak and a
// 203-nit target, lin = 0.1 gives x = w = 4.93 and a result of 1. Anything brighter than
// contentPeak ends above 1. The floor on w keeps the white point just above the target when the
// content is dimmer.
float toneMap(float lin, float contentPeak, float target) {
    const float x = lin * 10000.0f / target;
    const float w = std::max(contentPeak / target, 1.0001f);
    return x * (1.0f + x / (w * w)) / (1.0f + x);
}
// Follows xdrGain up to a ratio of 6 and spends any remaining headroom between y = 0.85 and 1.
// With headroom 12, white gets 6 * 2 = 12 in 10-bit, but 8 in 8-bit because of the lower cap.
float xdrGain2(float yEnc, float headroom, bool tenBit) {
    const float rMid = std::clamp(headroom, 1.0f, 6.0f);
    const float rHigh = std::clamp(headroom, rMid, tenBit ? 16.0f : 8.0f);
    const float g = xdrGain(yEnc, rMid) * std::pow(rHigh / rMid, smoothstep(0.85f, 1.0f, std::clamp(yEnc, 0.0f, 1.0f)));
    return std::clamp(g, 1.0f, rHigh);
}

float pqInverseEotf(float l) {
    const float m1 = 0.1593017578125f, m2 = 78.84375f, c1 = 0.8359375f, c2 = 18.8515625f, c3 = 18.6875f;
    const float ym = std::pow(std::max(l, 0.0f), m1);
    return std::clamp(std::pow((c1 + c2 * ym) / (1.0f + c3 * ym), m2), 0.0f, 1.0f);
}

// Produces linear BT.2020 light from the raw signal. The order is fixed: reshape, add the
// residual, remove the offsets, matrix to PQ-coded RGB, decode, then go through LMS. A missing
// enhancement picture skips the residual even when the metadata asks for one.
Rgb doviReconstruct(const DoviUniforms& dovi, Rgb in, float u, float v, const Picture* enhancement) {
    using namespace dovi_gpu;
    const float* dv = dovi.v;
    V3 s = v3(in);
    // All three results are built before s is assigned, so every component sees the original
    // signal. Writing them back one by one would feed reshaped values into the MMR terms of the
    // next.
    if (dv[HasCurves] > 0.5f) s = clamp01({reshapeComponent(dv, 0, s), reshapeComponent(dv, 1, s), reshapeComponent(dv, 2, s)});
    if (dv[NeedsEnhancement] > 0.5f && enhancement) s = s + enhancementResidual(dv, *enhancement, u, v);
    const V3 ipt = {s.x - dv[YccOffset], s.y - dv[YccOffset + 1], s.z - dv[YccOffset + 2]};
    V3 lms = each(clamp01(rowMajor(dv + YccToRgb, ipt)), pqEotf);
    lms = rowMajor(dv + RgbToLms, lms);
    static const float kLmsTo2020[9] = {3.0644187900f,  -2.1659767600f, 0.1015581800f,  -0.6561210800f, 1.7855411800f,
                                        -0.1294374900f, 0.0173632100f,  -0.0472515400f, 1.0300425300f};
    return rgb(max0(rowMajor(kLmsTo2020, lms)));
}

// Left and top edges belong to the area, right and bottom do not. A right edge of 1.0 still covers
// the last column, whose centre lies below 1.
bool doviInActiveArea(const DoviUniforms& dovi, float u, float v) {
    using namespace dovi_gpu;
    const float* dv = dovi.v;
    return u >= dv[ActiveLeft] && u < dv[ActiveRight] && v >= dv[ActiveTop] && v < dv[ActiveBottom];
}

// Takes nits but returns a fraction of the target peak, so an EDR caller has to multiply by its
// display peak. Each channel runs through the rational curve on its own, between PublicCurveBlack
// and 1.
Rgb doviPublicToneMap(const DoviUniforms& dovi, Rgb nits) {
    using namespace dovi_gpu;
    const float* dv = dovi.v;
    return rgb(each(v3(nits), [dv](float n) {
        const float x = std::max(n, 0.0f) / dv[PublicCurveSourcePeak];
        const float y = (dv[PublicCurveC1] + dv[PublicCurveC2] * x) / (1.0f + dv[PublicCurveC3] * x);
        return std::min(std::max(y, dv[PublicCurveBlack]), 1.0f);
    }));
}

// Works on values relative to the target peak: slope, offset and power first, then saturation by
// the ratio of a channel to luma. With TrimChroma 0 and saturation 0.5, a channel at four times
// the luma doubles, while a grey stays put. The small floors avoid dividing by zero and raising
// zero to a negative power. lumaWeights must match the primaries of the input.
Rgb doviDisplayTrim(const DoviUniforms& dovi, Rgb in, Rgb lumaWeights) {
    using namespace dovi_gpu;
    const float* dv = dovi.v;
    if (dv[TrimEnabled] <= 0.5f) return in;
    const V3 f = each(v3(in), [dv](float c) {
        return std::pow(std::clamp(c * dv[TrimSlope] + dv[TrimOffset], 0.0f, 1.0f), dv[TrimPower]);
    });
    const float y = std::max(dot(f, v3(lumaWeights)), 1e-8f);
    return rgb(each(f, [&](float c) {
        return c * std::pow(std::max((1.0f + dv[TrimChroma]) * c / y, 1e-8f), dv[TrimSaturation]);
    }));
}

std::array<float, 4> doviFrameToRGBA(const DoviUniforms& dovi, const Picture& base, const Picture* enhancement, int x,
                                     int y) {
    const V3 lin = kernelPixel(dovi, base, enhancement, x, y);
    return {pqInverseEotf(lin.x), pqInverseEotf(lin.y), pqInverseEotf(lin.z), 1.0f};
}

// Averages the source area under one output pixel, weighting partly covered pixels by their
// overlap. Going from 1920 to 1280 wide, output 1 spans 1.5 to 3: half of pixel 1 and all of pixel
// 2. The mean is taken in linear light and PQ-coded afterwards; averaging coded values would shift
// the brightness of edges.
std::array<std::uint16_t, 4> doviThumbConvert(const DoviUniforms& dovi, const Picture& base,
                                              const Picture* enhancement, int outWidth, int outHeight, int x, int y) {
    const float scaleX = static_cast<float>(base.width) / static_cast<float>(outWidth);
    const float scaleY = static_cast<float>(base.height) / static_cast<float>(outHeight);
    const float ax = static_cast<float>(x) * scaleX, bx = static_cast<float>(x + 1) * scaleX;
    const float ay = static_cast<float>(y) * scaleY, by = static_cast<float>(y + 1) * scaleY;
    V3 sum{0, 0, 0};
    float area = 0;
    for (int ny = std::max(static_cast<int>(std::floor(ay)), 0); ny < std::min(static_cast<int>(std::ceil(by)), base.height); ++ny) {
        const float wy = std::min(by, static_cast<float>(ny + 1)) - std::max(ay, static_cast<float>(ny));
        if (wy <= 0) continue;
        for (int nx = std::max(static_cast<int>(std::floor(ax)), 0); nx < std::min(static_cast<int>(std::ceil(bx)), base.width); ++nx) {
            const float w = (std::min(bx, static_cast<float>(nx + 1)) - std::max(ax, static_cast<float>(nx))) * wy;
            if (w <= 0) continue;
            sum = sum + kernelPixel(dovi, base, enhancement, nx, ny) * w;
            area += w;
        }
    }
    const V3 lin = sum / std::max(area, 1e-6f);
    auto word = [](float l) { return static_cast<std::uint16_t>(pqInverseEotf(l) * 65535.0f + 0.5f); };
    return {word(lin.x), word(lin.y), word(lin.z), 65535};
}

// Constants, when present, replace the matching uniforms; peaks, headroom and picture controls
// still come from the uniforms. The colour stays in the encoding of the chosen output from the
// first branch on out to the end, and the subtitle has to be converted to that same encoding.
Rgb videoFragment(const Uniforms& uni, const DoviUniforms& dovi, const Constants& fc, bool doviPipeline,
                  const Samples& s) {
    const float* u = uni.uvals;
    const float* dv = dovi.v;
    using namespace dovi_gpu;
    const int matrix = fc ? (*fc)[0] : static_cast<int>(u[kUMatrix]);
    const int transfer = fc ? (*fc)[1] : static_cast<int>(u[kUTransfer]);
    const bool tenBit = fc ? (*fc)[2] == 10 : u[kUBits] == 10.0f;
    const bool full = fc ? (*fc)[3] == 1 : u[kURange] == 1.0f;
    const bool hdr = fc ? (*fc)[4] == 1 : u[kUHdr] > 0.5f;
    const bool edr = fc ? (*fc)[6] == 1 : u[kUOutputMode] == 1.0f;
    const int gamut = fc ? (*fc)[7] : static_cast<int>(u[kUSourceGamut]);
    const bool planar = fc ? (*fc)[8] == 1 : u[kUPlanar] == 1.0f;
    const bool boost = (fc ? (*fc)[9] == 1 : u[kUBoostHeadroom] >= 1.0f) && edr && !hdr;
    const bool sdrInHdrLayer = fc ? (*fc)[10] == 1 : dv[SdrInHdrLayer] > 0.5f;
    const bool isDovi = doviPipeline && u[kUDovi] > 0.5f;

    V3 ycc;
    if (planar && tenBit) ycc = {code10Planar(s.y), code10Planar(s.cb), code10Planar(s.cr)};
    else if (tenBit) ycc = {code10High(s.y), code10High(s.cb), code10High(s.cr)};
    else ycc = {s.y, s.cb, s.cr};

    // After narrow-range expansion neutral chroma is (512 - 64) / 896 = 0.5, whereas in full range
    // it stays at 512 / 1023. Dolby Vision skips the expansion because its own offsets and
    // matrices, or doviFromReconstructed, expect the raw codes.
    float centre = 0.5f;
    if (!full && !isDovi) {
        if (tenBit) {
            ycc.x = (ycc.x - 64.0f / 1023.0f) / (876.0f / 1023.0f);
            ycc.y = (ycc.y - 64.0f / 1023.0f) / (896.0f / 1023.0f);
            ycc.z = (ycc.z - 64.0f / 1023.0f) / (896.0f / 1023.0f);
        } else {
            ycc.x = (ycc.x - 16.0f / 255.0f) / (219.0f / 255.0f);
            ycc.y = (ycc.y - 16.0f / 255.0f) / (224.0f / 255.0f);
            ycc.z = (ycc.z - 16.0f / 255.0f) / (224.0f / 255.0f);
        }
        ycc = clamp01(ycc);
    } else {
        centre = tenBit ? 512.0f / 1023.0f : 128.0f / 255.0f;
    }

    V3 encoded{0, 0, 0}, linear;
    if (isDovi) {
        linear = dv[Reconstructed] > 0.5f ? doviFromReconstructed(ycc)
                                          : v3(doviReconstruct(dovi, rgb(ycc), s.u, s.v, s.enhancement));
        encoded = linear;
    } else {
        encoded = clamp01(yccToRgb({ycc.x, ycc.y - centre, ycc.z - centre}, matrix));
        // Plain SDR output shows the encoded signal as it is, so no curve is applied and undone.
        if (!hdr && !edr && !sdrInHdrLayer) {
            linear = encoded;
        } else if (transfer == 1) {
            linear = each(encoded, pqEotf);
        } else if (transfer == 2) {
            const V3 l = each(encoded, hlgInverseOetf);
            // The HLG display step: light is scaled by luma to the power 0.2, and 0.1 puts white
            // at 1000 of 10000 nits. A grey signal of 0.5 is 1/12 of scene light and ends near 51
            // nits. The floor keeps the luma above zero.
            linear = l * (std::pow(std::max(dot(kLuma2020, l), 1e-6f), 0.2f) * 0.1f);
        } else {
            linear = each(encoded, [transfer](float c) { return sdrTierEotf(c, transfer); });
        }
    }

    float contentPeak = u[kUContentPeak];
    // The scene maximum takes priority over the general one, and either replaces the uniform. 203
    // nits is the lower limit, so a dark scene is not treated as having a peak below SDR white.
    if (isDovi && (dv[HasLevel1] > 0.5f || dv[MaxPq] > 0.0f)) {
        const float pq = dv[HasLevel1] > 0.5f ? dv[SceneMaxPq] : dv[MaxPq];
        contentPeak = std::max(pqEotf(pq) * 10000.0f, 203.0f);
    }

    const bool activeArea = isDovi && doviInActiveArea(dovi, s.u, s.v);
    const bool publicCurve = activeArea && dv[PublicCurveEnabled] > 0.5f;
    const bool trim = activeArea && dv[TrimEnabled] > 0.5f;

    V3 out;
    if (hdr || isDovi) {
        if (edr) {
            const float displayPeak = u[kUDisplayPeak];
            V3 nits;
            if (publicCurve) {
                nits = v3(doviPublicToneMap(dovi, rgb(sourceToP3(linear, gamut) * 10000.0f))) * displayPeak;
            } else {
                // Content within the display peak keeps its absolute brightness. Otherwise toneMap
                // returns a fraction of the peak, hence the multiplication. This path maps in the
                // source primaries and converts to P3 afterwards, while the public curve runs on
                // P3 values.
                nits = contentPeak <= displayPeak
                           ? linear * 10000.0f
                           : each(linear, [&](float l) { return toneMap(l, contentPeak, std::max(displayPeak, 1.0f)); }) *
                                 displayPeak;
                nits = max0(sourceToP3(nits, gamut));
            }
            if (trim) {
                const float p = std::max(displayPeak, 1.0f);
                nits = v3(doviDisplayTrim(dovi, rgb(nits / p), {0.22897f, 0.69174f, 0.07929f})) * p;
            }
            // EDR output counts 100 nits as 1.0, so 400 nits is encoded from 4.0.
            out = each(nits / 100.0f, srgbOetfExt);
        } else {
            V3 tm;
            if (publicCurve) {
                tm = v3(doviPublicToneMap(dovi, rgb(sourceTo709(linear, gamut) * 10000.0f)));
            } else {
                const float peak = std::max(contentPeak, 203.0f);
                tm = clamp01(sourceTo709(each(linear, [&](float l) { return toneMap(l, peak, 203.0f); }), gamut));
            }
            if (trim) tm = v3(doviDisplayTrim(dovi, rgb(tm), rgb(kLuma709)));
            out = each(clamp01(tm), srgbOetf);
        }
    } else if (boost) {
        const V3 rgbP3 = sourceToP3(linear, gamut);
        const float yEnc = dot(gamut == 1 ? kLuma2020 : kLuma709, encoded);
        // One gain, found from the encoded luma, scales all three channels, which keeps their
        // ratios and so the hue.
        out = each(max0(rgbP3 * xdrGain2(yEnc, u[kUBoostHeadroom], tenBit)), srgbOetfExt);
    } else if (edr) {
        out = each(max0(sourceToP3(linear, gamut)), srgbOetfExt);
    } else if (sdrInHdrLayer) {
        out = each(clamp01(sourceTo709(linear, gamut)), srgbOetfExt);
    } else {
        out = encoded;
    }

    const float brightness = u[kUBrightness], contrast = u[kUContrast], saturation = u[kUSaturation],
                gamma = u[kUGamma];
    // These controls act on the encoded output: brightness, contrast around 0.5, saturation around
    // luma, then gamma. Brightness 0.1 with contrast 1.2 moves 0.5 to 0.62. Neutral settings skip
    // the block and its rounding.
    if (brightness != 0.0f || contrast != 1.0f || saturation != 1.0f || gamma != 1.0f) {
        V3 c = each(out, [&](float v) { return ((v + brightness) - 0.5f) * contrast + 0.5f; });
        const float l = dot(kLuma709, c);
        c = each(c, [&](float v) { return l + (v - l) * saturation; });
        out = each(c, [&](float v) { return std::pow(std::max(v, 0.0f), 1.0f / std::max(gamma, 0.1f)); });
    }
    out = (hdr || isDovi || boost) && edr ? max0(out) : clamp01(out);

    // The subtitle colour is stored multiplied by its alpha, so it is divided out before the
    // curves, and an alpha of 0 must not get here. It is blended after the picture controls and is
    // therefore unaffected by them.
    if (s.subtitle && (*s.subtitle)[3] > 0.0f) {
        const auto& t = *s.subtitle;
        const float a = t[3];
        const V3 c = clamp01(V3{t[0], t[1], t[2]} / a);
        const V3 lin = each(c, srgbEotf);
        V3 enc = c;
        if (edr) enc = each(max0(k709toP3 * lin), srgbOetfExt);
        else if (!isDovi && !hdr && !sdrInHdrLayer)
            enc = each(clamp01(from709ToSource(lin, gamut)), [transfer](float l) { return sdrTierOetf(l, transfer); });
        out = out * (1.0f - a) + enc * a;
    }
    return {out.x, out.y, out.z};
}

// Maps a viewport pixel, counted from the top left, back to a texture coordinate. Results outside
// 0..1 lie beyond the picture, in the bars. Mirroring comes before rotation and so acts on the
// axes of the screen, not of the frame.
std::array<float, 2> videoTexCoord(const Uniforms& uni, float x, float y) {
    const float* u = uni.uvals;
    const float posX = x / u[kUViewportWidth] * 2.0f - 1.0f;
    const float posY = 1.0f - y / u[kUViewportHeight] * 2.0f;
    const float sar = u[kUSampleAspect] > 0.01f ? u[kUSampleAspect] : 1.0f;
    float aV = (u[kUFrameWidth] > 0 && u[kUFrameHeight] > 0) ? u[kUFrameWidth] * sar / u[kUFrameHeight] : 16.0f / 9.0f;
    if (u[kUAspectOverride] > 0.01f) aV = u[kUAspectOverride];
    const float aP = (u[kUViewportWidth] > 0 && u[kUViewportHeight] > 0) ? u[kUViewportWidth] / u[kUViewportHeight] : aV;
    const int rot = static_cast<int>(u[kURotation]);
    const float aEff = (rot == 1 || rot == 3) ? 1.0f / aV : aV;
    float sx = 1, sy = 1;
    // Mode 4 fills the viewport and crops; the others fit the whole picture. For 16:9 video in a
    // 4:3 viewport, filling gives sx = 1.333 and the left edge reads u = 0.125. Fitting gives sy =
    // 0.75 and the top edge reads v = -0.167, inside the bar.
    if (static_cast<int>(u[kUAspectMode]) == 4) {
        if (aEff > aP) sx = aEff / aP; else sy = aP / aEff;
    } else {
        if (aEff > aP) sy = aP / aEff; else sx = aEff / aP;
    }
    float qx = posX, qy = posY;
    const int mirror = static_cast<int>(u[kUMirror]);
    if (mirror == 1) qx = -qx;
    if (mirror == 2) qy = -qy;
    qx /= sx;
    qy /= sy;
    float rx = qx, ry = qy;
    if (rot == 1) rx = qy, ry = -qx;
    else if (rot == 2) rx = -qx, ry = -qy;
    else if (rot == 3) rx = -qy, ry = qx;
    return {rx * 0.5f + 0.5f, 0.5f - ry * 0.5f};
}

}  // namespace qxref
