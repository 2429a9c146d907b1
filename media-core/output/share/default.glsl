// The video program: a full-screen vertex stage and the fragment stage that
// turns one YCbCr picture into the encoding of the layer it is drawn into.
//
// Function constants (all int). A generic pipeline defines only fcDovi and
// reads the colour description from the uniforms; a specialised pipeline
// defines all eleven so the compiler removes the branches on it:
//   fcPrimaries 0 BT.709, 1 BT.2020 NCL, 2 BT.601, 3 SMPTE 240M (YCbCr matrix)
//   fcTransfer  0 SDR curve, 1 PQ, 2 HLG, 3 linear, 4 sRGB, 5 gamma 2.2,
//               6 gamma 2.8, 7 ST 428 (gamma 2.6)
//   fcBits 8 or 10; fcRange 1 full; fcHdr 1 HDR content; fcDovi 1 Dolby Vision
//   signal; fcOutputMode 1 EDR; fcSourceGamut 0 BT.709, 1 BT.2020, 2 SMPTE C,
//   3 EBU 3213, 4 Display P3, 5 DCI-P3; fcPlanar 1 three planes; fcSdrBoost 1;
//   fcSdrInHdrLayer 1 SDR frame in an HDR session.
// A specialised pipeline may also define fcWindow: 1 draws into a window's
// own framebuffer (the device turns the clip space over; gl_FragCoord is
// declared from the upper left, so it counts rows from the picture's top as
// in a texture), 2 also applies the layer's final pass for an sRGB display
// when it is one curve per channel: the content's SDR transfer decoded, the
// sRGB curve encoded (BT.709 primaries on both sides). fcPlain 1 leaves out
// the subtitle blend and the colour controls (no subtitle bound, controls at
// their defaults): a software rasteriser runs every branch of a fragment
// stage for every pixel, taken or not.
//
// Bindings: uniforms (32 floats) at vertex bytes 0 and fragment bytes 0; the
// Dolby Vision block (992 floats) at fragment buffer 1; textures 0 luma,
// 1 chroma (or U plane), 2 subtitle overlay (premultiplied), 3 V plane,
// 4 and 5 the enhancement layer.
//
// Two compute kernels rebuild Dolby Vision pictures from their native code
// words with the same reconstruction as the fragment stage (bindings at the
// kernels below).
//
// The window-drag depth effect (at the end) has stages of its own, compiled
// without the video program's declarations.
#pragma qx_vertex videoVertex
#pragma qx_fragment videoFragment
#pragma qx_kernel doviFrameToRGBA
#pragma qx_kernel doviThumbConvert
#pragma qx_vertex dragFxVertex
#pragma qx_fragment dragFxDownsample
#pragma qx_fragment dragFxComposite

#if defined(QX_ENTRY_dragFxVertex) || defined(QX_ENTRY_dragFxDownsample) || defined(QX_ENTRY_dragFxComposite)
#define QX_DRAG_FX_STAGE 1
#endif

#ifndef QX_DRAG_FX_STAGE

#ifndef fcDovi
#define fcDovi 0
#endif

// Uniform slots.
#define U_FRAME_W 0
#define U_FRAME_H 1
#define U_VIEW_W 2
#define U_VIEW_H 3
#define U_MATRIX 4
#define U_TRANSFER 5
#define U_RANGE 6
#define U_BITS 7
#define U_HDR 8
#define U_PEAK 9
#define U_SAR 10
#define U_DOVI 11
#define U_SUB_X 12
#define U_SUB_Y 13
#define U_SUB_W 14
#define U_SUB_H 15
#define U_SUB_ON 16
#define U_ASPECT_MODE 17
#define U_ROTATION 18
#define U_MIRROR 19
#define U_BRIGHTNESS 20
#define U_CONTRAST 21
#define U_SATURATION 22
#define U_GAMMA 23
#define U_DISPLAY_PEAK 24
#define U_OUTPUT_MODE 25
#define U_GAMUT 26
#define U_ASPECT_OVERRIDE 27
#define U_CROP_U 28
#define U_CROP_V 29
#define U_PLANAR 30
#define U_BOOST 31

// The same 128 bytes reach both stages at their own bindings, so each stage
// names its block differently (GL links equal names as one block).
#ifdef QX_STAGE_VERTEX
layout(std140, binding = 0) uniform VertexUniforms { vec4 u[8]; } uni;
#else
layout(std140, binding = 8) uniform FragmentUniforms { vec4 u[8]; } uni;
#endif
float U(int i) { return uni.u[i >> 2][i & 3]; }

// ---------------------------------------------------------------- vertex
#ifdef QX_STAGE_VERTEX
layout(location = 0) out vec2 uv;

void videoVertex() {
    int i = gl_VertexID;
    vec2 pos = vec2(float((i << 1) & 2), float(i & 2)) * 2.0 - 1.0;
    float sar = U(U_SAR) > 0.01 ? U(U_SAR) : 1.0;
    float aV = (U(U_FRAME_W) > 0.0 && U(U_FRAME_H) > 0.0) ? U(U_FRAME_W) * sar / U(U_FRAME_H) : 16.0 / 9.0;
    if (U(U_ASPECT_OVERRIDE) > 0.01) aV = U(U_ASPECT_OVERRIDE);
    float aP = (U(U_VIEW_W) > 0.0 && U(U_VIEW_H) > 0.0) ? U(U_VIEW_W) / U(U_VIEW_H) : aV;
    int rot = int(U(U_ROTATION));
    float aEff = (rot == 1 || rot == 3) ? 1.0 / aV : aV;
    float sx = 1.0, sy = 1.0;
    if (int(U(U_ASPECT_MODE)) == 4) {
        if (aEff > aP) sx = aEff / aP; else sy = aP / aEff;
    } else {
        if (aEff > aP) sy = aP / aEff; else sx = aEff / aP;
    }
    vec2 q = pos;
    int mirror = int(U(U_MIRROR));
    if (mirror == 1) q.x = -q.x;
    if (mirror == 2) q.y = -q.y;
    q.x /= sx;
    q.y /= sy;
    if (rot == 1) q = vec2(q.y, -q.x);
    else if (rot == 2) q = -q;
    else if (rot == 3) q = vec2(-q.y, q.x);
    uv = vec2(q.x * 0.5 + 0.5, 0.5 - q.y * 0.5);
    gl_Position = vec4(pos, 0.0, 1.0);
}
#endif

// ---------------------------------------------------- Dolby Vision (fragment and kernels)
#if defined(QX_STAGE_FRAGMENT) || defined(QX_STAGE_KERNEL)
#ifdef QX_STAGE_KERNEL
layout(std430, binding = 0) readonly buffer DoviUniforms { float v[992]; } dovi;  // buffer 0
layout(binding = 2) uniform sampler2D texElLuma;
layout(binding = 3) uniform sampler2D texElChroma;
#else
layout(std430, binding = 9) readonly buffer DoviUniforms { float v[992]; } dovi;  // fragment buffer 1
layout(binding = 4) uniform sampler2D texElLuma;
layout(binding = 5) uniform sampler2D texElChroma;
#endif

