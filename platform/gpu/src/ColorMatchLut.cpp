/*
 * Builds the tables that turn a colour space's encoded values into what a display must be sent,
 * and answers from a process-wide cache. colorMatchLut() looks the pair up and calls build() on a
 * miss; build() has linearDisplayProfile() choose the encoding, samples an lcms2 transform on a
 * grid, then runs apply() over the result to spot an identity and to fill the
 * one-curve-per-channel form. apply() and applyDirect() repeat on the CPU what the shaders
 * compute, so both sides have to change together.
 */
#include "ColorMatchLut.hpp"

#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace platform::gpu::detail {

namespace {

// Headrooms are kept to this many steps per unit in cache keys, so a screen
// that reports 3.0001 and then 3.0 shares one table.
constexpr double kHeadroomKeySteps = 100.0;
// The largest headroom a table covers; screens report far less.
constexpr double kMaxHeadroom = 64.0;
constexpr float kIdentityTolerance = 0.25f / 255.0f;
// The largest finite half float: the 3D table and the curve are stored as half floats on the GPU,
// where a larger value would turn into infinity.
constexpr float kHalfMax = 65504.0f;
// Grid points per axis tested for the identity.
constexpr int kIdentityProbe = 9;
// Largest cross-talk between channels (in the table's own units) of a table
// taken as one curve per channel: far below what an 8-bit step shows.
constexpr float kSeparableTolerance = 1e-5f;

const cmsTagSignature kTrcTags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};

float srgbEncode(float l) { return l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f; }

// The display's primaries and white with linear curves: what the 3D table
// maps to when the display's curve is applied afterwards. For an ICC
// profile: its inverse tone curves sampled into lut->curve.
cmsHPROFILE linearDisplayProfile(const DisplayColorProfile& display, ColorMatchLut* lut) {
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    if (!linear) return nullptr;
    cmsHPROFILE profile = nullptr;
    if (display.isSRGB()) {
        const cmsCIExyY d65{0.3127, 0.3290, 1.0};
        const cmsCIExyYTRIPLE bt709{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
        cmsToneCurve* curves[3] = {linear, linear, linear};
        profile = cmsCreateRGBProfile(&d65, &bt709, curves);
        lut->encoding = ColorMatchLut::Encoding::SRGBCurve;
    } else {
        const auto& data = display.iccData();
        profile = cmsOpenProfileFromMem(data.data(), static_cast<cmsUInt32Number>(data.size()));
        if (profile && cmsIsMatrixShaper(profile)) {
            cmsToneCurve* inverse[3] = {};
            bool ok = true;
            for (int c = 0; c < 3; ++c) {
                // This curve belongs to the profile and is not freed here; the reversed one is new
                // and is freed below. Reversing comes first because the tags are later overwritten
                // with the linear curve.
                const auto* trc = static_cast<const cmsToneCurve*>(cmsReadTag(profile, kTrcTags[c]));
                inverse[c] = trc ? cmsReverseToneCurve(trc) : nullptr;
                ok = ok && inverse[c];
            }
            if (ok) {
                lut->curve.resize(static_cast<std::size_t>(ColorMatchLut::kCurveSize) * 4);
                for (int i = 0; i < ColorMatchLut::kCurveSize; ++i) {
                    // Squaring t crowds the samples near black: with curveTop 1 the first step is
                    // (1/4095)^2, about 0.00000006, and the last about 0.0005. apply() and the
                    // shader undo it with a square root.
                    const double t = static_cast<double>(i) / (ColorMatchLut::kCurveSize - 1);
                    const auto x = static_cast<cmsFloat32Number>(lut->curveTop * t * t);
                    for (int c = 0; c < 3; ++c) {
                        const float v = cmsEvalToneCurveFloat(inverse[c], x);
                        lut->curve[static_cast<std::size_t>(i) * 4 + static_cast<std::size_t>(c)] =
                            std::isfinite(v) ? std::clamp(v, 0.0f, kHalfMax) : 0.0f;
                    }
                    lut->curve[static_cast<std::size_t>(i) * 4 + 3] = 1.0f;
                }
                // The same profile with linear curves.
                for (auto tag : kTrcTags) ok = ok && cmsWriteTag(profile, tag, linear);
            }
            for (auto* c : inverse) {
                if (c) cmsFreeToneCurve(c);
            }
            if (ok) {
                lut->encoding = ColorMatchLut::Encoding::CurveTable;
            } else {
                // Some tags may already be linear when a write fails, so the profile is opened
                // afresh from its bytes and the display's own curves end up inside the 3D table.
                lut->curve.clear();
                cmsCloseProfile(profile);
                profile = cmsOpenProfileFromMem(data.data(), static_cast<cmsUInt32Number>(data.size()));
                lut->encoding = ColorMatchLut::Encoding::Table;
            }
        } else {
            lut->encoding = ColorMatchLut::Encoding::Table;
        }
    }
    cmsFreeToneCurve(linear);
    return profile;
}

// Whether every output channel of the table depends on its own input
// channel only: each entry matches the entry on its channel's own axis.
bool separable(const ColorMatchLut& lut) {
    const std::size_t n = static_cast<std::size_t>(lut.size);
    auto at = [&](std::size_t r, std::size_t g, std::size_t b, std::size_t c) {
        return lut.rgba[((b * n + g) * n + r) * 4 + c];
    };
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t g = 0; g < n; ++g)
            for (std::size_t r = 0; r < n; ++r) {
                if (std::fabs(at(r, g, b, 0) - at(r, 0, 0, 0)) > kSeparableTolerance ||
                    std::fabs(at(r, g, b, 1) - at(0, g, 0, 1)) > kSeparableTolerance ||
                    std::fabs(at(r, g, b, 2) - at(0, 0, b, 2)) > kSeparableTolerance)
                    return false;
            }
    return true;
}

