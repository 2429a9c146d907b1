/*
 * Turns the pixels of a drawn picture into tightly packed 8-bit sRGB triples, dropping alpha.
 * drawnPixelsToSrgb8 checks its arguments, asks for a colour match table if the tag names a space,
 * then takes one of three routes. 8-bit input that needs at most one curve per channel goes
 * through byte tables, 8-bit input whose channels mix goes through an lcms2 transform, and
 * half-float input is converted pixel by pixel. The pixel loop also takes over when no transform
 * can be made. Outside the lcms2 route, quantise does the final rounding.
 */
#include "platform/GpuDrawnPixels.hpp"

#include "ColorMatchLut.hpp"
#include "TaggedColorSpace.hpp"
#include "platform/GpuDisplayColorProfile.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::gpu {

// Splits the half into 1 sign, 5 exponent and 10 mantissa bits. 0x3C00 has exponent 15 and
// mantissa 0, so it becomes 1024 * 2^(15-25) = 1.0.
float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    const std::uint32_t mantissa = h & 0x3FFu;
    float value;
    if (exponent == 0) {
        // There is no implicit leading bit here, so the mantissa counts steps of 2^-24: 0x0200
        // gives 512 * 2^-24 = 2^-15.
        value = std::ldexp(static_cast<float>(mantissa), -24);  // zero or subnormal
    } else if (exponent == 31) {
        value = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    } else {
        // 0x400 restores the implicit leading bit. The 25 is the exponent bias of 15 plus the 10
        // mantissa bits that now stand left of the point.
        value = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
    }
    return sign ? -value : value;
}

namespace {

// Rounds to the nearest code, halves upward: 0.5 * 255 = 127.5 becomes 128. Positive infinity ends
// at 255, and the two early returns keep the value given to lround inside the byte range.
std::uint8_t quantise(float v) {
    if (!(v > 0.0f)) return 0;  // NaN and negatives
    if (v >= 1.0f) return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

// One pixel's encoded red, green and blue.
std::array<float, 3> readPixel(PixelFormat format, const std::uint8_t* p) {
    switch (format) {
    case PixelFormat::BGRA8Unorm: return {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f};
    case PixelFormat::RGBA8Unorm: return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
    default: {
        // Copied out because a byte pointer need not be aligned for 16-bit reads. Three halves are
        // enough, as alpha is not used.
        std::uint16_t h[3];
        std::memcpy(h, p, sizeof h);
        return {halfToFloat(h[0]), halfToFloat(h[1]), halfToFloat(h[2])};
    }
    }
}

}  // namespace

// The result holds width * height * 3 bytes without row padding, in the row order of the input. On
// failure the reason goes to error if the caller passed one.
std::optional<std::vector<std::uint8_t>> drawnPixelsToSrgb8(const std::string& colorSpace, double potentialHeadroom,
                                                            PixelFormat format, const std::uint8_t* pixels,
                                                            std::size_t bytesPerRow, int width, int height,
                                                            std::string* error) {
    auto fail = [&](const char* why) -> std::optional<std::vector<std::uint8_t>> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (format != PixelFormat::BGRA8Unorm && format != PixelFormat::RGBA8Unorm && format != PixelFormat::RGBA16Float)
        return fail("not a layer pixel format");
    if (!pixels || width <= 0 || height <= 0) return fail("no pixels");
    const std::size_t bpp = bytesPerPixel(format);
    // Longer rows are fine, since the padding is stepped over: a BGRA8 picture 100 pixels wide
    // needs at least 400 bytes per row.
    if (bytesPerRow < bpp * static_cast<std::size_t>(width)) return fail("rows shorter than the width");

    // Untagged, an unmatched tag, or the sRGB space itself: as drawn.
    std::shared_ptr<const detail::ColorMatchLut> lut;
    if (const auto space = detail::parseTaggedColorSpace(colorSpace)) {
        std::string why;
        lut = detail::colorMatchLut(*space, *DisplayColorProfile::sRGB(), potentialHeadroom, &why);
        if (!lut) {
            if (error) *error = why;
            return std::nullopt;
        }
        // From here on a null table means that the values are kept as drawn, so an identity match
        // shares the path of an untagged picture.
        if (lut->identity) lut.reset();
    }

    // Both sides are widened before the multiplication, so large pictures do not overflow int.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::uint8_t* out = rgb.data();
    if (format != PixelFormat::RGBA16Float && (!lut || !lut->direct.empty())) {
        // 8-bit input through one curve per channel: a table of 256 values each.
        std::array<std::array<std::uint8_t, 256>, 3> table;
        for (int i = 0; i < 256; ++i) {
            const float e = static_cast<float>(i) / 255.0f;
            // Each channel depends on its own input alone here, so one call with the same value in
            // all three slots fills one entry of all three tables.
            const std::array<float, 3> v = lut ? lut->applyDirect({e, e, e}) : std::array<float, 3>{e, e, e};
            for (std::size_t c = 0; c < 3; ++c) table[c][static_cast<std::size_t>(i)] = quantise(v[c]);
        }
        const bool bgra = format == PixelFormat::BGRA8Unorm;
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* p = pixels + static_cast<std::size_t>(y) * bytesPerRow;
            for (int x = 0; x < width; ++x, p += 4, out += 3) {
                // The tables are indexed by colour, not by byte position, so the swap for BGRA
                // touches the source offset alone.
                out[0] = table[0][p[bgra ? 2 : 0]];
                out[1] = table[1][p[1]];
                out[2] = table[2][p[bgra ? 0 : 2]];
            }
        }
        return rgb;
    }
    // Getting here with 8-bit input means the table exists and has no direct curves, so lut can be
    // dereferenced below.
    if (format != PixelFormat::RGBA16Float) {
        // 8-bit input of a space whose channels mix (other primaries): the
        // same profiles and intent as the final pass's table, through lcms2's
        // own 8-bit path, which is many times quicker than the table per pixel.
        cmsHPROFILE src = detail::createTaggedProfile(lut->space);
        cmsHPROFILE dst = cmsCreate_sRGBProfile();
        cmsHTRANSFORM transform =
            src && dst ? cmsCreateTransform(src, format == PixelFormat::BGRA8Unorm ? TYPE_BGRA_8 : TYPE_RGBA_8, dst,
                                            TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0)
                       : nullptr;
        // A finished lcms2 transform does not need its profiles any more, so they are closed
        // whether or not it was made.
        if (src) cmsCloseProfile(src);
        if (dst) cmsCloseProfile(dst);
        // Without a transform control falls through to the loop below, which reaches the result
        // through the table instead.
        if (transform) {
            cmsDoTransformLineStride(transform, pixels, rgb.data(), static_cast<cmsUInt32Number>(width),
                                     static_cast<cmsUInt32Number>(height), static_cast<cmsUInt32Number>(bytesPerRow),
                                     static_cast<cmsUInt32Number>(width) * 3, 0, 0);
            cmsDeleteTransform(transform);
            return rgb;
        }
    }
    // out runs on across rows because the output has no padding, while each source row starts
    // again from bytesPerRow.
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * bytesPerRow;
        for (int x = 0; x < width; ++x, out += 3) {
            std::array<float, 3> v = readPixel(format, row + static_cast<std::size_t>(x) * bpp);
            if (lut) v = lut->direct.empty() ? lut->apply(v, 1.0) : lut->applyDirect(v);
            for (std::size_t c = 0; c < 3; ++c) out[c] = quantise(v[c]);
        }
    }
    return rgb;
}

}  // namespace platform::gpu