// Word offsets and strides of the Dolby Vision block (dovi_gpu).
#define DOVI_YCC_TO_RGB 0
#define DOVI_YCC_OFFSET 9
#define DOVI_RGB_TO_LMS 12
#define DOVI_MAX_PQ 22
#define DOVI_HAS_CURVES 24
#define DOVI_ACTIVE_LEFT 25
#define DOVI_ACTIVE_RIGHT 26
#define DOVI_ACTIVE_TOP 27
#define DOVI_COMPONENTS 28
#define DOVI_EL_LUMA_OFFSET_X 38
#define DOVI_EL_LUMA_OFFSET_Y 39
#define DOVI_EL_CHROMA_OFFSET_X 82
#define DOVI_EL_CHROMA_OFFSET_Y 83
#define DOVI_RECONSTRUCTED 126
#define DOVI_PUBLIC_CURVE_ENABLED 127
#define DOVI_MMR 160
#define DOVI_PUBLIC_CURVE_C1 183
#define DOVI_PUBLIC_CURVE_C2 207
#define DOVI_PUBLIC_CURVE_C3 231
#define DOVI_PUBLIC_CURVE_SOURCE_PEAK 255
#define DOVI_PUBLIC_CURVE_BLACK 279
#define DOVI_NLQ_MAX_Y 303
#define DOVI_NLQ_MAX_CB 327
#define DOVI_NLQ_MAX_CR 351
#define DOVI_NEEDS_ENHANCEMENT 737
#define DOVI_HAS_LEVEL1 738
#define DOVI_ENHANCEMENT_TEN_BIT 739
#define DOVI_NLQ 740
#define DOVI_ACTIVE_BOTTOM 749
#define DOVI_SCENE_MAX_PQ 751
#define DOVI_SDR_IN_HDR_LAYER 753
#define DOVI_TRIM_ENABLED 755
#define DOVI_TRIM_SLOPE 756
#define DOVI_TRIM_OFFSET 757
#define DOVI_TRIM_POWER 758
#define DOVI_TRIM_CHROMA 759
#define DOVI_TRIM_SATURATION 760
#define DOVI_MAX_PIECES 8
#define DOVI_COMPONENT_STRIDE 44
#define DOVI_PIECE_OFFSET 12
#define DOVI_PIECE_STRIDE 4
#define DOVI_MMR_STRIDE 24
#define DOVI_NLQ_STRIDE 3

float pqEotf(float e) {
    const float m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    float ep = pow(max(e, 0.0), 1.0 / m2);
    return pow(max(ep - c1, 0.0) / (c2 - c3 * ep), 1.0 / m1);
}
vec3 pqEotf3(vec3 e) { return vec3(pqEotf(e.r), pqEotf(e.g), pqEotf(e.b)); }
// Linear light (1 = 10000 nits) to the PQ signal, clamped to [0, 1].
float pqInverseEotf(float l) {
    const float m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    float ym = pow(max(l, 0.0), m1);
    return clamp(pow((c1 + c2 * ym) / (1.0 + c3 * ym), m2), 0.0, 1.0);
}

float doviWord(int i) { return dovi.v[i]; }

// One component's reshaping curve: the piece whose lower pivot the value
// reaches, a polynomial of the component itself or a multivariate
// polynomial (MMR) of all three, clamped to the curve's outer pivots.
float doviReshapeComponent(int c, vec3 s) {
    int base = DOVI_COMPONENTS + DOVI_COMPONENT_STRIDE * c;
    int n = min(int(doviWord(base)), DOVI_MAX_PIECES);
    float x = s[c];
    if (n <= 0) return x;
    int piece = 0;
    for (int i = 1; i < n; ++i) {
        if (x >= doviWord(base + 1 + i)) piece = i;
    }
    float lo = doviWord(base + 1), hi = doviWord(base + 1 + n);
    int p = base + DOVI_PIECE_OFFSET + DOVI_PIECE_STRIDE * piece;
    float r;
    if (doviWord(p) < 0.5) {
        r = doviWord(p + 1) + doviWord(p + 2) * x + doviWord(p + 3) * x * x;
    } else {
        int m = DOVI_MMR + DOVI_MMR_STRIDE * (DOVI_MAX_PIECES * c + piece);
        int order = int(clamp(doviWord(m), 0.0, 3.0));
        float t[7] = float[7](s.x, s.y, s.z, s.x * s.y, s.x * s.z, s.y * s.z, s.x * s.y * s.z);
        float tp[7] = t;
        r = doviWord(m + 1);
        // At most three orders whatever the word holds (NaN included), so
        // the reads stay inside the record.
        for (int o = 0; o < 3; ++o) {
            if (o >= order) break;
            for (int j = 0; j < 7; ++j) {
                r += doviWord(m + 2 + 7 * o + j) * tp[j];
                tp[j] *= t[j];
            }
        }
    }
    return min(max(r, lo), hi);
}

// The four texels around position t of a plane of the given size (clamped
// to its edge) and the fractional position between them.
struct DoviQuad {
    ivec2 lo, hi;
    vec2 f;
};
DoviQuad doviQuad(vec2 t, ivec2 size) {
    vec2 p = t * vec2(size) - 0.5;
    vec2 cell = floor(p);
    return DoviQuad(clamp(ivec2(cell), ivec2(0), size - 1), clamp(ivec2(cell) + 1, ivec2(0), size - 1), p - cell);
}
// Values at (lo.x, lo.y), (hi.x, lo.y), (lo.x, hi.y), (hi.x, hi.y) interpolated at q.f.
vec2 doviBilinear(DoviQuad q, vec2 c00, vec2 c10, vec2 c01, vec2 c11) {
    vec2 top = c00 + (c10 - c00) * q.f.x;
    vec2 bottom = c01 + (c11 - c01) * q.f.x;
    return top + (bottom - top) * q.f.y;
}

// The integer code of an enhancement-layer texel (10-bit codes sit in the
// high bits of 16).
vec2 doviElCodes(vec2 sample2, bool tenBit) {
    if (tenBit) return floor(floor(sample2 * 65535.0 + 0.5) / 64.0);
    return floor(sample2 * 255.0 + 0.5);
}

// The enhancement layer's red and green at t from exact codes: the four
// neighbouring texels (clamped to the edge), each an integer code less the
// neutral code, interpolated by the fractional position and divided by the
// maximum code. Filtering the normalised samples instead would mix codes
// before they are whole.
vec2 doviElValue(sampler2D tex, vec2 t, vec2 neutral, bool tenBit) {
    DoviQuad q = doviQuad(t, textureSize(tex, 0));
    float maxCode = tenBit ? 1023.0 : 255.0;
    vec2 zero = neutral * maxCode;
    vec2 c00 = doviElCodes(texelFetch(tex, q.lo, 0).rg, tenBit) - zero;
    vec2 c10 = doviElCodes(texelFetch(tex, ivec2(q.hi.x, q.lo.y), 0).rg, tenBit) - zero;
    vec2 c01 = doviElCodes(texelFetch(tex, ivec2(q.lo.x, q.hi.y), 0).rg, tenBit) - zero;
    vec2 c11 = doviElCodes(texelFetch(tex, q.hi, 0).rg, tenBit) - zero;
    return doviBilinear(q, c00, c10, c01, c11) / maxCode;
}

