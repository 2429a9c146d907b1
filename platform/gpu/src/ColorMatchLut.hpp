// The tables that match one tagged colour space to one display, built once
// per pair with lcms2 (relative colorimetric intent) and kept for the life of
// the process.
//
// A pixel's encoded value e (per channel) gives the coordinate
// u = clamp(e * inputScale, 0, 1) of a 3D table, interpolated trilinearly.
// The table holds the display's linear light (unclipped: below 0 and above 1
// where the display's gamut ends), because a 3D table interpolates linear
// light well but not the steep toe of an encoding curve: colours next to the
// edge of the display's gamut would come out several 8-bit steps off. The
// linear value is clipped to [0, ceiling] and then encoded with the display's
// own curve: the sRGB curve in the shader for the sRGB display (one lookup
// per pixel in all), or a 1D table of the display profile's inverse tone
// curves (three more lookups) for a matrix-shaper ICC profile. A profile of
// any other kind (lookup-table based) gets a table of display-encoded values
// instead, shown as interpolated, without extended range.
//
// A space that shares the display's primaries and white (BT.709 video on an
// sRGB display, the common case) changes each channel on its own: the whole
// pass is then one curve per channel, kept in `direct` and looked up three
// times per pixel in place of the 3D table and the encoding.
//
// Extended spaces (half-float layers) cover e in [0, E], E encoding the
// screen's potential headroom in the space's own curve; lcms2 evaluates the
// parametric curves past 1.0, so values above 1.0 stay above 1.0.
//
// Thread-safety: tables are immutable; colorMatchLut may be called from any
// thread (the cache has its own lock).
#pragma once

#include "TaggedColorSpace.hpp"
#include "platform/GpuDisplayColorProfile.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace platform::gpu::detail {

struct ColorMatchLut {
    static constexpr int kStandardSize = 33;
    static constexpr int kExtendedSize = 65;
    static constexpr int kCurveSize = 4096;
    // Texels of `direct`, read nearest: the steepest curve (linear light to
    // the sRGB curve near black) is off by at most a fifth of an 8-bit step.
    static constexpr int kDirectSize = 8192;

    enum class Encoding {
        Table,      // the 3D table holds display-encoded values
        SRGBCurve,  // linear light, encoded with the sRGB curve
        CurveTable, // linear light, encoded through `curve`
    };

    TaggedColorSpace space;
    std::string displayName;
    int size = 0;                 // grid points per axis
    std::vector<float> rgba;      // size^3 texels, red fastest, then green, then blue
    float inputScale = 1.0f;
    Encoding encoding = Encoding::SRGBCurve;
    // CurveTable: kCurveSize RGBA texels; texel i encodes the linear value
    // curveTop * (i / (kCurveSize - 1))^2 per channel (dense in the darks).
    std::vector<float> curve;
    float curveTop = 1.0f;
    // Standard range, each output channel a function of its own input channel
    // only: kDirectSize RGBA texels, texel i the display-encoded values the
    // pass shows for the encoded input i / (kDirectSize - 1) on every channel
    // (what apply() gives, sampled; the pass reads the nearest texel). Empty
    // otherwise.
    std::vector<float> direct;
    // The pair changes no colour by more than a quarter of an 8-bit step:
    // the final pass is skipped.
    bool identity = false;

    // The largest value shown, per channel, at the screen's current headroom:
    // linear light for the linear encodings (the headroom itself for extended
    // spaces, else 1), display-encoded 1 for Table.
    float ceilingFor(double headroom) const;
    // A pixel through the tables as the pass computes it; for tests and for
    // the identity check.
    std::array<float, 3> apply(const std::array<float, 3>& encoded, double headroom) const;
    // The same through `direct`, as the pass computes it when that is set.
    std::array<float, 3> applyDirect(const std::array<float, 3>& encoded) const;
};

// The tables for the pair, from the cache or built now. Null with *error when
// lcms2 cannot build the transform. potentialHeadroom matters only for
// extended spaces (at least 1).
std::shared_ptr<const ColorMatchLut> colorMatchLut(const TaggedColorSpace& space, const DisplayColorProfile& display,
                                                   double potentialHeadroom, std::string* error);

}  // namespace platform::gpu::detail
