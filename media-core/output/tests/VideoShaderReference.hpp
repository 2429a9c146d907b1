// Scalar reference of the video program (share/default.glsl), used only by
// the tests: the same maths per pixel in plain C++ floats.
#pragma once

#include "output/VideoUniforms.hpp"

#include <array>
#include <optional>

namespace qxref {

struct Rgb {
    float r = 0, g = 0, b = 0;
};

// The function constants of a specialised pipeline, or nothing for a generic
// one (which reads the uniforms). Indices as in qx::kVideoFunctionConstantNames.
using Constants = std::optional<std::array<int, 11>>;

// What the fragment stage samples at one pixel: the normalised texture values
// of Y, Cb and Cr (for two-plane pictures Cb and Cr are red and green of the
// chroma plane), and the subtitle overlay texel (premultiplied) when one is
// bound there.
struct Samples {
    float y = 0, cb = 0, cr = 0;
    std::optional<std::array<float, 4>> subtitle;
};

// The colour the fragment writes for a pixel inside the picture; fragX and
// fragY are the target pixel centre (for the subtitle rectangle).
Rgb videoFragment(const qx::Uniforms& u, const qx::DoviUniforms& dovi, const Constants& fc, bool doviPipeline,
                  const Samples& s);

// The texture coordinate the vertex stage interpolates at a target point
// (x, y in pixels from the top-left, viewport from the uniforms).
std::array<float, 2> videoTexCoord(const qx::Uniforms& u, float x, float y);

// Transfer functions, exposed for direct checks.
float pqEotf(float e);
float hlgInverseOetf(float e);
float srgbOetf(float l);
float toneMap(float lin, float contentPeak, float target);
float xdrGain2(float yEnc, float headroom, bool tenBit);

}  // namespace qxref