// Non-linear dequantisation of one residual value.
float doviNlq(float r, int c, float bound) {
    if (abs(r) <= 2.384185791015625e-7) return 0.0;
    float slope = doviWord(DOVI_NLQ + DOVI_NLQ_STRIDE * c + 1);
    float threshold = doviWord(DOVI_NLQ + DOVI_NLQ_STRIDE * c + 2);
    return sign(r) * min(abs(r) * slope + threshold, bound);
}

vec3 doviEnhancementResidual(vec2 t) {
    bool tenBit = doviWord(DOVI_ENHANCEMENT_TEN_BIT) > 0.5;
    vec2 lumaAt = t + vec2(doviWord(DOVI_EL_LUMA_OFFSET_X), doviWord(DOVI_EL_LUMA_OFFSET_Y));
    vec2 chromaAt = t + vec2(doviWord(DOVI_EL_CHROMA_OFFSET_X), doviWord(DOVI_EL_CHROMA_OFFSET_Y));
    float y = doviElValue(texElLuma, lumaAt, vec2(doviWord(DOVI_NLQ), 0.0), tenBit).x;
    vec2 c = doviElValue(texElChroma, chromaAt,
                         vec2(doviWord(DOVI_NLQ + DOVI_NLQ_STRIDE), doviWord(DOVI_NLQ + 2 * DOVI_NLQ_STRIDE)), tenBit);
    return vec3(doviNlq(y, 0, doviWord(DOVI_NLQ_MAX_Y)), doviNlq(c.x, 1, doviWord(DOVI_NLQ_MAX_CB)),
                doviNlq(c.y, 2, doviWord(DOVI_NLQ_MAX_CR)));
}

// Row-major 3 x 3 matrix of the block at word m times v.
vec3 doviMatrix(int m, vec3 v) {
    return vec3(dot(vec3(doviWord(m), doviWord(m + 1), doviWord(m + 2)), v),
                dot(vec3(doviWord(m + 3), doviWord(m + 4), doviWord(m + 5)), v),
                dot(vec3(doviWord(m + 6), doviWord(m + 7), doviWord(m + 8)), v));
}

// LMS to BT.2020: the inverse of the Hunt-Pointer-Estevez matrix (columns).
const mat3 kDoviLmsTo2020 = mat3(3.0644187900, -0.6561210800, 0.0173632100, -2.1659767600, 1.7855411800,
                                 -0.0472515400, 0.1015581800, -0.1294374900, 1.0300425300);

// The Dolby Vision signal s (Y, Cb, Cr as fractions of the code range) at
// picture position t to linear BT.2020 light (1 = 10000 nits): reshaping,
// the enhancement residual, IPT' to LMS' by the block's matrix, the PQ
// curve, the stream's crosstalk matrix and the fixed return to RGB.
vec3 doviReconstruct(vec3 s, vec2 t) {
    if (doviWord(DOVI_HAS_CURVES) > 0.5) {
        s = clamp(vec3(doviReshapeComponent(0, s), doviReshapeComponent(1, s), doviReshapeComponent(2, s)), 0.0, 1.0);
    }
    if (doviWord(DOVI_NEEDS_ENHANCEMENT) > 0.5) s += doviEnhancementResidual(t);
    vec3 ipt = s - vec3(doviWord(DOVI_YCC_OFFSET), doviWord(DOVI_YCC_OFFSET + 1), doviWord(DOVI_YCC_OFFSET + 2));
    vec3 lms = pqEotf3(clamp(doviMatrix(DOVI_YCC_TO_RGB, ipt), 0.0, 1.0));
    lms = doviMatrix(DOVI_RGB_TO_LMS, lms);
    return max(kDoviLmsTo2020 * lms, 0.0);
}

// A reconstructed picture (BT.2020 PQ, 10-bit video range) to linear light.
vec3 doviFromReconstructed(vec3 ycc) {
    float y = (1023.0 * ycc.x - 64.0) / 876.0;
    float cb = (1023.0 * ycc.y - 512.0) / 896.0;
    float cr = (1023.0 * ycc.z - 512.0) / 896.0;
    vec3 rgb = vec3(y + 1.4746 * cr, y - 0.164553 * cb - 0.571353 * cr, y + 1.8814 * cb);
    return pqEotf3(clamp(rgb, 0.0, 1.0));
}

// The level-5 active area in normalised picture coordinates, half open, so
// letterbox bars keep their values.
bool doviInActiveArea(vec2 t) {
    return t.x >= doviWord(DOVI_ACTIVE_LEFT) && t.x < doviWord(DOVI_ACTIVE_RIGHT) && t.y >= doviWord(DOVI_ACTIVE_TOP) &&
           t.y < doviWord(DOVI_ACTIVE_BOTTOM);
}

// The content-mapping tone curve: nits to the output peak's fraction.
vec3 doviPublicToneMap(vec3 nits) {
    vec3 x = max(nits, 0.0) / doviWord(DOVI_PUBLIC_CURVE_SOURCE_PEAK);
    vec3 y = (doviWord(DOVI_PUBLIC_CURVE_C1) + doviWord(DOVI_PUBLIC_CURVE_C2) * x) /
             (1.0 + doviWord(DOVI_PUBLIC_CURVE_C3) * x);
    return min(max(y, doviWord(DOVI_PUBLIC_CURVE_BLACK)), 1.0);
}

// The selected display trim on RGB normalised to the output peak: slope,
// offset and power per channel, then chroma weight and saturation against
// the luminance of the trimmed colour.
vec3 doviDisplayTrim(vec3 rgb, vec3 lumaWeights) {
    if (doviWord(DOVI_TRIM_ENABLED) <= 0.5) return rgb;
    vec3 f = pow(clamp(rgb * doviWord(DOVI_TRIM_SLOPE) + doviWord(DOVI_TRIM_OFFSET), 0.0, 1.0),
                 vec3(doviWord(DOVI_TRIM_POWER)));
    float y = max(dot(f, lumaWeights), 1e-8);
    return f * pow(max((1.0 + doviWord(DOVI_TRIM_CHROMA)) * f / y, 1e-8), vec3(doviWord(DOVI_TRIM_SATURATION)));
}
#endif

