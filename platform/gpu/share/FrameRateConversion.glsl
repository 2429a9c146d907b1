// Motion-compensated frame-rate conversion: the picture at a phase t between
// two half-float RGBA frames A and B (see platform/FrameProcessor.hpp).
//
// Coordinates are pixel indices (pixel i sits at i). A vector d is the
// motion from A to B in pixels of its pyramid level; anchored at time t it
// pairs A at p - t d with B at p + (1 - t) d. Fields hold one vec4 per 8 x 8
// block of their level, row by row: the vector, the block's mean absolute
// luma difference along it, and 0.
#pragma qx_kernel frcLuma
#pragma qx_kernel frcHalve
#pragma qx_kernel frcSearch
#pragma qx_kernel frcSmooth
#pragma qx_kernel frcBlend

uniform uvec3 qx_GridSize;

bool outsideGrid(uvec2 id) { return any(greaterThanEqual(id, qx_GridSize.xy)); }

const int kBlock = 8;

float lumaOf(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

#if defined(QX_ENTRY_frcSearch) || defined(QX_ENTRY_frcBlend)
// Bilinear sample at a pixel position, edges clamped.
float lumaAt(sampler2D t, vec2 pos) {
    ivec2 size = textureSize(t, 0);
    vec2 p0 = floor(pos);
    vec2 f = pos - p0;
    ivec2 i0 = clamp(ivec2(p0), ivec2(0), size - 1);
    ivec2 i1 = clamp(ivec2(p0) + 1, ivec2(0), size - 1);
    float a = texelFetch(t, ivec2(i0.x, i0.y), 0).r, b = texelFetch(t, ivec2(i1.x, i0.y), 0).r;
    float c = texelFetch(t, ivec2(i0.x, i1.y), 0).r, d = texelFetch(t, ivec2(i1.x, i1.y), 0).r;
    return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}
#endif

#ifdef QX_ENTRY_frcLuma
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D frcSource;           // texture 0: RGBA
layout(binding = 1, r16f) uniform writeonly image2D frcLumaOut;  // texture 1

void frcLuma() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (outsideGrid(id)) return;
    imageStore(frcLumaOut, ivec2(id), vec4(lumaOf(texelFetch(frcSource, ivec2(id), 0).rgb)));
}
#endif

#ifdef QX_ENTRY_frcHalve
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D frcFiner;               // texture 0
layout(binding = 1, r16f) uniform writeonly image2D frcCoarser;  // texture 1

void frcHalve() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (outsideGrid(id)) return;
    ivec2 size = textureSize(frcFiner, 0);
    float sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        ivec2 p = min(ivec2(id) * 2 + ivec2(k & 1, k >> 1), size - 1);
        sum += texelFetch(frcFiner, p, 0).r;
    }
    imageStore(frcCoarser, ivec2(id), vec4(sum * 0.25));
}
#endif

#ifdef QX_ENTRY_frcSearch
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D frcLumaA;  // texture 0: this level of A
layout(binding = 1) uniform sampler2D frcLumaB;  // texture 1: this level of B
layout(std430, binding = 2) writeonly buffer FieldOut { vec4 v[]; } fieldOut;    // buffer 2
layout(std430, binding = 3) readonly buffer FieldCoarse { vec4 v[]; } coarse;    // buffer 3
layout(std140, binding = 0) uniform SearchParams {
    ivec2 blocks;
    ivec2 coarseBlocks;
    float phase;
    int radius;   // full search over [-radius, radius]^2 when there is no coarser field
    int refine;   // 1: candidates from the coarser field
    int step;     // sample spacing inside a block (2 on the wide search)
} params;

float blockCost(ivec2 origin, vec2 d) {
    vec2 offA = -params.phase * d, offB = (1.0 - params.phase) * d;
    float sum = 0.0;
    int n = 0;
    for (int y = 0; y < kBlock; y += params.step) {
        for (int x = 0; x < kBlock; x += params.step) {
            vec2 q = vec2(origin + ivec2(x, y));
            sum += abs(lumaAt(frcLumaA, q + offA) - lumaAt(frcLumaB, q + offB));
            ++n;
        }
    }
    return sum / float(n);
}

