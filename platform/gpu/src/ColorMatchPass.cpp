/*
 * Draws a picture through the colour tables of one space and display into a framebuffer. prepare()
 * comes first: it fetches the table, uploads it when the pair has changed and sets active_ only
 * when there is something to draw; draw() then runs the per-channel program if that is ready, else
 * the 3D table program. A false from either means nothing was drawn. Methods that touch GL need
 * the context current, and release() frees what they made.
 */
#include "ColorMatchPass.hpp"

#include "ProgramBuilder.hpp"
#include "TaggedColorSpace.hpp"
#include "platform/Log.hpp"

#include <vector>

namespace platform::gpu::detail {

namespace {

// One fetch of the picture and one filtered fetch of the 3D table; the
// display's curve is the sRGB formula, or three fetches of its 1D table.
constexpr const char* kFragmentSource = R"(#version 450 core
layout(binding = 0) uniform sampler2D picture;
layout(binding = 1) uniform sampler3D table;
layout(binding = 2) uniform sampler1D curve;
layout(location = 0) uniform vec4 lookup;   // input scale, 3D table size, 1D table size, linear top of the 1D table
layout(location = 1) uniform float ceiling; // largest value shown
layout(location = 2) uniform int flipRows;  // row count when drawing upside down, else 0
layout(location = 3) uniform int encoding;  // 0 the table is display-encoded, 1 sRGB curve, 2 the 1D table
layout(location = 4) uniform vec2 toSource; // picture texels per target pixel (1 at the picture's own size)
layout(location = 0) out vec4 color;
void main() {
    ivec2 p = ivec2(floor(gl_FragCoord.xy * toSource));
    if (flipRows > 0) p.y = flipRows - 1 - p.y;
    vec4 c = texelFetch(picture, p, 0);
    vec3 u = clamp(c.rgb * lookup.x, 0.0, 1.0);
    float n = lookup.y;
    vec3 m = clamp(texture(table, u * ((n - 1.0) / n) + 0.5 / n).rgb, 0.0, ceiling);
    if (encoding == 1) {
        m = mix(12.92 * m, 1.055 * pow(m, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), m));
    } else if (encoding == 2) {
        float k = lookup.z;
        vec3 t = sqrt(m / lookup.w) * ((k - 1.0) / k) + 0.5 / k;
        m = vec3(texture(curve, t.r).r, texture(curve, t.g).g, texture(curve, t.b).b);
    }
    color = vec4(m, c.a);
}
)";

// A table with one curve per channel: three texel reads per pixel, no 3D
// table, no filtering and no encoding (ColorMatchLut::direct); the cheapest
// form for a software rasteriser.
constexpr const char* kDirectFragmentSource = R"(#version 450 core
layout(binding = 0) uniform sampler2D picture;
layout(binding = 3) uniform sampler1D direct;
layout(location = 0) uniform vec4 lookup;   // input scale, unused, texels of the table, unused
layout(location = 2) uniform int flipRows;  // row count when drawing upside down, else 0
layout(location = 4) uniform vec2 toSource; // picture texels per target pixel (1 at the picture's own size)
layout(location = 0) out vec4 color;
void main() {
    ivec2 p = ivec2(floor(gl_FragCoord.xy * toSource));
    if (flipRows > 0) p.y = flipRows - 1 - p.y;
    vec4 c = texelFetch(picture, p, 0);
    ivec3 i = ivec3(clamp(c.rgb * lookup.x, 0.0, 1.0) * (lookup.z - 1.0) + 0.5);
    color = vec4(texelFetch(direct, i.r, 0).r, texelFetch(direct, i.g, 0).g, texelFetch(direct, i.b, 0).b, c.a);
}
)";

}  // namespace

// Deletes no GL object; release() has to run first, while the context is current.
ColorMatchPass::~ColorMatchPass() = default;