// ---------------------------------------------------------------- fragment
#ifdef QX_STAGE_FRAGMENT
#ifdef fcWindow
layout(origin_upper_left) in vec4 gl_FragCoord;
#else
#define fcWindow 0
#endif
#ifndef fcPlain
#define fcPlain 0
#endif
// 1 when every pixel lies on the centre of one luma texel (the picture at its
// own size, upright or upside down, uncropped): filtering gives the texel
// itself there, so it is fetched unfiltered, for far less work on a software
// rasteriser.
#ifndef fcLumaOnTexels
#define fcLumaOnTexels 0
#endif
layout(binding = 0) uniform sampler2D texLuma;
// Cb and Cr in one texture of two components, for three-plane pictures too
// (their chroma planes are interleaved as they are uploaded): one filtered
// fetch for both.
layout(binding = 1) uniform sampler2D texChroma;
layout(binding = 2) uniform sampler2D texSubtitle;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 fragColor;

#ifdef fcPrimaries
#define kSpec 1
#define Q_MATRIX fcPrimaries
#define Q_TRANSFER fcTransfer
#define Q_TEN_BIT (fcBits == 10)
#define Q_FULL (fcRange == 1)
#define Q_HDR (fcHdr == 1)
#define Q_EDR (fcOutputMode == 1)
#define Q_GAMUT fcSourceGamut
#define Q_PLANAR (fcPlanar == 1)
#define Q_BOOST (fcSdrBoost == 1)
#else
#define kSpec 0
#define Q_MATRIX int(U(U_MATRIX))
#define Q_TRANSFER int(U(U_TRANSFER))
#define Q_TEN_BIT (U(U_BITS) == 10.0)
#define Q_FULL (U(U_RANGE) == 1.0)
#define Q_HDR (U(U_HDR) > 0.5)
#define Q_EDR (U(U_OUTPUT_MODE) == 1.0)
#define Q_GAMUT int(U(U_GAMUT))
#define Q_PLANAR (U(U_PLANAR) == 1.0)
#define Q_BOOST (U(U_BOOST) >= 1.0)
#endif
#ifdef fcSdrInHdrLayer
#define Q_SDR_IN_HDR_LAYER (fcSdrInHdrLayer == 1)
#else
#define Q_SDR_IN_HDR_LAYER (dovi.v[DOVI_SDR_IN_HDR_LAYER] > 0.5)
#endif

const vec3 kLuma709 = vec3(0.2126, 0.7152, 0.0722);
const vec3 kLuma2020 = vec3(0.2627, 0.6780, 0.0593);
const vec3 kLumaP3 = vec3(0.22897, 0.69174, 0.07929);

// Linear-RGB gamut matrices (columns).
const mat3 kM2020toP3 = mat3(1.343578, -0.065297, 0.002822, -0.282180, 1.075788, -0.019598, -0.061399, -0.010490, 1.016777);
const mat3 kM2020to709 = mat3(1.660491, -0.124550, -0.018151, -0.587641, 1.132900, -0.100579, -0.072850, -0.008349, 1.118730);
const mat3 kM709toP3 = mat3(0.822462, 0.033194, 0.017083, 0.177538, 0.966806, 0.072397, 0.0, 0.0, 0.910520);
const mat3 kMSmpteCto709 = mat3(0.939542, 0.017772, -0.001622, 0.050181, 0.965793, -0.004370, 0.010277, 0.016435, 1.005991);
const mat3 kMEbuto709 = mat3(1.044043, 0.0, 0.0, -0.044043, 1.0, 0.011793, 0.0, 0.0, 0.988207);
const mat3 kMP3to709 = mat3(1.224940, -0.042057, -0.019638, -0.224940, 1.042057, -0.078636, 0.0, 0.0, 1.098274);
const mat3 kMDciP3to709 = mat3(1.157516, -0.041500, -0.018050, -0.154962, 1.045568, -0.078578, -0.002554, -0.004068, 1.096628);
const mat3 kM709to2020 = mat3(0.627404, 0.069097, 0.016391, 0.329283, 0.919540, 0.088013, 0.043313, 0.011362, 0.895595);
const mat3 kM709toSmpteC = mat3(1.065379, -0.019633, 0.001632, -0.055401, 1.036363, 0.004412, -0.009978, -0.016731, 0.993956);
const mat3 kM709toEbu = mat3(0.957815, 0.0, 0.0, 0.042185, 1.0, -0.011934, 0.0, 0.0, 1.011934);
const mat3 kM709toDciP3 = mat3(0.868580, 0.034540, 0.016771, 0.128919, 0.961811, 0.071040, 0.002501, 0.003648, 0.912189);

vec3 qxSourceTo709(vec3 c, int gamut) {
    if (gamut == 1) return kM2020to709 * c;
    if (gamut == 2) return kMSmpteCto709 * c;
    if (gamut == 3) return kMEbuto709 * c;
    if (gamut == 4) return kMP3to709 * c;
    if (gamut == 5) return kMDciP3to709 * c;
    return c;
}
vec3 qxSourceToP3(vec3 c, int gamut) {
    if (gamut == 1) return kM2020toP3 * c;
    if (gamut == 4) return c;
    return kM709toP3 * qxSourceTo709(c, gamut);
}
vec3 qx709ToSource(vec3 c, int gamut) {
    if (gamut == 1) return kM709to2020 * c;
    if (gamut == 2) return kM709toSmpteC * c;
    if (gamut == 3) return kM709toEbu * c;
    if (gamut == 4) return kM709toP3 * c;
    if (gamut == 5) return kM709toDciP3 * c;
    return c;
}

float hlgInverseOetf(float e) {
    const float a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.5 - a * log(4.0 * a);
    return e <= 0.5 ? e * e / 3.0 : (exp((e - c) / a) + b) / 12.0;
}

float srgbEotf(float c) { return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4); }
float srgbOetf(float l) { return l <= 0.0031308 ? 12.92 * l : 1.055 * pow(l, 1.0 / 2.4) - 0.055; }
float srgbOetfExt(float l) { return l <= 0.0031308 ? 12.92 * l : 1.055 * pow(max(l, 0.0), 1.0 / 2.4) - 0.055; }
vec3 srgbEotf3(vec3 c) { return vec3(srgbEotf(c.r), srgbEotf(c.g), srgbEotf(c.b)); }
vec3 srgbOetf3(vec3 l) { return vec3(srgbOetf(l.r), srgbOetf(l.g), srgbOetf(l.b)); }
vec3 srgbOetfExt3(vec3 l) { return vec3(srgbOetfExt(l.r), srgbOetfExt(l.g), srgbOetfExt(l.b)); }

