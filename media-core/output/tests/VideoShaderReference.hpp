// Scalar reference of the video program (share/default.glsl), used only by
// the tests: the same maths per pixel in plain C++ floats.
#pragma once

#include "output/VideoUniforms.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace qxref {

struct Rgb {
    float r = 0, g = 0, b = 0;
};

// The function constants of a specialised pipeline, or nothing for a generic
// one (which reads the uniforms). Indices as in qx::kVideoFunctionConstantNames.
using Constants = std::optional<std::array<int, 11>>;

// A picture as the Dolby Vision functions read its texels: the normalised
// texture values of its planes (two-plane: Cb and Cr are red and green of
// the chroma plane; three-plane 10-bit: codes in the low bits of 16).
struct Picture {
    int width = 0, height = 0;              // luma plane
    int chromaWidth = 0, chromaHeight = 0;  // chroma plane(s)
    int bits = 8;
    bool threePlane = false;
    std::function<float(int x, int y)> luma;
    std::function<float(int cx, int cy, int component)> chroma;  // component 0 Cb, 1 Cr
};

// What the fragment stage samples at one pixel: the normalised texture values
// of Y, Cb and Cr (for two-plane pictures Cb and Cr are red and green of the
// chroma plane), and the subtitle overlay texel (premultiplied) when one is
// bound there; for Dolby Vision the picture position (u, v) and the
// enhancement layer bound, if any.
struct Samples {
    float y = 0, cb = 0, cr = 0;
    std::optional<std::array<float, 4>> subtitle;
    float u = 0.5f, v = 0.5f;
    const Picture* enhancement = nullptr;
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
float pqInverseEotf(float l);

// The Dolby Vision functions: reconstruction of the signal s (Y, Cb, Cr as
// fractions of the code range) at picture position (u, v) to linear BT.2020
// light; the active area, the public tone curve (nits in, fraction of the
// output peak out) and the display trim.
Rgb doviReconstruct(const qx::DoviUniforms& dovi, Rgb s, float u, float v, const Picture* enhancement);
bool doviInActiveArea(const qx::DoviUniforms& dovi, float u, float v);
Rgb doviPublicToneMap(const qx::DoviUniforms& dovi, Rgb nits);
Rgb doviDisplayTrim(const qx::DoviUniforms& dovi, Rgb rgb, Rgb lumaWeights);

// The compute kernels per output pixel: the PQ-encoded RGBA of native pixel
// (x, y), and the 16-bit RGBA words of output pixel (x, y) of a picture
// shrunk to outWidth x outHeight.
std::array<float, 4> doviFrameToRGBA(const qx::DoviUniforms& dovi, const Picture& base, const Picture* enhancement,
                                     int x, int y);
std::array<std::uint16_t, 4> doviThumbConvert(const qx::DoviUniforms& dovi, const Picture& base,
                                              const Picture* enhancement, int outWidth, int outHeight, int x, int y);

}  // namespace qxref