std::shared_ptr<ColorMatchLut> build(const TaggedColorSpace& space, const DisplayColorProfile& display,
                                     double headroom, std::string* error) {
    auto lut = std::make_shared<ColorMatchLut>();
    lut->space = space;
    lut->displayName = display.name();
    lut->size = space.extended ? ColorMatchLut::kExtendedSize : ColorMatchLut::kStandardSize;
    if (space.extended) {
        // Stretches the table over the encoded headroom. If the headroom encodes to 1.25,
        // inputScale is 0.8 and an input of 1.0 lands at 0.8 * 64 = 51.2 on the 65-point axis.
        // curveTop must be set before linearDisplayProfile(), which spaces its samples by it.
        lut->inputScale = static_cast<float>(1.0 / taggedOetf(space, headroom));
        lut->curveTop = static_cast<float>(headroom);
    }

    cmsHPROFILE src = createTaggedProfile(space);
    cmsHPROFILE dst = linearDisplayProfile(display, lut.get());
    cmsHTRANSFORM transform =
        src && dst ? cmsCreateTransform(src, TYPE_RGB_FLT, dst, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC,
                                        cmsFLAGS_NOCACHE)
                   : nullptr;
    if (src) cmsCloseProfile(src);
    if (dst) cmsCloseProfile(dst);
    if (!transform) {
        *error = "lcms2 cannot match " + space.name + " to " + display.name();
        return nullptr;
    }

    const int n = lut->size;
    const std::size_t count = static_cast<std::size_t>(n) * n * n;
    std::vector<float> in(count * 3), out(count * 3);
    std::size_t k = 0;
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                // Undoing inputScale makes the last grid point the top of the encoded range; red
                // runs in the innermost loop to give the order apply() and the 3D texture index
                // by.
                for (int axis : {r, g, b}) in[k++] = static_cast<float>(axis) / static_cast<float>(n - 1) / lut->inputScale;
            }
    cmsDoTransform(transform, in.data(), out.data(), static_cast<cmsUInt32Number>(count));
    cmsDeleteTransform(transform);

    lut->rgba.resize(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            const float v = out[i * 3 + c];
            // Values below 0 and above 1 are kept, since clipping before interpolation would bend
            // colours between grid points at the gamut's edge.
            lut->rgba[i * 4 + c] = std::isfinite(v) ? std::clamp(v, -kHalfMax, kHalfMax) : 0.0f;
        }
        lut->rgba[i * 4 + 3] = 1.0f;
    }

    // Identity: a coarse grid through the whole pass shows the input back.
    float worst = 0;
    for (int b = 0; b < kIdentityProbe; ++b)
        for (int g = 0; g < kIdentityProbe; ++g)
            for (int r = 0; r < kIdentityProbe; ++r) {
                const std::array<float, 3> e = {static_cast<float>(r) / (kIdentityProbe - 1) / lut->inputScale,
                                                static_cast<float>(g) / (kIdentityProbe - 1) / lut->inputScale,
                                                static_cast<float>(b) / (kIdentityProbe - 1) / lut->inputScale};
                const auto shown = lut->apply(e, headroom);
                for (std::size_t c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(shown[c] - e[c]));
            }
    lut->identity = worst <= kIdentityTolerance;
    if (!lut->identity && !space.extended && separable(*lut)) {
        // Sampled from the table itself, so both forms show the same colours.
        lut->direct.resize(static_cast<std::size_t>(ColorMatchLut::kDirectSize) * 4);
        for (int i = 0; i < ColorMatchLut::kDirectSize; ++i) {
            const float u = static_cast<float>(i) / (ColorMatchLut::kDirectSize - 1);
            // One grey input reads all three curves at once, which holds only because separable()
            // found no channel that depends on another.
            const auto shown = lut->apply({u, u, u}, 1.0);
            for (std::size_t c = 0; c < 3; ++c) lut->direct[static_cast<std::size_t>(i) * 4 + c] = shown[c];
            lut->direct[static_cast<std::size_t>(i) * 4 + 3] = 1.0f;
        }
    }
    return lut;
}

}  // namespace