float qxSdrTierGamma(int transfer) {
    if (transfer == 5) return 2.2;
    if (transfer == 6) return 2.8;
    if (transfer == 7) return 2.6;
    return 1.9609375;
}
float sdrTierEotf(float c, int transfer) {
    if (transfer == 4) return srgbEotf(c);
    if (transfer == 3) return c;
    return max(pow(max(c, 0.0), qxSdrTierGamma(transfer)), c / 16.0);
}
float sdrTierOetf(float l, int transfer) {
    if (transfer == 4) return srgbOetf(l);
    if (transfer == 3) return l;
    return min(pow(max(l, 0.0), 1.0 / qxSdrTierGamma(transfer)), 16.0 * l);
}
vec3 sdrTierEotf3(vec3 c, int t) { return vec3(sdrTierEotf(c.r, t), sdrTierEotf(c.g, t), sdrTierEotf(c.b, t)); }
// srgbOetf3(sdrTierEotf3(c, t)) for c in [0, 1], with one log2 and one exp2
// per channel: both curves are powers above their linear toes, so the decode
// and the encode meet in one exponent (max commutes with log2), and below
// 16 x 0.0031308 the content's toe c/16 lands on the sRGB toe: 12.92 / 16.
vec3 sdrTierToSrgb3(vec3 c, int t) {
    if (t == 4) return c;
    if (t == 3) return srgbOetf3(c);
    if (t != 5 && t != 6 && t != 7) {
        // The content gamma of 1.9609375 (every transfer but the three
        // above), without the two transcendentals per channel that cost a
        // software rasteriser a seventh of its time at large windows: above
        // the content toe's knee (c = 2^(-4 / (gamma - 1))) the curve
        // 1.055 c^(gamma / 2.4) - 0.055 is within 4e-5 of a quartic in
        // sqrt(c); between the sRGB toe (16 x 0.0031308) and that knee,
        // 1.055 (c / 16)^(1 / 2.4) - 0.055 is within 4e-5 of a line.
        vec3 s = sqrt(c);
        vec3 top = -0.06563467792 + s * (0.2237925548 + s * (1.110410046 + s * (-0.355653534 + s * 0.08712300787)));
        vec3 band = 0.04044990748 + (c - 16.0 * 0.0031308) * 0.7688801037;
        vec3 r = mix(band, top, greaterThan(c, vec3(0.05583828237)));
        return mix(r, c * (12.92 / 16.0), lessThanEqual(c, vec3(16.0 * 0.0031308)));
    }
    vec3 lc = log2(max(c, vec3(1e-30)));
    vec3 top = 1.055 * exp2(max(qxSdrTierGamma(t) * lc, lc - 4.0) * (1.0 / 2.4)) - 0.055;
    return mix(top, c * (12.92 / 16.0), lessThanEqual(c, vec3(16.0 * 0.0031308)));
}
vec3 sdrTierOetf3(vec3 l, int t) { return vec3(sdrTierOetf(l.r, t), sdrTierOetf(l.g, t), sdrTierOetf(l.b, t)); }

// Luminances relative to 10000 nits; the result 1 is the target.
vec3 toneMap(vec3 lin, float contentPeak, float target) {
    vec3 x = lin * 10000.0 / target;
    float w = max(contentPeak / target, 1.0001);
    return x * (1.0 + x / (w * w)) / (1.0 + x);
}

float qxXdrGain(float yEnc, float ratio) {
    float y = clamp(yEnc, 0.0, 1.0);
    float c = 255.0 * y;
    float e = c <= 70.0 ? 1.8712e-5 * c * c - 2.7334e-3 * c + 1.3141 : 2.8305e-6 * c * c - 7.4622e-4 * c + 1.2528;
    float r = max(ratio, 1.0);
    float k = log(r) / log(10.0);
    float lnG = (log(10.0) + 2.4 * (e - 1.0) * log(max(y, 1e-4))) * k;
    float g = mix(1.0, exp(lnG), smoothstep(0.35, 0.85, y));
    return clamp(g, 1.0, r);
}
float qxXdrGain2(float yEnc, float headroom, bool tenBit) {
    float rMid = clamp(headroom, 1.0, 6.0);
    float rHigh = clamp(headroom, rMid, tenBit ? 16.0 : 8.0);
    float g = qxXdrGain(yEnc, rMid) * pow(rHigh / rMid, smoothstep(0.85, 1.0, clamp(yEnc, 0.0, 1.0)));
    return clamp(g, 1.0, rHigh);
}

float code10Planar(float s) { return float(int(s * 65535.0 + 0.0078125)) / 1023.0; }
float code10High(float s) { return float(int(s * 65535.0 + 0.5) >> 6) / 1023.0; }

float readLuma(vec2 t) {
    if (fcLumaOnTexels == 1) return texelFetch(texLuma, ivec2(t * vec2(textureSize(texLuma, 0))), 0).r;
    return texture(texLuma, t).r;
}

vec3 readYCbCr(vec2 t) {
    vec2 c = texture(texChroma, t).rg;
    if (Q_PLANAR && Q_TEN_BIT) return vec3(code10Planar(readLuma(t)), code10Planar(c.x), code10Planar(c.y));
    if (Q_TEN_BIT) return vec3(code10High(readLuma(t)), code10High(c.x), code10High(c.y));
    return vec3(readLuma(t), c);
}

vec3 yccToRgb(vec3 ycc, int matrix) {
    float y = ycc.x, cb = ycc.y, cr = ycc.z;
    if (matrix == 1) return vec3(y + 1.4746 * cr, y - 0.164553 * cb - 0.571353 * cr, y + 1.8814 * cb);
    if (matrix == 2) return vec3(y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb);
    if (matrix == 3) return vec3(y + 1.576 * cr, y - 0.226622 * cb - 0.476622 * cr, y + 1.826 * cb);
    return vec3(y + 1.5748 * cr, y - 0.187324 * cb - 0.468124 * cr, y + 1.8556 * cb);
}

