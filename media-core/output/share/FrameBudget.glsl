// The frame-budget kernels: conversions between the decoded 4:2:0 formats and
// the half-float RGBA working signal of frame interpolation, and the motion
// probe (a small luma picture per frame and a block match between two).
//
// Colour parameters (bytes 0 of the conversions, 32 bytes): luma = sample x
// yScale + yOffset, chroma = sample x cScale + cOffset, samples as normalised
// texture values; kr and kb are the matrix's luma weights of red and blue;
// tenBit marks 10-bit samples held in the high bits of 16-bit words when
// converting back (their low six bits stay zero).
#pragma qx_kernel qxBudgetToRGBA
#pragma qx_kernel qxBudgetToRGBAPlanar
#pragma qx_kernel qxBudgetFromRGBA
#pragma qx_kernel qxBudgetDownsampleLuma
#pragma qx_kernel qxBudgetBlockMatch

uniform uvec3 qx_GridSize;

bool outsideGrid(uvec2 id) { return any(greaterThanEqual(id, qx_GridSize.xy)); }

#if defined(QX_ENTRY_qxBudgetToRGBA) || defined(QX_ENTRY_qxBudgetToRGBAPlanar) || defined(QX_ENTRY_qxBudgetFromRGBA)
layout(std140, binding = 0) uniform BudgetColor {
    float yScale;
    float yOffset;
    float cScale;
    float cOffset;
    float kr;
    float kb;
    uint tenBit;
    uint pad;
} color;

vec3 ycbcrToRgb(float y, float cb, float cr) {
    float kg = 1.0 - color.kr - color.kb;
    float r = y + 2.0 * (1.0 - color.kr) * cr;
    float b = y + 2.0 * (1.0 - color.kb) * cb;
    float g = (y - color.kr * r - color.kb * b) / kg;
    return vec3(r, g, b);
}
#endif

#if defined(QX_ENTRY_qxBudgetToRGBA) || defined(QX_ENTRY_qxBudgetToRGBAPlanar)
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D budgetLuma;    // texture 0
layout(binding = 1) uniform sampler2D budgetChroma;  // texture 1: CbCr, or Cb when planar
layout(binding = 2, rgba16f) uniform writeonly image2D budgetRGBA;  // texture 2
#ifdef QX_ENTRY_qxBudgetToRGBAPlanar
layout(binding = 3) uniform sampler2D budgetCr;      // texture 3
#endif

// Each 2 x 2 block of pixels takes its chroma sample as it stands, so that
// converting back (which averages the block) returns the same chroma code.
void convertPixel(ivec2 id) {
    ivec2 c = min(id / 2, textureSize(budgetChroma, 0) - 1);
    float y = texelFetch(budgetLuma, id, 0).r * color.yScale + color.yOffset;
#ifdef QX_ENTRY_qxBudgetToRGBAPlanar
    vec2 cbcr = vec2(texelFetch(budgetChroma, c, 0).r, texelFetch(budgetCr, c, 0).r);
#else
    vec2 cbcr = texelFetch(budgetChroma, c, 0).rg;
#endif
    cbcr = cbcr * color.cScale + color.cOffset;
    imageStore(budgetRGBA, id, vec4(ycbcrToRgb(y, cbcr.x, cbcr.y), 1.0));
}

void qxBudgetToRGBA() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (outsideGrid(id) || any(greaterThanEqual(ivec2(id), textureSize(budgetLuma, 0)))) return;
    convertPixel(ivec2(id));
}

void qxBudgetToRGBAPlanar() { qxBudgetToRGBA(); }
#endif

#ifdef QX_ENTRY_qxBudgetFromRGBA
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D budgetRGBAIn;                    // texture 0
// fcWide: the planes hold 16-bit words (image formats must match the planes').
#ifndef fcWide
#define fcWide 0
#endif
#if fcWide
layout(binding = 1, r16) uniform writeonly image2D budgetLumaOut;      // texture 1
layout(binding = 2, rg16) uniform writeonly image2D budgetChromaOut;   // texture 2
#else
layout(binding = 1, r8) uniform writeonly image2D budgetLumaOut;
layout(binding = 2, rg8) uniform writeonly image2D budgetChromaOut;
#endif

// A normalised sample as the plane holds it: 10-bit codes in the high bits
// of 16-bit words.
float storedSample(float v) {
    v = clamp(v, 0.0, 1.0);
    if (color.tenBit != 0u) return round(v * 65535.0 / 64.0) * 64.0 / 65535.0;
    return v;
}