bool ColorMatchPass::ensureProgram() {
    // A failed build is remembered, so it is tried and logged once, not on every picture;
    // release() does not clear that memory.
    if (program_) return true;
    if (programFailed_) return false;
    std::string log;
    program_ = buildSourceProgram(kFullTargetTriangleVertexSource, kFragmentSource, &log);
    if (!program_) {
        programFailed_ = true;
        platform::log::printf("[ColorMatch] the colour-matching pass does not build; colours are shown unmatched: %s",
                              log.c_str());
    }
    return program_ != 0;
}

bool ColorMatchPass::ensureDirectProgram() {
    if (directProgram_) return true;
    if (directProgramFailed_) return false;
    std::string log;
    directProgram_ = buildSourceProgram(kFullTargetTriangleVertexSource, kDirectFragmentSource, &log);
    if (!directProgram_) {
        directProgramFailed_ = true;
        platform::log::printf("[ColorMatch] the per-channel matching pass does not build; the 3D table is used: %s",
                              log.c_str());
    }
    return directProgram_ != 0;
}

bool ColorMatchPass::uploadDirect(const ColorMatchLut& lut) {
    if (!directTexture_) {
        glCreateTextures(GL_TEXTURE_1D, 1, &directTexture_);
        if (!directTexture_) return false;
        // Full floats: half floats would step by an eighth of an 8-bit step near white.
        glTextureStorage1D(directTexture_, 1, GL_RGBA32F, ColorMatchLut::kDirectSize);
    }
    // Each table of this kind has the same kDirectSize texels, so the storage is reused;
    // lut.direct must be filled, as that many are read from it.
    glTextureSubImage1D(directTexture_, 0, 0, ColorMatchLut::kDirectSize, GL_RGBA, GL_FLOAT, lut.direct.data());
    return true;
}