void videoFragment() {
    bool isDovi = fcDovi != 0 && U(U_DOVI) > 0.5;
    bool tenBit = Q_TEN_BIT;
    bool edr = Q_EDR;
    bool hdr = Q_HDR;
    bool boost = Q_BOOST && edr && !hdr;
    bool sdrInHdrLayer = Q_SDR_IN_HDR_LAYER;
    int transfer = Q_TRANSFER;
    int gamut = Q_GAMUT;

    vec3 outColor = vec3(0.0);
    bool inside = all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0)));
    if (inside) {
        vec2 t = uv;
        if (U(U_CROP_U) > 0.01 && U(U_CROP_V) > 0.01) {
            t = vec2(0.5 + (uv.x - 0.5) * U(U_CROP_U), 0.5 + (uv.y - 0.5) * U(U_CROP_V));
        }
        vec3 ycc = readYCbCr(t);
        float centre = 0.5;
        if (!Q_FULL && !isDovi) {
            if (tenBit) {
                ycc.x = (ycc.x - 64.0 / 1023.0) / (876.0 / 1023.0);
                ycc.yz = (ycc.yz - 64.0 / 1023.0) / (896.0 / 1023.0);
            } else {
                ycc.x = (ycc.x - 16.0 / 255.0) / (219.0 / 255.0);
                ycc.yz = (ycc.yz - 16.0 / 255.0) / (224.0 / 255.0);
            }
            ycc = clamp(ycc, 0.0, 1.0);
        } else {
            centre = tenBit ? 512.0 / 1023.0 : 128.0 / 255.0;
        }

        vec3 encoded = vec3(0.0);
        vec3 linear;
        if (isDovi) {
            linear = dovi.v[DOVI_RECONSTRUCTED] > 0.5 ? doviFromReconstructed(ycc) : doviReconstruct(ycc, t);
            encoded = linear;
        } else {
            encoded = clamp(yccToRgb(vec3(ycc.x, ycc.y - centre, ycc.z - centre), Q_MATRIX), 0.0, 1.0);
            if (!hdr && !edr && !sdrInHdrLayer) {
                linear = encoded;
            } else if (transfer == 1) {
                linear = pqEotf3(encoded);
            } else if (transfer == 2) {
                vec3 l = vec3(hlgInverseOetf(encoded.r), hlgInverseOetf(encoded.g), hlgInverseOetf(encoded.b));
                float ys = dot(kLuma2020, l);
                linear = l * pow(max(ys, 1e-6), 0.2) * 0.1;
            } else {
                linear = sdrTierEotf3(encoded, transfer);
            }
        }

        float contentPeak = U(U_PEAK);
        if (isDovi && (dovi.v[DOVI_HAS_LEVEL1] > 0.5 || dovi.v[DOVI_MAX_PQ] > 0.0)) {
            float pq = dovi.v[DOVI_HAS_LEVEL1] > 0.5 ? dovi.v[DOVI_SCENE_MAX_PQ] : dovi.v[DOVI_MAX_PQ];
            contentPeak = max(pqEotf(pq) * 10000.0, 203.0);
        }
        bool publicCurve = isDovi && dovi.v[DOVI_PUBLIC_CURVE_ENABLED] > 0.5 && doviInActiveArea(t);
        bool trim = isDovi && dovi.v[DOVI_TRIM_ENABLED] > 0.5 && doviInActiveArea(t);

        if (hdr || isDovi) {
            if (edr) {
                float displayPeak = U(U_DISPLAY_PEAK);
                vec3 nits;
                if (publicCurve) {
                    nits = doviPublicToneMap(qxSourceToP3(linear, gamut) * 10000.0) * displayPeak;
                } else {
                    nits = contentPeak <= displayPeak ? linear * 10000.0
                                                      : toneMap(linear, contentPeak, max(displayPeak, 1.0)) * displayPeak;
                    nits = max(qxSourceToP3(nits, gamut), 0.0);
                }
                if (trim) {
                    float p = max(displayPeak, 1.0);
                    nits = doviDisplayTrim(nits / p, kLumaP3) * p;
                }
                outColor = srgbOetfExt3(nits / 100.0);
            } else {
                vec3 tm;
                if (publicCurve) {
                    tm = doviPublicToneMap(qxSourceTo709(linear, gamut) * 10000.0);
                } else {
                    tm = clamp(qxSourceTo709(toneMap(linear, max(contentPeak, 203.0), 203.0), gamut), 0.0, 1.0);
                }
                if (trim) tm = doviDisplayTrim(tm, kLuma709);
                outColor = srgbOetf3(clamp(tm, 0.0, 1.0));
            }
        } else if (boost) {
            vec3 rgbP3 = qxSourceToP3(linear, gamut);
            float yEnc = dot(gamut == 1 ? kLuma2020 : kLuma709, encoded);
            outColor = srgbOetfExt3(max(rgbP3 * qxXdrGain2(yEnc, U(U_BOOST), tenBit), 0.0));
        } else if (edr) {
            outColor = srgbOetfExt3(max(qxSourceToP3(linear, gamut), 0.0));
        } else if (sdrInHdrLayer) {
            outColor = srgbOetfExt3(clamp(qxSourceTo709(linear, gamut), 0.0, 1.0));
        } else {
            outColor = encoded;
        }

        float brightness = U(U_BRIGHTNESS), contrast = U(U_CONTRAST), saturation = U(U_SATURATION), gamma = U(U_GAMMA);
        if (fcPlain == 0 && (brightness != 0.0 || contrast != 1.0 || saturation != 1.0 || gamma != 1.0)) {
            vec3 c = outColor + brightness;
            c = (c - 0.5) * contrast + 0.5;
            c = mix(vec3(dot(kLuma709, c)), c, saturation);
            outColor = pow(max(c, 0.0), vec3(1.0 / max(gamma, 0.1)));
        }
        if ((hdr || isDovi || boost) && edr) outColor = max(outColor, 0.0);
        else outColor = clamp(outColor, 0.0, 1.0);
    }

    if (fcPlain == 0 && U(U_SUB_ON) > 0.0 && U(U_SUB_W) > 0.0 && U(U_SUB_H) > 0.0) {
        vec2 s = (gl_FragCoord.xy - vec2(U(U_SUB_X), U(U_SUB_Y))) / vec2(U(U_SUB_W), U(U_SUB_H));
        if (all(greaterThanEqual(s, vec2(0.0))) && all(lessThanEqual(s, vec2(1.0)))) {
            vec4 sub = texture(texSubtitle, s);
            if (sub.a > 0.0) {
                vec3 c = clamp(sub.rgb / sub.a, 0.0, 1.0);
                vec3 lin = srgbEotf3(c);
                vec3 enc = c;
                if (edr) enc = srgbOetfExt3(max(kM709toP3 * lin, 0.0));
                else if (!isDovi && !hdr && !sdrInHdrLayer)
                    enc = sdrTierOetf3(clamp(qx709ToSource(lin, gamut), 0.0, 1.0), transfer);
                outColor = outColor * (1.0 - sub.a) + enc * sub.a;
            }
        }
    }
    if (fcWindow == 2 && !isDovi && !hdr && !edr && !sdrInHdrLayer) {
        outColor = sdrTierToSrgb3(clamp(outColor, 0.0, 1.0), transfer);
    }
#if fcWindow != 0
    // The window's overlay (the on-screen controls) is blended here, in the
    // one pass over the window, when the window gives it.
    outColor = qx_windowOverlayOver(outColor, ivec2(gl_FragCoord.xy));
#endif
    fragColor = vec4(outColor, 1.0);
}
#endif

// ---------------------------------------------------------------- kernels
// Both kernels read the base layer's native code words exactly, one thread
// per output pixel. Bindings: the Dolby Vision block at buffer 0; bytes 1 an
// int4 {bits 8 or 10, output width, output height, 1 for three planes};
// textures 0 luma, 1 chroma (or U plane), 2 and 3 the enhancement layer,
// 4 V plane.
#ifdef QX_STAGE_KERNEL
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D texLuma;
layout(binding = 1) uniform sampler2D texChroma;
layout(binding = 4) uniform sampler2D texChromaV;
layout(std140, binding = 1) uniform DoviKernelMeta { ivec4 meta; } kernelMeta;
uniform uvec3 qx_GridSize;

// A texel's integer code: 8-bit, or 16-bit words holding 10-bit codes.
float doviKernelCode(float sample1, bool tenBit) {
    return tenBit ? floor(sample1 * 65535.0 + 0.5) : floor(sample1 * 255.0 + 0.5);
}