float ColorMatchLut::ceilingFor(double headroom) const {
    if (!space.extended || encoding == Encoding::Table) return 1.0f;
    // A table built for headroom 2 shows at most 2 even if asked for 3, because it ends at
    // curveTop. curveTop is at least 1, as colorMatchLut() clamps the headroom, so the bounds stay
    // in order.
    return static_cast<float>(std::clamp(headroom, 1.0, static_cast<double>(curveTop)));
}

std::array<float, 3> ColorMatchLut::apply(const std::array<float, 3>& encoded, double headroom) const {
    double f[3];
    int i0[3];
    for (int c = 0; c < 3; ++c) {
        const double pos = std::clamp(static_cast<double>(encoded[static_cast<std::size_t>(c)]) * inputScale, 0.0, 1.0) * (size - 1);
        // Keeps the upper neighbour inside the grid: at size 33 an input of 1.0 gives position 32,
        // cell 31 and fraction 1, which reads the last point alone.
        i0[c] = std::min(static_cast<int>(pos), size - 2);
        f[c] = pos - i0[c];
    }
    std::array<float, 3> m{};
    for (int corner = 0; corner < 8; ++corner) {
        // Bits 0, 1 and 2 of corner pick the upper neighbour in red, green and blue. The eight
        // weights add up to 1: with fractions 0.25, 0, 0, corner 0 weighs 0.75, corner 1 weighs
        // 0.25 and the rest nothing.
        const int dr = corner & 1, dg = (corner >> 1) & 1, db = (corner >> 2) & 1;
        const double w = (dr ? f[0] : 1 - f[0]) * (dg ? f[1] : 1 - f[1]) * (db ? f[2] : 1 - f[2]);
        const std::size_t idx = ((static_cast<std::size_t>(i0[2] + db) * size + static_cast<std::size_t>(i0[1] + dg)) * size +
                                 static_cast<std::size_t>(i0[0] + dr)) * 4;
        for (std::size_t c = 0; c < 3; ++c) m[c] += static_cast<float>(w * rgba[idx + c]);
    }
    const float top = ceilingFor(headroom);
    for (std::size_t c = 0; c < 3; ++c) {
        const float v = std::clamp(m[c], 0.0f, top);
        switch (encoding) {
        case Encoding::Table: m[c] = v; break;
        case Encoding::SRGBCurve: m[c] = srgbEncode(v); break;
        case Encoding::CurveTable: {
            // v is at most curveTop, so the root stays within 0 to 1. A v of a quarter of curveTop
            // gives position 2047.5, halfway between texels 2047 and 2048.
            const double pos = std::sqrt(v / curveTop) * (kCurveSize - 1);
            const int i = std::min(static_cast<int>(pos), kCurveSize - 2);
            const double t = pos - i;
            m[c] = static_cast<float>(curve[static_cast<std::size_t>(i) * 4 + c] * (1 - t) +
                                      curve[static_cast<std::size_t>(i + 1) * 4 + c] * t);
            break;
        }
        }
    }
    return m;
}

std::array<float, 3> ColorMatchLut::applyDirect(const std::array<float, 3>& encoded) const {
    std::array<float, 3> m{};
    for (std::size_t c = 0; c < 3; ++c) {
        const double pos = std::clamp(static_cast<double>(encoded[c]) * inputScale, 0.0, 1.0) * (kDirectSize - 1);
        // Adding 0.5 before truncating picks the nearest texel: an input of 0.5 gives 4095.5 and
        // reads texel 4096, and 1.0 reads the last, 8191. direct must not be empty here.
        m[c] = direct[static_cast<std::size_t>(pos + 0.5) * 4 + c];
    }
    return m;
}

std::shared_ptr<const ColorMatchLut> colorMatchLut(const TaggedColorSpace& space, const DisplayColorProfile& display,
                                                   double potentialHeadroom, std::string* error) {
    // The rounded headroom goes into both the key and the table, so equal keys mean equal tables;
    // 3.004 becomes 3.00. Standard spaces use 1 and share one table per display whatever the
    // screen reports.
    const double headroom =
        space.extended ? std::round(std::clamp(potentialHeadroom, 1.0, kMaxHeadroom) * kHeadroomKeySteps) / kHeadroomKeySteps
                       : 1.0;
    const std::string key = space.name + '\n' + display.identity() + '\n' + platform::log::format("%.2f", headroom);
    // Never destroyed: layers on other threads may still ask while the program exits.
    static platform::Mutex* mutex = new platform::Mutex;
    static auto* cache PT_GUARDED_BY(*mutex) = new std::map<std::string, std::shared_ptr<const ColorMatchLut>>;
    // Held through the build, so two threads asking for the same pair build it once, while
    // requests for other pairs wait too.
    platform::MutexLock lock(*mutex);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
    std::string why;
    auto lut = build(space, display, headroom, &why);
    if (!lut) {
        // A failure is not cached: the next call for the pair builds again. error may be null.
        if (error) *error = why;
        return nullptr;
    }
    (*cache)[key] = lut;
    return lut;
}

}  // namespace platform::gpu::detail
