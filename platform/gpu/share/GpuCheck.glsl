// Full-screen passes the program uses to check the GPU at start-up; tests and
// benchmarks time and verify them. result = texel * scale + bias.
#pragma qx_vertex qx_fullscreen_v
#pragma qx_fragment qx_tint_f
#pragma qx_kernel qx_tint_k

// Function constant: swap red and blue of the sampled texel.
#ifndef QX_SWAP_RB
#define QX_SWAP_RB 0
#endif

layout(binding = 0) uniform sampler2D source;

vec4 qxTint(vec4 c, vec4 scale, vec4 bias) {
#if QX_SWAP_RB
    c = c.bgra;
#endif
    return c * scale + bias;
}

#ifdef QX_STAGE_VERTEX
layout(location = 0) out vec2 uv;
// One triangle covering the target; clip y = +1 is the top row, uv (0, 0) the top-left texel.
void qx_fullscreen_v() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? -3.0 : 1.0);
    uv = vec2(p.x + 1.0, 1.0 - p.y) * 0.5;
    gl_Position = vec4(p, 0.0, 1.0);
}
#endif

#ifdef QX_STAGE_FRAGMENT
layout(std140, binding = 8) uniform TintBytes { vec4 scale; vec4 bias; } tint;  // fragment bytes 0
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void qx_tint_f() {
    color = qxTint(texture(source, uv), tint.scale, tint.bias);
}
#endif

#ifdef QX_STAGE_KERNEL
layout(local_size_x = 16, local_size_y = 16) in;
layout(std140, binding = 0) uniform TintBytes { vec4 scale; vec4 bias; } tint;  // bytes 0
layout(binding = 1, rgba16f) uniform writeonly image2D target;                    // texture 1
uniform uvec3 qx_GridSize;
void qx_tint_k() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(id, qx_GridSize.xy))) return;
    imageStore(target, ivec2(id), qxTint(texelFetch(source, ivec2(id), 0), tint.scale, tint.bias));
}
#endif
