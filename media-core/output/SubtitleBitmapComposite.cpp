/*
 * Lays a one-byte-per-pixel coverage bitmap in a single colour over a four-byte-per-pixel canvas,
 * row by row, skipping empty stretches and choosing for each covered pixel between painting,
 * blending and plain storing.
 */
#include "output/SubtitleBitmapComposite.hpp"

#include <cstring>

namespace qx {

namespace {

// The rounding division by 255 of a product of two bytes.
inline std::uint32_t div255(std::uint32_t x) { return (x + (x >> 8) + 1) >> 8; }

}  // namespace

// Nothing is clipped here: width and height must fit both buffers. Strides are in bytes.
void compositeSubtitleBitmap(std::uint8_t* dst, std::size_t dstStride, const std::uint8_t* src,
                             std::size_t srcStride, int width, int height, std::uint32_t colour) {
    const std::uint32_t t = colour & 0xFF;
    if (t == 255 || !dst || !src || width <= 0 || height <= 0) return;
    const std::uint32_t r = (colour >> 24) & 0xFF, g = (colour >> 16) & 0xFF, b = (colour >> 8) & 0xFF;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* s = src + static_cast<std::size_t>(y) * srcStride;
        std::uint8_t* d = dst + static_cast<std::size_t>(y) * dstStride;
        int x = 0;
        while (x < width) {
            // Runs of eight empty coverage bytes are skipped whole: most of a glyph box is empty.
            if (width - x >= 8) {
                std::uint64_t group;
                // Copied because s + x may not be aligned for a 64-bit read. The last seven or
                // fewer bytes go singly, so no read passes the row's width.
                std::memcpy(&group, s + x, 8);
                if (group == 0) {
                    x += 8;
                    continue;
                }
            }
            std::uint32_t e = s[x];
            // With t = 127, coverage 128 becomes 64 and 255 becomes 128. Faint coverage can fall
            // to 0, hence the second test of e.
            if (e && t) e = div255(e * (255 - t));
            if (e) {
                std::uint8_t* p = d + static_cast<std::size_t>(x) * 4;
                if (e == 255) {
                    p[0] = static_cast<std::uint8_t>(b);
                    p[1] = static_cast<std::uint8_t>(g);
                    p[2] = static_cast<std::uint8_t>(r);
                    p[3] = 255;
                } else if (const std::uint32_t a = p[3]; a > 0) {
                    p[0] = static_cast<std::uint8_t>(div255(e * b + (255 - e) * p[0]));
                    p[1] = static_cast<std::uint8_t>(div255(e * g + (255 - e) * p[1]));
                    p[2] = static_cast<std::uint8_t>(div255(e * r + (255 - e) * p[2]));
                    // Cannot exceed 255: over an opaque pixel, e = 64 gives 64 + 191 = 255.
                    p[3] = static_cast<std::uint8_t>(e + div255((255 - e) * a));
                } else {
                    // Over a fully transparent pixel the old colour bytes are ignored, and the
                    // colour is stored multiplied by e.
                    p[0] = static_cast<std::uint8_t>(div255(e * b));
                    p[1] = static_cast<std::uint8_t>(div255(e * g));
                    p[2] = static_cast<std::uint8_t>(div255(e * r));
                    p[3] = static_cast<std::uint8_t>(e);
                }
            }
            ++x;
        }
    }
}

}  // namespace qx
