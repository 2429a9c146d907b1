// What a layer's colour-space name says about its pixels, for matching them
// to the display: primaries, white point and transfer curve, and whether the
// values are extended (above 1.0 and encoded with the curve mirrored and
// continued past 1, as half-float layers carry them).
//
// Names understood: "sRGB", "extendedDisplayP3", and the video names the
// renderer builds from image-buffer colour tags,
// "video:primaries=<tag>;transfer=<tag>[;gamma=<g>];matrix=<tag>". Anything
// else (the empty name included) is untagged: its pixels are shown as drawn.
//
// The transfer curves are the renderer's own (its SDR-tier curves): BT.709,
// BT.2020 and SMPTE 240M are gamma 1.9609375 with a linear toe of slope 1/16,
// the use-gamma transfer and ST 428 are their gamma with the same toe, sRGB
// is the IEC curve, linear is linear. PQ and HLG tags are never matched: the
// renderer tone-maps such content itself and tags the result sRGB or extended
// Display P3, so a layer tagged PQ or HLG is shown as drawn.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <lcms2.h>

#include <optional>
#include <string>

namespace platform::gpu::detail {

struct Chromaticity {
    double x = 0, y = 0;
};

enum class TransferCurve {
    SRGB,        // IEC 61966-2-1
    ToeGamma,    // max(c^gamma, c / 16)
    Linear,
};

struct TaggedColorSpace {
    std::string name;
    Chromaticity red, green, blue, white;
    TransferCurve transfer = TransferCurve::SRGB;
    double gamma = 2.4;
    bool extended = false;
    bool isSRGB() const;  // the built-in sRGB display's own space
};

// Empty for untagged, unknown and HDR-transfer names.
std::optional<TaggedColorSpace> parseTaggedColorSpace(const std::string& name);

// An lcms2 RGB profile of the space with parametric curves (which lcms2
// evaluates past 1.0 in floating-point transforms). Null when lcms2 refuses.
// The caller closes it.
cmsHPROFILE createTaggedProfile(const TaggedColorSpace& space);

// The space's decoding and encoding curves, extended past 1.0 (a value's sign
// is kept, as the extended curves of half-float layers do).
double taggedEotf(const TaggedColorSpace& space, double encoded);
double taggedOetf(const TaggedColorSpace& space, double linear);

}  // namespace platform::gpu::detail