// Cb and Cr codes of one chroma texel; high-aligned 10-bit codes are
// shifted down to their ten bits.
vec2 doviKernelChromaCodes(ivec2 q, bool tenBit, bool threePlane) {
    if (threePlane) {
        return vec2(doviKernelCode(texelFetch(texChroma, q, 0).r, tenBit),
                    doviKernelCode(texelFetch(texChromaV, q, 0).r, tenBit));
    }
    vec2 rg = texelFetch(texChroma, q, 0).rg;
    vec2 c = vec2(doviKernelCode(rg.x, tenBit), doviKernelCode(rg.y, tenBit));
    return tenBit ? floor(c / 64.0) : c;
}

// The base-layer signal of native pixel px (picture position t at its
// centre): luma read as it stands, chroma interpolated between the four
// chroma texels around the centre from their whole codes.
vec3 doviKernelSignal(ivec2 px, vec2 t, bool tenBit, bool threePlane) {
    ivec2 lumaSize = textureSize(texLuma, 0);
    float lc = doviKernelCode(texelFetch(texLuma, clamp(px, ivec2(0), lumaSize - 1), 0).r, tenBit);
    float y = tenBit ? lc / (threePlane ? 1023.0 : 65472.0) : lc / 255.0;
    DoviQuad q = doviQuad(t, textureSize(texChroma, 0));
    vec2 c00 = doviKernelChromaCodes(q.lo, tenBit, threePlane);
    vec2 c10 = doviKernelChromaCodes(ivec2(q.hi.x, q.lo.y), tenBit, threePlane);
    vec2 c01 = doviKernelChromaCodes(ivec2(q.lo.x, q.hi.y), tenBit, threePlane);
    vec2 c11 = doviKernelChromaCodes(q.hi, tenBit, threePlane);
    vec2 c = doviBilinear(q, c00, c10, c01, c11) / (tenBit ? 1023.0 : 255.0);
    return clamp(vec3(y, c), 0.0, 1.0);
}

// Linear light of native pixel px.
vec3 doviKernelPixel(ivec2 px, ivec2 lumaSize) {
    bool tenBit = kernelMeta.meta.x == 10;
    bool threePlane = kernelMeta.meta.w == 1;
    vec2 t = (vec2(px) + 0.5) / vec2(lumaSize);
    return doviReconstruct(doviKernelSignal(px, t, tenBit, threePlane), t);
}

bool doviKernelOutside(ivec2 id) {
    return any(greaterThanEqual(uvec2(id), qx_GridSize.xy)) || id.x >= kernelMeta.meta.y ||
           id.y >= kernelMeta.meta.z;
}

#ifdef QX_ENTRY_doviFrameToRGBA
layout(binding = 5, rgba16f) uniform writeonly image2D doviRGBAOut;  // texture 5

// The working signal of frame interpolation: PQ-encoded BT.2020, alpha 1.
void doviFrameToRGBA() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    if (doviKernelOutside(id)) return;
    vec3 lin = doviKernelPixel(id, textureSize(texLuma, 0));
    imageStore(doviRGBAOut, id, vec4(pqInverseEotf(lin.r), pqInverseEotf(lin.g), pqInverseEotf(lin.b), 1.0));
}
#endif

#ifdef QX_ENTRY_doviThumbConvert
// Four 16-bit words per output pixel (R, G, B, A), two to a uint.
layout(std430, binding = 2) writeonly buffer DoviThumbOut { uint words[]; } thumbOut;  // buffer 2

// A shrunk picture: the linear light of every native pixel the output pixel
// covers, weighted by the covered area, then PQ codes of 16 bits.
void doviThumbConvert() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    if (doviKernelOutside(id)) return;
    uint index = uint(id.y) * uint(kernelMeta.meta.y) + uint(id.x);
    if (2u * index + 1u >= uint(thumbOut.words.length())) return;
    ivec2 lumaSize = textureSize(texLuma, 0);
    vec2 scale = vec2(lumaSize) / vec2(kernelMeta.meta.yz);
    vec2 a = vec2(id) * scale, b = vec2(id + 1) * scale;
    ivec2 first = max(ivec2(floor(a)), ivec2(0));
    ivec2 end = min(ivec2(ceil(b)), lumaSize);
    vec3 sum = vec3(0.0);
    float area = 0.0;
    for (int y = first.y; y < end.y; ++y) {
        float wy = min(b.y, float(y + 1)) - max(a.y, float(y));
        if (wy <= 0.0) continue;
        for (int x = first.x; x < end.x; ++x) {
            float w = (min(b.x, float(x + 1)) - max(a.x, float(x))) * wy;
            if (w <= 0.0) continue;
            sum += doviKernelPixel(ivec2(x, y), lumaSize) * w;
            area += w;
        }
    }
    vec3 lin = sum / max(area, 1e-6);
    uvec3 q = uvec3(vec3(pqInverseEotf(lin.r), pqInverseEotf(lin.g), pqInverseEotf(lin.b)) * 65535.0 + 0.5);
    thumbOut.words[2u * index] = q.r | (q.g << 16);
    thumbOut.words[2u * index + 1u] = q.b | (65535u << 16);
}
#endif
#endif
#endif  // !QX_DRAG_FX_STAGE

// ------------------------------------------------------- window-drag effect
// While a window is dragged the video is drawn into level 0 of a six-level
// pyramid; dragFxDownsample builds each further level from the one above it
// and dragFxComposite composes the drawable from the levels: blurred, dimmed
// and desaturated towards the edges around the pointer, bent slightly
// inwards like a lens, with a little colour dispersion. The scalar reference
// of both stages is in the output tests (DragEffectReference.cpp).
#ifdef QX_DRAG_FX_STAGE
#ifdef QX_STAGE_VERTEX
layout(location = 0) out vec2 fxUv;

// One triangle over the target: vertex 1 at (3, -1), 2 at (-1, 3), others at (-1, -1).
void dragFxVertex() {
    int i = gl_VertexID;
    vec2 pos = i == 1 ? vec2(3.0, -1.0) : (i == 2 ? vec2(-1.0, 3.0) : vec2(-1.0, -1.0));
    fxUv = vec2(pos.x * 0.5 + 0.5, 0.5 - pos.y * 0.5);
    gl_Position = vec4(pos, 0.0, 1.0);
}
#endif

#ifdef QX_STAGE_FRAGMENT
layout(location = 0) in vec2 fxUv;
layout(location = 0) out vec4 fxColor;

#ifdef QX_ENTRY_dragFxDownsample
// Texture 0: the level above (linear, clamp to edge); fragment bytes 0: its
// texel size in .xy.
layout(binding = 0) uniform sampler2D fxSource;
layout(std140, binding = 8) uniform DragFxTexel { vec4 t; } fxTexel;

vec3 fxTap(vec2 d) { return texture(fxSource, fxUv + d * fxTexel.t.xy).rgb; }