// One invocation per chroma sample: the four luma samples it covers and
// their mean chroma.
void qxBudgetFromRGBA() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (outsideGrid(id)) return;
    ivec2 size = textureSize(budgetRGBAIn, 0);
    ivec2 lumaSize = imageSize(budgetLumaOut);
    float kg = 1.0 - color.kr - color.kb;
    vec2 chroma = vec2(0.0);
    float n = 0.0;
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            ivec2 p = ivec2(id) * 2 + ivec2(dx, dy);
            if (p.x >= size.x || p.y >= size.y) continue;
            vec3 rgb = texelFetch(budgetRGBAIn, p, 0).rgb;
            float y = color.kr * rgb.r + kg * rgb.g + color.kb * rgb.b;
            chroma += vec2((rgb.b - y) / (2.0 * (1.0 - color.kb)), (rgb.r - y) / (2.0 * (1.0 - color.kr)));
            n += 1.0;
            if (p.x < lumaSize.x && p.y < lumaSize.y) {
                imageStore(budgetLumaOut, p, vec4(storedSample((y - color.yOffset) / color.yScale)));
            }
        }
    }
    if (n == 0.0 || any(greaterThanEqual(ivec2(id), imageSize(budgetChromaOut)))) return;
    chroma = (chroma / n - color.cOffset) / color.cScale;
    imageStore(budgetChromaOut, ivec2(id), vec4(storedSample(chroma.x), storedSample(chroma.y), 0.0, 0.0));
}
#endif

#ifdef QX_ENTRY_qxBudgetDownsampleLuma
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D probeSource;                // texture 0: the frame's luma
layout(binding = 1, r8) uniform writeonly image2D probeOut;       // texture 1
layout(std140, binding = 0) uniform ProbeFactor { uint factor; } probeFactor;   // bytes 0
layout(std140, binding = 1) uniform ProbeScale { float lumaScale; } probeScale;  // bytes 1

// The mean of the factor x factor source pixels a probe pixel covers (those
// inside the frame), on the 0..1 luma scale.
void qxBudgetDownsampleLuma() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (outsideGrid(id)) return;
    ivec2 size = textureSize(probeSource, 0);
    int f = int(max(probeFactor.factor, 1u));
    ivec2 first = ivec2(id) * f;
    ivec2 end = min(first + f, size);
    first = min(first, size - 1);
    end = max(end, first + 1);
    float sum = 0.0;
    for (int y = first.y; y < end.y; ++y) {
        for (int x = first.x; x < end.x; ++x) sum += texelFetch(probeSource, ivec2(x, y), 0).r;
    }
    float mean = sum / float((end.x - first.x) * (end.y - first.y));
    imageStore(probeOut, ivec2(id), vec4(clamp(mean * probeScale.lumaScale, 0.0, 1.0)));
}
#endif

#ifdef QX_ENTRY_qxBudgetBlockMatch
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D probeEarlier;  // texture 0
layout(binding = 1) uniform sampler2D probeLater;    // texture 1
// Eight floats per block, row by row: best residual, residual without
// motion, motion x, motion y (probe pixels, earlier to later), texture,
// level of the earlier block, level of the later block, unused.
layout(std430, binding = 0) writeonly buffer BlockResults { float r[]; } results;  // buffer 0
layout(std140, binding = 1) uniform BlockGrid { uvec2 blocks; } grid;              // bytes 1

const int kBlock = 4;
// Motion searched in every direction, probe pixels: 6 at factor 8 is 48
// pixels of a 1920-wide picture per frame, beyond which interpolation pays
// little anyway.
const int kSearch = 6;

float sampleAt(sampler2D t, ivec2 p) { return texelFetch(t, clamp(p, ivec2(0), textureSize(t, 0) - 1), 0).r; }

void qxBudgetBlockMatch() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (outsideGrid(id) || any(greaterThanEqual(id, grid.blocks))) return;
    ivec2 origin = ivec2(id) * kBlock;
    float earlier[16];
    float meanE = 0.0, meanL = 0.0;
    for (int i = 0; i < 16; ++i) {
        ivec2 p = origin + ivec2(i % kBlock, i / kBlock);
        earlier[i] = sampleAt(probeEarlier, p);
        meanE += earlier[i];
        meanL += sampleAt(probeLater, p);
    }
    meanE /= 16.0;
    meanL /= 16.0;
    float texture = 0.0;
    for (int i = 0; i < 16; ++i) texture += abs(earlier[i] - meanE);
    texture /= 16.0;

    float still = 0.0;
    float best = 1e9;
    float bestCost = 1e9;
    ivec2 bestD = ivec2(0);
    for (int dy = -kSearch; dy <= kSearch; ++dy) {
        for (int dx = -kSearch; dx <= kSearch; ++dx) {
            float sad = 0.0;
            for (int i = 0; i < 16; ++i) {
                ivec2 p = origin + ivec2(i % kBlock, i / kBlock) + ivec2(dx, dy);
                sad += abs(earlier[i] - sampleAt(probeLater, p));
            }
            sad /= 16.0;
            if (dx == 0 && dy == 0) still = sad;
            // Of equal matches the shorter motion wins (flat areas stay still).
            float cost = sad + 1e-4 * float(abs(dx) + abs(dy));
            if (cost < bestCost) {
                bestCost = cost;
                best = sad;
                bestD = ivec2(dx, dy);
            }
        }
    }
    uint base = (id.y * grid.blocks.x + id.x) * 8u;
    results.r[base + 0u] = best;
    results.r[base + 1u] = still;
    results.r[base + 2u] = float(bestD.x);
    results.r[base + 3u] = float(bestD.y);
    results.r[base + 4u] = texture;
    results.r[base + 5u] = meanE;
    results.r[base + 6u] = meanL;
    results.r[base + 7u] = 0.0;
}
#endif
