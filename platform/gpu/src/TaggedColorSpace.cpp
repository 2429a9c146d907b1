/*
 * Turns a layer's colour-space name into primaries, white point and transfer curve, and those into
 * converted values or an ICC profile. parseTaggedColorSpace matches a whole name or splits a video
 * name into fields, and gives nothing when the primaries or the transfer is not recognised. Its
 * result feeds createTaggedProfile, taggedEotf and taggedOetf, which switch on the same curve kind
 * and have to agree, so a change to a curve must be made in all three.
 */
#include "TaggedColorSpace.hpp"

#include "platform/Attachments.hpp"

#include <cmath>
#include <string_view>

namespace platform::gpu::detail {

namespace {

constexpr Chromaticity kD65{0.3127, 0.3290};
constexpr Chromaticity kDciWhite{0.314, 0.351};
// The renderer's gamma for BT.709-family transfers.
constexpr double kVideoGamma = 1.9609375;
constexpr double kToeSlope = 1.0 / 16.0;

struct Primaries {
    Chromaticity r, g, b, w;
};

std::optional<Primaries> primariesForTag(std::string_view tag) {
    using namespace platform;
    if (tag == kCVImageBufferColorPrimaries_ITU_R_709_2) return Primaries{{0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}, kD65};
    if (tag == kCVImageBufferColorPrimaries_ITU_R_2020) return Primaries{{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, kD65};
    if (tag == kCVImageBufferColorPrimaries_SMPTE_C) return Primaries{{0.630, 0.340}, {0.310, 0.595}, {0.155, 0.070}, kD65};
    if (tag == kCVImageBufferColorPrimaries_EBU_3213) return Primaries{{0.640, 0.330}, {0.290, 0.600}, {0.150, 0.060}, kD65};
    if (tag == kCVImageBufferColorPrimaries_P3_D65) return Primaries{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, kD65};
    if (tag == kCVImageBufferColorPrimaries_DCI_P3) return Primaries{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, kDciWhite};
    return std::nullopt;
}

// The value of "key=" in a ";"-separated list, or empty.
std::string_view field(std::string_view list, std::string_view key) {
    // For "primaries=A;transfer=B" and the key "transfer", the first item fails the comparison,
    // the list shrinks to "transfer=B" and the result is "B".
    while (!list.empty()) {
        const auto end = list.find(';');
        const std::string_view item = list.substr(0, end);
        // The size test comes first so that item[key.size()] stays in range, and the '=' test
        // keeps a key from matching a longer one that starts with it.
        if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=') {
            return item.substr(key.size() + 1);
        }
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return {};
}

TaggedColorSpace make(std::string name, const Primaries& p, TransferCurve curve, double gamma, bool extended) {
    TaggedColorSpace s;
    s.name = std::move(name);
    s.red = p.r;
    s.green = p.g;
    s.blue = p.b;
    s.white = p.w;
    s.transfer = curve;
    s.gamma = gamma;
    s.extended = extended;
    return s;
}

// Expects a magnitude; taggedEotf strips the sign first. The thresholds of this pair are one point
// seen from both sides: 12.92 * 0.0031308 is about 0.04045.
double srgbEotf(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double srgbOetf(double l) { return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055; }

}  // namespace

bool TaggedColorSpace::isSRGB() const {
    // Exact comparison of doubles works because parsed values are copied unchanged from the
    // literals in primariesForTag. The name is not compared, so a video name with BT.709 primaries
    // and the sRGB transfer counts too.
    return !extended && transfer == TransferCurve::SRGB && red.x == 0.640 && red.y == 0.330 && green.x == 0.300 &&
           green.y == 0.600 && blue.x == 0.150 && blue.y == 0.060 && white.x == kD65.x && white.y == kD65.y;
}

std::optional<TaggedColorSpace> parseTaggedColorSpace(const std::string& name) {
    using namespace platform;
    if (name == "sRGB") return make(name, *primariesForTag(kCVImageBufferColorPrimaries_ITU_R_709_2), TransferCurve::SRGB, 2.4, false);
    if (name == "extendedDisplayP3") {
        return make(name, *primariesForTag(kCVImageBufferColorPrimaries_P3_D65), TransferCurve::SRGB, 2.4, true);
    }
    constexpr std::string_view kVideo = "video:";
    if (name.compare(0, kVideo.size(), kVideo) != 0) return std::nullopt;
    const std::string_view list = std::string_view(name).substr(kVideo.size());
    const auto primaries = primariesForTag(field(list, "primaries"));
    if (!primaries) return std::nullopt;
    const std::string_view transfer = field(list, "transfer");
    if (transfer == kCVImageBufferTransferFunction_sRGB) return make(name, *primaries, TransferCurve::SRGB, 2.4, false);
    if (transfer == kCVImageBufferTransferFunction_Linear) return make(name, *primaries, TransferCurve::Linear, 1.0, false);
    if (transfer == kCVImageBufferTransferFunction_ITU_R_709_2 || transfer == kCVImageBufferTransferFunction_ITU_R_2020 ||
        transfer == kCVImageBufferTransferFunction_SMPTE_240M_1995) {
        return make(name, *primaries, TransferCurve::ToeGamma, kVideoGamma, false);
    }
    if (transfer == kCVImageBufferTransferFunction_SMPTE_ST_428_1) return make(name, *primaries, TransferCurve::ToeGamma, 2.6, false);
    if (transfer == kCVImageBufferTransferFunction_UseGamma) {
        // strtod needs a terminated string, which a view into the name does not give.
        const std::string g(field(list, "gamma"));
        char* end = nullptr;
        const double gamma = g.empty() ? 0.0 : std::strtod(g.c_str(), &end);
        // A sensible display gamma only; anything else is not a tag we know.
        if (!end || *end != '\0' || !(gamma >= 1.0 && gamma <= 4.0)) return std::nullopt;
        // Gamma 1 has to become Linear, because the toe's meeting point in createTaggedProfile
        // divides by gamma - 1.
        return make(name, *primaries, gamma == 1.0 ? TransferCurve::Linear : TransferCurve::ToeGamma, gamma, false);
    }
    return std::nullopt;  // PQ, HLG and unknown transfers
}

cmsHPROFILE createTaggedProfile(const TaggedColorSpace& space) {
    const cmsCIExyY white{space.white.x, space.white.y, 1.0};
    const cmsCIExyYTRIPLE primaries{{space.red.x, space.red.y, 1.0},
                                    {space.green.x, space.green.y, 1.0},
                                    {space.blue.x, space.blue.y, 1.0}};
    cmsToneCurve* curve = nullptr;
    switch (space.transfer) {
    case TransferCurve::SRGB: {
        // The type 4 curve of lcms2 is (a*x + b)^g from d upwards and c*x below, with parameters
        // in the order g, a, b, c, d. These are the constants of srgbEotf.
        const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
        curve = cmsBuildParametricToneCurve(nullptr, 4, p);
        break;
    }
    case TransferCurve::ToeGamma: {
        // Where c^gamma meets c / 16: below it the toe is the larger.
        const double g = space.gamma;
        // Solving c^g = c / 16 gives c = (1/16)^(1/(g - 1)); for gamma 2.6 that is (1/16)^0.625,
        // about 0.177.
        const cmsFloat64Number p[5] = {g, 1.0, 0.0, kToeSlope, std::pow(kToeSlope, 1.0 / (g - 1.0))};
        curve = cmsBuildParametricToneCurve(nullptr, 4, p);
        break;
    }
    case TransferCurve::Linear: curve = cmsBuildGamma(nullptr, 1.0); break;
    }
    if (!curve) return nullptr;
    // All three channels share one curve, so it is freed once, after the profile has been built.
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return profile;
}

double taggedEotf(const TaggedColorSpace& space, double encoded) {
    const double a = std::fabs(encoded);
    double l = 0;
    switch (space.transfer) {
    case TransferCurve::SRGB: l = srgbEotf(a); break;
    case TransferCurve::ToeGamma: l = std::max(std::pow(a, space.gamma), a * kToeSlope); break;
    case TransferCurve::Linear: l = a; break;
    }
    return encoded < 0 ? -l : l;
}

double taggedOetf(const TaggedColorSpace& space, double linear) {
    const double a = std::fabs(linear);
    double e = 0;
    switch (space.transfer) {
    case TransferCurve::SRGB: e = srgbOetf(a); break;
    // The inverse of max(c^g, c / 16) is the smaller of the two inverses. With gamma 2, linear
    // 0.0025 gives min(0.05, 0.04) = 0.04, and taggedEotf turns 0.04 back into max(0.0016, 0.0025)
    // = 0.0025.
    case TransferCurve::ToeGamma: e = std::min(std::pow(a, 1.0 / space.gamma), a / kToeSlope); break;
    case TransferCurve::Linear: e = a; break;
    }
    return linear < 0 ? -e : e;
}

}  // namespace platform::gpu::detail