// Thirteen taps: the centre 0.125, the corners at 2 texels 0.03125 each, the
// edge centres at 2 texels 0.0625 each, the diagonals at 1 texel 0.125 each.
void dragFxDownsample() {
    vec3 c = fxTap(vec2(0.0)) * 0.125;
    c += (fxTap(vec2(-2.0, -2.0)) + fxTap(vec2(2.0, -2.0)) + fxTap(vec2(-2.0, 2.0)) + fxTap(vec2(2.0, 2.0))) * 0.03125;
    c += (fxTap(vec2(0.0, -2.0)) + fxTap(vec2(0.0, 2.0)) + fxTap(vec2(-2.0, 0.0)) + fxTap(vec2(2.0, 0.0))) * 0.0625;
    c += (fxTap(vec2(-1.0, -1.0)) + fxTap(vec2(1.0, -1.0)) + fxTap(vec2(-1.0, 1.0)) + fxTap(vec2(1.0, 1.0))) * 0.125;
    fxColor = vec4(c, 1.0);
}
#endif

#ifdef QX_ENTRY_dragFxComposite
// Textures 0-6: levels 0-5 with level 5 again at 6. Fragment bytes 0: the
// sixteen parameters (DragFxUniforms); fragment bytes 1: the output ceiling
// in .x (65504 for RGBA16Float output, else 1).
layout(binding = 0) uniform sampler2D fxLevel0;
layout(binding = 1) uniform sampler2D fxLevel1;
layout(binding = 2) uniform sampler2D fxLevel2;
layout(binding = 3) uniform sampler2D fxLevel3;
layout(binding = 4) uniform sampler2D fxLevel4;
layout(binding = 5) uniform sampler2D fxLevel5;
layout(binding = 6) uniform sampler2D fxLevel6;
layout(std140, binding = 8) uniform DragFxParams { vec4 v[4]; } fxParams;
layout(std140, binding = 9) uniform DragFxCeiling { vec4 c; } fxCeiling;
float FX(int i) { return fxParams.v[i >> 2][i & 3]; }

const vec3 kFxLuma = vec3(0.2126, 0.7152, 0.0722);

// The mean of four bilinear samples half a texel around uv.
#define FX_QUAD(s) { vec2 h = 0.5 / vec2(textureSize(s, 0)); \
    return 0.25 * (texture(s, uv + vec2(-h.x, -h.y)).rgb + texture(s, uv + vec2(h.x, -h.y)).rgb + \
                   texture(s, uv + vec2(-h.x, h.y)).rgb + texture(s, uv + vec2(h.x, h.y)).rgb); }

vec3 fxLevel(int level, vec2 uv) {
    if (level <= 0) return texture(fxLevel0, uv).rgb;
    if (level == 1) FX_QUAD(fxLevel1)
    if (level == 2) FX_QUAD(fxLevel2)
    if (level == 3) FX_QUAD(fxLevel3)
    if (level == 4) FX_QUAD(fxLevel4)
    if (level == 5) FX_QUAD(fxLevel5)
    FX_QUAD(fxLevel6)
}

// Level floor(L), mixed with the next by the fraction when there is one and
// floor(L) lies below the maximum level.
vec3 fxSample(float L, vec2 uv, float maxLevel) {
    float fl = floor(L);
    float f = L - fl;
    vec3 c = fxLevel(int(fl), uv);
    if (f > 0.001 && fl < maxLevel) c = mix(c, fxLevel(int(fl) + 1, uv), f);
    return c;
}

void dragFxComposite() {
    vec2 vp = vec2(FX(0), FX(1));
    vec2 p = gl_FragCoord.xy;
    vec2 anchor = clamp(vec2(FX(2), FX(3)), vec2(0.0), vp);
    float s = clamp(FX(4), 0.0, 1.0);
    float cs = clamp(FX(9), 0.0, 1.0);
    float maxLevel = clamp(FX(7), 0.0, 6.0);

    // Radial term: 0 at the pointer, 1 at the farthest corner.
    float R = max(length(max(anchor, vp - anchor)), 1.0);
    float radial = smoothstep(FX(8), 1.0, length(p - anchor) / R);
    float k = cs * mix(clamp(FX(13), 0.0, 1.0), 1.0, radial);

    // Lens: a clear core around the pointer, bending inwards outside it.
    float shortSide = min(vp.x, vp.y);
    float refraction = shortSide * max(FX(14), 0.0);
    float coreRadius = shortSide * clamp(FX(12), 0.0, 0.45);
    vec2 geometricAnchor = clamp(anchor, vec2(0.5), vp - 0.5);
    float core = smoothstep(coreRadius, coreRadius + 0.20 * shortSide, length(p - geometricAnchor));
    vec2 q = 2.0 * p / vp - 1.0;
    vec2 slope = -q * q * q * (0.8 + 0.2 * vec2(q.y * q.y, q.x * q.x));
    vec2 inward = slope * core * s;
    vec2 uv = p / vp + inward * refraction / vp;

    // Blur by level.
    float nearLevel = clamp(FX(5), 0.0, maxLevel);
    float farLevel = clamp(FX(6), nearLevel, maxLevel);
    float L = s * mix(nearLevel, farLevel, radial);
    vec3 color = fxSample(L, uv, maxLevel);

    // Dispersion: red and blue pulled apart along the bend, luma-neutral.
    vec3 delta = vec3(0.0);
    float amount = min(4.0 + 0.5 * exp2(L), 20.0) * max(FX(15), 0.0);
    if (amount > 0.0 && (inward.x != 0.0 || inward.y != 0.0)) {
        vec2 offset = inward * amount;
        vec2 available = max(min(uv * vp - 0.5, (1.0 - uv) * vp - 0.5), vec2(0.0));
        offset /= 1.0 + length(abs(offset) / max(available, vec2(0.0001)));
        offset = clamp(offset, -available, available);
        float detailLevel = max(L - 1.5, 0.0);
        vec3 detail = fxSample(detailLevel, uv, maxLevel);
        float red = fxSample(detailLevel, uv + offset / vp, maxLevel).r;
        float blue = fxSample(detailLevel, uv - offset / vp, maxLevel).b;
        delta = vec3(red - detail.r, 0.0, blue - detail.b);
        delta -= vec3(dot(delta, kFxLuma));
    }

    // Desaturate and dim towards the edges.
    color = mix(color, vec3(dot(color, kFxLuma)), clamp(FX(11) * k, 0.0, 1.0));
    float dim = 1.0 - clamp(FX(10) * k, 0.0, 1.0);

    // The dispersion at most at full strength, and only as far as it stays
    // within black and the output ceiling.
    float ceiling = fxCeiling.c.x;
    float gain = 1.0;
    for (int c = 0; c < 3; ++c) {
        float g = 0.9;
        if (delta[c] < 0.0) g = max(color[c], 0.0) / max(-delta[c], 1e-5);
        else if (delta[c] > 0.0) g = max(ceiling / max(dim, 1e-5) - color[c], 0.0) / max(delta[c], 1e-5);
        gain = min(gain, g);
    }
    color += delta * max(gain, 0.0);
    fxColor = vec4(color * dim, 1.0);
}
#endif
#endif
#endif  // QX_DRAG_FX_STAGE