bool ColorMatchPass::upload(const ColorMatchLut& lut) {
    // Immutable storage cannot change size: a table of the other size needs
    // a texture of its own.
    if (lutTexture_ && lutSize_ != lut.size) {
        glDeleteTextures(1, &lutTexture_);
        lutTexture_ = 0;
    }
    if (!lutTexture_) {
        glCreateTextures(GL_TEXTURE_3D, 1, &lutTexture_);
        if (!lutTexture_) return false;
        glTextureParameteri(lutTexture_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTextureParameteri(lutTexture_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTextureParameteri(lutTexture_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTextureParameteri(lutTexture_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTextureParameteri(lutTexture_, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
        glTextureStorage3D(lutTexture_, 1, GL_RGBA16F, lut.size, lut.size, lut.size);
        lutSize_ = lut.size;
    }
    glTextureSubImage3D(lutTexture_, 0, 0, 0, 0, lut.size, lut.size, lut.size, GL_RGBA, GL_FLOAT, lut.rgba.data());
    // Only a CurveTable table has a curve. For other encodings a texture left from an earlier
    // table may stay, as the shader does not read it then.
    if (!lut.curve.empty()) {
        if (!curveTexture_) {
            glCreateTextures(GL_TEXTURE_1D, 1, &curveTexture_);
            if (!curveTexture_) return false;
            glTextureParameteri(curveTexture_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTextureParameteri(curveTexture_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTextureParameteri(curveTexture_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTextureStorage1D(curveTexture_, 1, GL_RGBA16F, ColorMatchLut::kCurveSize);
        }
        glTextureSubImage1D(curveTexture_, 0, 0, ColorMatchLut::kCurveSize, GL_RGBA, GL_FLOAT, lut.curve.data());
    }
    return true;
}

bool ColorMatchPass::prepare(const Setup& setup) {
    // Cleared before the checks, so after a false return draw() refuses instead of using the
    // tables of an earlier picture.
    active_.reset();
    displayName_.clear();
    if (!setup.display) return false;
    const auto space = parseTaggedColorSpace(setup.colorSpace);
    if (!space) return false;
    if (space->isSRGB() && setup.display->isSRGB()) return false;

    // Only the potential headroom sizes a table; the current one only moves
    // the ceiling.
    const double potential = space->extended ? setup.potentialHeadroom : 1.0;
    const std::string key =
        setup.colorSpace + '\n' + setup.display->identity() + platform::log::format("\n%.2f", potential);
    // With the pair unchanged the tables on the GPU are still right, and the cache, its lock and
    // the uploads are all skipped.
    if (key != tableKey_) {
        // Only the latest failed pair is remembered; it keeps prepare() from asking lcms2 and
        // writing to the log again for each picture.
        if (key == failedKey_) return false;
        std::string error;
        auto lut = colorMatchLut(*space, *setup.display, potential, &error);
        if (!lut) {
            failedKey_ = key;
            platform::log::printf("[ColorMatch] %s; colours are shown unmatched", error.c_str());
            return false;
        }
        platform::log::debug("[ColorMatch] %s on %s: %d^3 table%s", setup.colorSpace.c_str(),
                             setup.display->name().c_str(), lut->size,
                             lut->identity ? ", identity (not drawn)" : !lut->direct.empty() ? ", one curve per channel" : "");
        if (!lut->identity && !upload(*lut)) return false;
        // Follows the 3D upload, which is done even for a one-curve table so that there is
        // something to fall back on. The tests run left to right: an identity compiles and uploads
        // nothing here.
        directReady_ = !lut->identity && !lut->direct.empty() && ensureDirectProgram() && uploadDirect(*lut);
        tableKey_ = key;
        table_ = std::move(lut);
    }
    // The general program is built only when the direct one cannot serve. An identity stays in
    // table_, so the next call with its key ends here without a lookup.
    if (table_->identity || (!directReady_ && !ensureProgram())) return false;
    ceiling_ = table_->ceilingFor(setup.headroom);
    active_ = table_;
    displayName_ = setup.display->name();
    return true;
}

bool ColorMatchPass::draw(GLuint sourceTexture, int sourceWidth, int sourceHeight, GLuint framebuffer, int width,
                          int height, bool flipRows) {
    if (!active_ || width <= 0 || height <= 0 || sourceWidth <= 0 || sourceHeight <= 0) return false;
    // Sets the state the draw depends on, because earlier GL work may have left it otherwise: a
    // scissor left on would cut the picture and blending would mix it with old contents. After the
    // draw the program, vertex array and framebuffer bindings go back to 0, but the viewport and
    // these switches stay as set here.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, width, height);
    glDisable(GL_SCISSOR_TEST);
    glDisablei(GL_BLEND, 0);
    glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // No ceiling or encoding is passed on this path: both are already in the samples, which exist
    // only for standard spaces, whose ceiling is 1 at any headroom.
    if (directReady_ && active_ == table_) {
        glUseProgram(directProgram_);
        glUniform4f(0, active_->inputScale, 0.0f, static_cast<float>(ColorMatchLut::kDirectSize), 0.0f);
        // With 1080 source rows the shader turns row 0 into row 1079; 0 means no flip.
        glUniform1i(2, flipRows ? sourceHeight : 0);
        // Scales target pixels to source texels: a 1920-wide picture on 960 pixels gives 2, so the
        // pixel centre 0.5 reads texel 1 and 959.5 reads 1919, the last.
        glUniform2f(4, static_cast<float>(sourceWidth) / static_cast<float>(width),
                    static_cast<float>(sourceHeight) / static_cast<float>(height));
        glBindSampler(0, 0);
        glBindSampler(3, 0);
        glBindTextureUnit(0, sourceTexture);
        glBindTextureUnit(3, directTexture_);
        // A core profile needs a vertex array bound to draw, even when, as here, no vertex
        // attributes are set up.
        if (!emptyVao_) glCreateVertexArrays(1, &emptyVao_);
        glBindVertexArray(emptyVao_);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindVertexArray(0);
        glBindTextureUnit(0, 0);
        glBindTextureUnit(3, 0);
        glUseProgram(0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return true;
    }
    if (!ensureProgram()) return false;
    glUseProgram(program_);
    // The shader uses the sizes to aim at texel centres: for 33 grid points an input of 1 maps to
    // 32/33 + 0.5/33 = 32.5/33, the middle of the last texel.
    glUniform4f(0, active_->inputScale, static_cast<float>(active_->size), static_cast<float>(ColorMatchLut::kCurveSize),
                active_->curveTop);
    glUniform1f(1, ceiling_);
    glUniform1i(2, flipRows ? sourceHeight : 0);
    // The order of ColorMatchLut::Encoding has to match the numbers the shader tests, 1 for the
    // sRGB curve and 2 for the 1D table.
    glUniform1i(3, static_cast<int>(active_->encoding));
    glUniform2f(4, static_cast<float>(sourceWidth) / static_cast<float>(width),
                static_cast<float>(sourceHeight) / static_cast<float>(height));
    // A sampler object left on a unit would override the texture's own filter and wrap settings,
    // and the tables rely on linear filtering.
    for (GLuint unit = 0; unit < 3; ++unit) glBindSampler(unit, 0);
    glBindTextureUnit(0, sourceTexture);
    glBindTextureUnit(1, lutTexture_);
    glBindTextureUnit(2, curveTexture_);
    if (!emptyVao_) glCreateVertexArrays(1, &emptyVao_);
    glBindVertexArray(emptyVao_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
    for (GLuint unit = 0; unit < 3; ++unit) glBindTextureUnit(unit, 0);
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

// Returns a texture the pass keeps and draws over in the next call, so the caller must neither
// delete it nor expect its contents to last. 0 means nothing was drawn. Half float keeps light
// above 1, which the 8-bit format would clamp.
GLuint ColorMatchPass::drawToTexture(GLuint sourceTexture, int width, int height, bool halfFloat) {
    if (!target_ || targetWidth_ != width || targetHeight_ != height || targetHalf_ != halfFloat) {
        if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
        if (target_) glDeleteTextures(1, &target_);
        glCreateTextures(GL_TEXTURE_2D, 1, &target_);
        glTextureStorage2D(target_, 1, halfFloat ? GL_RGBA16F : GL_RGBA8, width, height);
        glCreateFramebuffers(1, &framebuffer_);
        glNamedFramebufferTexture(framebuffer_, GL_COLOR_ATTACHMENT0, target_, 0);
        if (glCheckNamedFramebufferStatus(framebuffer_, GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            glDeleteFramebuffers(1, &framebuffer_);
            glDeleteTextures(1, &target_);
            // Zeroed names make the next call start afresh instead of drawing into deleted
            // objects.
            framebuffer_ = target_ = 0;
            return 0;
        }
        targetWidth_ = width;
        targetHeight_ = height;
        targetHalf_ = halfFloat;
    }
    return draw(sourceTexture, width, height, framebuffer_, width, height, false) ? target_ : 0;
}

void ColorMatchPass::release() {
    if (program_) glDeleteProgram(program_);
    if (directProgram_) glDeleteProgram(directProgram_);
    if (directTexture_) glDeleteTextures(1, &directTexture_);
    directProgram_ = directTexture_ = 0;
    directReady_ = false;
    if (lutTexture_) glDeleteTextures(1, &lutTexture_);
    if (curveTexture_) glDeleteTextures(1, &curveTexture_);
    if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
    if (target_) glDeleteTextures(1, &target_);
    if (emptyVao_) glDeleteVertexArrays(1, &emptyVao_);
    program_ = lutTexture_ = curveTexture_ = framebuffer_ = target_ = emptyVao_ = 0;
    lutSize_ = 0;
    // Without this the next prepare() would take the pair for uploaded and draw from textures that
    // are gone.
    tableKey_.clear();
    table_.reset();
    active_.reset();
}

}  // namespace platform::gpu::detail
