/*
 * Copies a presented image into an opaque QImage row by row, taking 8-bit pixels as they are and
 * bringing half-float ones down to bytes through halfToFloat and toByte.
 */
#include "ui/PresentedImageQt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

float halfToFloat(std::uint16_t h) {
    const int sign = (h >> 15) & 1;
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    float value;
    if (exponent == 0) value = std::ldexp(static_cast<float>(mantissa), -24);  // zero and subnormals
    else if (exponent == 31) value = mantissa ? NAN : INFINITY;
    else value = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    return sign ? -value : value;
}

uchar toByte(float v) {
    if (!(v > 0)) return 0;  // NaN and negatives are black
    if (v >= 1) return 255;
    // In range by now, so the cast cannot overflow: 0.5 gives 127.5, rounded to 128.
    return static_cast<uchar>(std::lround(v * 255.0f));
}

}  // namespace

QImage qimageFromPresentedImage(const PresentedImage& image) {
    if (!image.isValid()) return {};
    QImage out(image.width, image.height, QImage::Format_RGBX8888);
    if (out.isNull()) return {};
    const std::uint8_t* base = image.pixels->data();
    for (int y = 0; y < image.height; ++y) {
        // The source's stride may be wider than its pixels, and the QImage has its own, so rows
        // are addressed separately.
        const std::uint8_t* src = base + image.stride * static_cast<std::size_t>(y);
        uchar* dst = out.scanLine(y);
        if (image.format == PresentedImage::Format::rgba8) {
            std::memcpy(dst, src, static_cast<std::size_t>(image.width) * 4);
            // RGBX8888 expects 255 in the fourth byte; the source's alpha is dropped.
            for (int x = 0; x < image.width; ++x) dst[x * 4 + 3] = 255;
        } else {
            for (int x = 0; x < image.width; ++x) {
                for (int c = 0; c < 3; ++c) {
                    std::uint16_t h;
                    std::memcpy(&h, src + x * 8 + c * 2, 2);  // host order, like the GPU's
                    dst[x * 4 + c] = toByte(halfToFloat(h));
                }
                dst[x * 4 + 3] = 255;
            }
        }
    }
    return out;
}