// Of near-equal matches the shorter vector wins, so flat areas stay still.
float penalty(vec2 d) { return 2e-4 * (abs(d.x) + abs(d.y)); }

void frcSearch() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (outsideGrid(id) || any(greaterThanEqual(ivec2(id), params.blocks))) return;
    ivec2 origin = ivec2(id) * kBlock;
    vec2 best = vec2(0.0);
    float bestSad = blockCost(origin, best);
    float bestCost = bestSad;
    if (params.refine == 0) {
        for (int dy = -params.radius; dy <= params.radius; ++dy) {
            for (int dx = -params.radius; dx <= params.radius; ++dx) {
                vec2 d = vec2(dx, dy);
                float sad = blockCost(origin, d);
                float cost = sad + penalty(d);
                if (cost < bestCost) {
                    bestCost = cost;
                    bestSad = sad;
                    best = d;
                }
            }
        }
    } else {
        // The parent block's vector and its neighbours', at this level's scale.
        ivec2 parent = ivec2(id) / 2;
        for (int k = 0; k < 9; ++k) {
            ivec2 c = clamp(parent + ivec2(k % 3 - 1, k / 3 - 1), ivec2(0), params.coarseBlocks - 1);
            vec2 d = coarse.v[c.y * params.coarseBlocks.x + c.x].xy * 2.0;
            float sad = blockCost(origin, d);
            float cost = sad + penalty(d);
            if (cost < bestCost) {
                bestCost = cost;
                bestSad = sad;
                best = d;
            }
        }
        // Then one pixel around the best, twice.
        for (int round = 0; round < 2; ++round) {
            vec2 centre = best;
            for (int k = 0; k < 9; ++k) {
                if (k == 4) continue;
                vec2 d = centre + vec2(k % 3 - 1, k / 3 - 1);
                float sad = blockCost(origin, d);
                float cost = sad + penalty(d);
                if (cost < bestCost) {
                    bestCost = cost;
                    bestSad = sad;
                    best = d;
                }
            }
        }
    }
    fieldOut.v[int(id.y) * params.blocks.x + int(id.x)] = vec4(best, bestSad, 0.0);
}
#endif

#ifdef QX_ENTRY_frcSmooth
layout(local_size_x = 8, local_size_y = 8) in;
layout(std430, binding = 0) readonly buffer FieldIn { vec4 v[]; } fieldIn;     // buffer 0
layout(std430, binding = 1) writeonly buffer FieldOut { vec4 v[]; } fieldOut;  // buffer 1
layout(std140, binding = 2) uniform SmoothParams { ivec2 blocks; } params;     // bytes 2

// The vector median of the 3 x 3 neighbourhood: the neighbour's vector with
// the least summed distance to all the others (a vector that exists, so an
// object's edge stays sharp while a lone outlier goes).
void frcSmooth() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (outsideGrid(id) || any(greaterThanEqual(ivec2(id), params.blocks))) return;
    vec4 n[9];
    for (int k = 0; k < 9; ++k) {
        ivec2 c = clamp(ivec2(id) + ivec2(k % 3 - 1, k / 3 - 1), ivec2(0), params.blocks - 1);
        n[k] = fieldIn.v[c.y * params.blocks.x + c.x];
    }
    int best = 4;
    float bestSum = 1e30;
    for (int j = 0; j < 9; ++j) {
        float sum = 0.0;
        for (int k = 0; k < 9; ++k) sum += abs(n[j].x - n[k].x) + abs(n[j].y - n[k].y);
        if (sum < bestSum - 1e-6 || (j == 4 && sum <= bestSum + 1e-6)) {
            bestSum = sum;
            best = j;
        }
    }
    fieldOut.v[int(id.y) * params.blocks.x + int(id.x)] = vec4(n[best].xy, n[4].z, 0.0);
}
#endif

