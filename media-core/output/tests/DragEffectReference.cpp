/*
 * Recomputes on the CPU, pixel by pixel, what the two drag shader stages are expected to draw.
 * downsample filters one pyramid level into the next; composite then reads the levels through
 * sampleAt, which blends two neighbouring levels, and levelSample, which spreads a blurred read
 * over four bilinear ones. Every read ends in Image::at, whose clamping gives the edge behaviour.
 * Nothing is kept between calls, so results depend on the arguments alone. An image needs at least
 * one pixel, since the clamps need width - 1 and height - 1 to be 0 or more.
 */
#include "DragEffectReference.hpp"

#include <algorithm>
#include <cmath>

namespace dragref {

namespace {

Rgb operator+(Rgb a, Rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
Rgb operator*(Rgb a, float k) { return {a.r * k, a.g * k, a.b * k}; }
Rgb mix(Rgb a, Rgb b, float t) { return a * (1.0f - t) + b * t; }
float luma(Rgb c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }
float smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// The mean of four bilinear samples half a texel around (u, v); level 0 plain.
Rgb levelSample(const std::array<const Image*, 7>& levels, int level, float u, float v) {
    const Image& im = *levels[static_cast<std::size_t>(std::clamp(level, 0, 6))];
    if (level <= 0) return bilinear(im, u, v);
    // At a texel centre the four points fall on the texel's corners, so the mean weighs the 3 x 3
    // neighbourhood: 1/4 for the centre, 1/8 for each side and 1/16 for each corner.
    const float hx = 0.5f / static_cast<float>(im.width), hy = 0.5f / static_cast<float>(im.height);
    return (bilinear(im, u - hx, v - hy) + bilinear(im, u + hx, v - hy) + bilinear(im, u - hx, v + hy) +
            bilinear(im, u + hx, v + hy)) *
           0.25f;
}

Rgb sampleAt(const std::array<const Image*, 7>& levels, float L, float u, float v, float maxLevel) {
    const float fl = std::floor(L);
    const float f = L - fl;
    Rgb c = levelSample(levels, static_cast<int>(fl), u, v);
    if (f > 0.001f && fl < maxLevel) c = mix(c, levelSample(levels, static_cast<int>(fl) + 1, u, v), f);
    return c;
}

}  // namespace

Rgb Image::at(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    const float* p = &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
    return {p[0], p[1], p[2]};
}

Rgb bilinear(const Image& im, float u, float v) {
    // Subtracting 0.5 puts texel centres on whole numbers: with width 4, u = 0.375 gives x = 1, so
    // texel 1 is read unmixed. At u = 0, x is -0.5 and column -1 is asked for, which at() turns
    // into column 0.
    const float x = u * static_cast<float>(im.width) - 0.5f, y = v * static_cast<float>(im.height) - 0.5f;
    const float x0 = std::floor(x), y0 = std::floor(y);
    const float fx = x - x0, fy = y - y0;
    const int ix = static_cast<int>(x0), iy = static_cast<int>(y0);
    return mix(mix(im.at(ix, iy), im.at(ix + 1, iy), fx), mix(im.at(ix, iy + 1), im.at(ix + 1, iy + 1), fx), fy);
}

Image downsample(const Image& src, int width, int height) {
    Image out{width, height, std::vector<float>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)};
    const float tx = 1.0f / static_cast<float>(src.width), ty = 1.0f / static_cast<float>(src.height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(width);
            const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(height);
            auto tap = [&](float dx, float dy) { return bilinear(src, u + dx * tx, v + dy * ty); };
            // The thirteen weights add up to 1 (0.125 + 4 * 0.03125 + 4 * 0.0625 + 4 * 0.125), so
            // a flat picture keeps its value; a change to one weight has to be balanced in
            // another.
            Rgb c = tap(0, 0) * 0.125f;
            c = c + (tap(-2, -2) + tap(2, -2) + tap(-2, 2) + tap(2, 2)) * 0.03125f;
            c = c + (tap(0, -2) + tap(0, 2) + tap(-2, 0) + tap(2, 0)) * 0.0625f;
            c = c + (tap(-1, -1) + tap(1, -1) + tap(-1, 1) + tap(1, 1)) * 0.125f;
            float* p = &out.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = 1.0f;
        }
    return out;
}

Rgb composite(const std::array<const Image*, 7>& levels, const qx::DragFxUniforms& U, float ceiling, float px,
              float py) {
    const float* P = U.v;
    const float vpx = P[0], vpy = P[1];
    const float ax = std::clamp(P[2], 0.0f, vpx), ay = std::clamp(P[3], 0.0f, vpy);
    const float s = std::clamp(P[4], 0.0f, 1.0f);
    const float cs = std::clamp(P[9], 0.0f, 1.0f);
    const float M = std::clamp(P[7], 0.0f, 6.0f);

    const float R = std::max(std::hypot(std::max(ax, vpx - ax), std::max(ay, vpy - ay)), 1.0f);
    const float radial = smoothstep(P[8], 1.0f, std::hypot(px - ax, py - ay) / R);
    const float k = cs * (std::clamp(P[13], 0.0f, 1.0f) * (1.0f - radial) + radial);

    const float shortSide = std::min(vpx, vpy);
    const float refraction = shortSide * std::max(P[14], 0.0f);
    const float coreRadius = shortSide * std::clamp(P[12], 0.0f, 0.45f);
    const float gx = std::clamp(ax, 0.5f, vpx - 0.5f), gy = std::clamp(ay, 0.5f, vpy - 0.5f);
    // Zero within coreRadius of the anchor, so the picture is not displaced there; the factor
    // reaches 1 a fifth of the short side further out.
    const float core = smoothstep(coreRadius, coreRadius + 0.20f * shortSide, std::hypot(px - gx, py - gy));
    const float qx = 2.0f * px / vpx - 1.0f, qy = 2.0f * py / vpy - 1.0f;
    const float slopeX = -qx * qx * qx * (0.8f + 0.2f * qy * qy);
    const float slopeY = -qy * qy * qy * (0.8f + 0.2f * qx * qx);
    const float inX = slopeX * core * s, inY = slopeY * core * s;
    const float u = px / vpx + inX * refraction / vpx, v = py / vpy + inY * refraction / vpy;

    const float nearL = std::clamp(P[5], 0.0f, M);
    // nearL as the lower bound keeps the far level from being sharper than the near one, and keeps
    // the clamp's bounds in order because nearL is at most M.
    const float farL = std::clamp(P[6], nearL, M);
    const float L = s * (nearL * (1.0f - radial) + farL * radial);
    Rgb color = sampleAt(levels, L, u, v, M);

    Rgb delta;
    const float amount = std::min(4.0f + 0.5f * std::exp2(L), 20.0f) * std::max(P[15], 0.0f);
    if (amount > 0.0f && (inX != 0.0f || inY != 0.0f)) {
        float ox = inX * amount, oy = inY * amount;
        const float availX = std::max(std::min(u * vpx - 0.5f, (1.0f - u) * vpx - 0.5f), 0.0f);
        const float availY = std::max(std::min(v * vpy - 0.5f, (1.0f - v) * vpy - 0.5f), 0.0f);
        // Compresses the offset instead of cutting it: 10 pixels along one axis with 10 available
        // give d = 2 and an offset of 5, so the samples stay inside the picture.
        const float d = 1.0f + std::hypot(std::fabs(ox) / std::max(availX, 0.0001f), std::fabs(oy) / std::max(availY, 0.0001f));
        ox = std::clamp(ox / d, -availX, availX);
        oy = std::clamp(oy / d, -availY, availY);
        const float dl = std::max(L - 1.5f, 0.0f);
        const Rgb detail = sampleAt(levels, dl, u, v, M);
        const float red = sampleAt(levels, dl, u + ox / vpx, v + oy / vpy, M).r;
        const float blue = sampleAt(levels, dl, u - ox / vpx, v - oy / vpy, M).b;
        delta = {red - detail.r, 0.0f, blue - detail.b};
        // The luma weights add up to 1, so taking the luma off each channel leaves a delta of zero
        // luma: the fringes change colour but not brightness.
        const float l = luma(delta);
        delta = {delta.r - l, delta.g - l, delta.b - l};
    }

    const float y = luma(color);
    color = mix(color, Rgb{y, y, y}, std::clamp(P[11] * k, 0.0f, 1.0f));
    const float dim = 1.0f - std::clamp(P[10] * k, 0.0f, 1.0f);

    float gain = 1.0f;
    const float cc[3] = {color.r, color.g, color.b}, dd[3] = {delta.r, delta.g, delta.b};
    for (int c = 0; c < 3; ++c) {
        float g = 0.9f;
        // One gain serves all channels, lowered to what the tightest can take: 0.1 with a delta of
        // -0.2 allows 0.5. The upper limit is divided by dim because the dimming follows.
        if (dd[c] < 0.0f) g = std::max(cc[c], 0.0f) / std::max(-dd[c], 1e-5f);
        else if (dd[c] > 0.0f) g = std::max(ceiling / std::max(dim, 1e-5f) - cc[c], 0.0f) / std::max(dd[c], 1e-5f);
        gain = std::min(gain, g);
    }
    color = color + delta * std::max(gain, 0.0f);
    return color * dim;
}

}  // namespace dragref
