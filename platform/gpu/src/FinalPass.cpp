/*
 * Covers the bound framebuffer with one texture, using a single triangle and a small program. The
 * constructor builds the program and the sampler that draw uses later, so all of it, the
 * destructor included, needs the GL context current. If the program or the texture is missing,
 * draw clears to opaque black instead.
 */
#include "FinalPass.hpp"

#include "ProgramBuilder.hpp"
#include "platform/Log.hpp"

#include <string>

namespace platform::gpu::detail {
namespace {

// gl_FragCoord counts framebuffer rows from the first row in memory (the
// device's clip control puts the origin there), like texture rows.
constexpr const char* kFragmentSource = R"(#version 450 core
layout(binding = 0) uniform sampler2D picture;
layout(location = 0) uniform ivec2 targetSize;
layout(location = 1) uniform int bottomUp;
layout(location = 0) out vec4 color;

vec4 pictureAt(ivec2 pixel) {
    if (textureSize(picture, 0) == targetSize) return texelFetch(picture, pixel, 0);
    return texture(picture, (vec2(pixel) + 0.5) / vec2(targetSize));
}

void main() {
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    if (bottomUp != 0) pixel.y = targetSize.y - 1 - pixel.y;
    color = pictureAt(pixel);
}
)";

}  // namespace

// A failed build is logged and leaves the program at 0, which draw checks. The vertex array is
// borrowed, so the destructor leaves it alone.
FinalPass::FinalPass(GLuint emptyVertexArray) : emptyVertexArray_(emptyVertexArray) {
    std::string log;
    program_ = buildSourceProgram(kFullTargetTriangleVertexSource, kFragmentSource, &log);
    if (!program_) platform::log::printf("[GPU] final pass does not build: %s", log.c_str());
    glCreateSamplers(1, &sampler_);
    // The sampler matters when the sizes differ, as texelFetch ignores filtering and wrapping.
    // Clamping keeps the opposite edge from bleeding in.
    glSamplerParameteri(sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

FinalPass::~FinalPass() {
    if (program_) glDeleteProgram(program_);
    if (sampler_) glDeleteSamplers(1, &sampler_);
}

void FinalPass::draw(GLuint texture, int targetWidth, int targetHeight, bool bottomUpTarget) {
    glViewport(0, 0, targetWidth, targetHeight);
    // Scissor and colour mask limit clears as well as draws, so they are reset before the early
    // return below.
    glDisable(GL_SCISSOR_TEST);
    glDisablei(GL_BLEND, 0);
    glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (!program_ || !texture) {
        const GLfloat black[] = {0, 0, 0, 1};
        glClearBufferfv(GL_COLOR, 0, black);
        return;
    }
    glUseProgram(program_);
    glProgramUniform2i(program_, 0, targetWidth, targetHeight);
    // When set, the shader flips rows: at height 100, row 0 reads row 99.
    glProgramUniform1i(program_, 1, bottomUpTarget ? 1 : 0);
    glBindTextureUnit(0, texture);
    glBindSampler(0, sampler_);
    // The core profile refuses to draw without a vertex array, even though no attributes are read.
    glBindVertexArray(emptyVertexArray_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

}  // namespace platform::gpu::detail
