// A decoded picture turned into upright 8-bit sRGB on the CPU: libswscale
// reads the samples with the picture's matrix and range (cropping and scaling
// on the way when asked), the transfer is undone, the primaries are mapped to
// BT.709, HDR (PQ, HLG) is tone-mapped to the SDR reference white with the
// renderer's SDR curve, and the result is encoded with the sRGB curve while
// the quarter turns and the mirror are applied. Screenshots and the timeline
// thumbnails share it.
//
// Threads: any thread; pure apart from the buffer's lock bracket.
#pragma once

#include "output/ColorDescription.hpp"

#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qx {

struct SrgbConversion {
    // The region of the picture to read, in pixels of the picture (luma
    // plane); a width or height of 0 reads the whole picture. Offsets are
    // rounded down and sizes up to the chroma grid.
    int cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;
    // The size to scale the region to, before the turns (0: the region's own
    // size). Scaling uses Lanczos.
    int scaledWidth = 0, scaledHeight = 0;
    // Quarter turns counter-clockwise, then a horizontal mirror.
    int quarterTurns = 0;
    bool mirrored = false;
};

struct SrgbPicture {
    int width = 0, height = 0;        // upright
    std::vector<std::uint8_t> rgb;    // rows of width x 3 bytes, top row first
};

// color: how to read the samples (the caller starts from the stream's tags or
// the frame's attachments). None, with a reason in *error, for a pixel format
// that cannot be read or a region outside the picture.
std::optional<SrgbPicture> convertPictureToSrgb(platform::PixelBuffer& buffer, const ColorDescription& color,
                                                const SrgbConversion& conversion, std::string* error = nullptr);

// The same for non-linear RGB already in memory as 16-bit words (channels 3
// or 4 per pixel, the fourth ignored), read through color's transfer and
// primaries: a Dolby Vision reconstruction, for instance (PQ, BT.2020). The
// crop is in pixels of the picture; no scaling.
std::optional<SrgbPicture> convertRgbWordsToSrgb(const std::uint16_t* words, std::size_t wordsPerRow, int channels,
                                                 int width, int height, const ColorDescription& color,
                                                 const SrgbConversion& conversion, std::string* error = nullptr);

// 8-bit sRGB rows (width x 3 bytes each, top row first) as PNG bytes with an
// sRGB chunk; none with a reason in *error.
std::optional<std::vector<std::uint8_t>> encodeSrgbPNG(const std::vector<std::uint8_t>& rgb, int width, int height,
                                                       std::string* error = nullptr);

}  // namespace qx