#ifdef QX_ENTRY_frcBlend
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D frcA;      // texture 0: RGBA of A
layout(binding = 1) uniform sampler2D frcB;      // texture 1: RGBA of B
layout(binding = 2) uniform sampler2D frcLumaA;  // texture 2: full-size luma of A
layout(binding = 3) uniform sampler2D frcLumaB;  // texture 3: full-size luma of B
layout(binding = 4, rgba16f) uniform writeonly image2D frcOut;  // texture 4
layout(std430, binding = 5) readonly buffer FieldMid { vec4 v[]; } mid;        // buffer 5: anchored at t
layout(std430, binding = 6) readonly buffer FieldFromA { vec4 v[]; } fromA;    // buffer 6: anchored at A
layout(std430, binding = 7) readonly buffer FieldFromB { vec4 v[]; } fromB;    // buffer 7: anchored at B
layout(std140, binding = 0) uniform BlendParams {
    ivec2 blocks;
    float phase;
    float matchError;  // a local luma difference up to this is a match
} params;

vec4 rgbaAt(sampler2D t, vec2 pos) {
    ivec2 size = textureSize(t, 0);
    vec2 p0 = floor(pos);
    vec2 f = pos - p0;
    ivec2 i0 = clamp(ivec2(p0), ivec2(0), size - 1);
    ivec2 i1 = clamp(ivec2(p0) + 1, ivec2(0), size - 1);
    vec4 a = texelFetch(t, ivec2(i0.x, i0.y), 0), b = texelFetch(t, ivec2(i1.x, i0.y), 0);
    vec4 c = texelFetch(t, ivec2(i0.x, i1.y), 0), d = texelFetch(t, ivec2(i1.x, i1.y), 0);
    return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

vec4 fieldAt(int which, ivec2 b) {
    b = clamp(b, ivec2(0), params.blocks - 1);
    int i = b.y * params.blocks.x + b.x;
    if (which == 0) return mid.v[i];
    if (which == 1) return fromA.v[i];
    return fromB.v[i];
}

// The block vectors interpolated between block centres.
vec2 vectorAt(vec2 pos) {
    vec2 fb = (pos - vec2(0.5 * float(kBlock) - 0.5)) / float(kBlock);
    vec2 b0 = floor(fb);
    vec2 f = fb - b0;
    ivec2 i = ivec2(b0);
    vec2 a = fieldAt(0, i).xy, b = fieldAt(0, i + ivec2(1, 0)).xy;
    vec2 c = fieldAt(0, i + ivec2(0, 1)).xy, d = fieldAt(0, i + ivec2(1, 1)).xy;
    return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

// How far one side's own field disagrees that its content at pos moves
// along v: 0 agrees, 1 disagrees, 0.5 unknown (its content has no match in
// the other frame: it is being covered, so that side may still be right).
float sideError(int which, vec2 pos, vec2 v) {
    vec4 own = fieldAt(which, ivec2(floor(pos / float(kBlock))));
    if (own.z > 3.0 * params.matchError) return 0.5;
    return clamp(length(own.xy - v) * 0.5, 0.0, 1.0);
}

void frcBlend() {
    uvec2 id = gl_GlobalInvocationID.xy;
    ivec2 size = textureSize(frcA, 0);
    if (outsideGrid(id) || any(greaterThanEqual(ivec2(id), size))) return;
    float t = params.phase;
    vec2 pos = vec2(id);
    vec2 v = vectorAt(pos);
    vec2 pa = pos - t * v, pb = pos + (1.0 - t) * v;
    vec4 a = rgbaAt(frcA, pa), b = rgbaAt(frcB, pb);
    vec4 both = mix(a, b, t);

    float e = 0.0;
    for (int k = 0; k < 9; ++k) {
        vec2 o = vec2(k % 3 - 1, k / 3 - 1);
        e += abs(lumaAt(frcLumaA, pa + o) - lumaAt(frcLumaB, pb + o));
    }
    e /= 9.0;
    vec4 result = both;
    if (e > params.matchError) {
        float sa = sideError(1, pa, v), sb = sideError(2, pb, v);
        vec4 judged;
        if (sa >= 0.5 && sb >= 0.5) {
            judged = mix(texelFetch(frcA, ivec2(id), 0), texelFetch(frcB, ivec2(id), 0), t);
        } else {
            float wa = (1.0 - t) / (0.05 + sa), wb = t / (0.05 + sb);
            judged = (a * wa + b * wb) / (wa + wb);
        }
        result = mix(both, judged, smoothstep(params.matchError, 3.0 * params.matchError, e));
    }
    imageStore(frcOut, ivec2(id), vec4(result.rgb, 1.0));
}
#endif
