// From a decoded frame to the small picture the seek bar shows: the size rule
// (fit 384 x 216 as displayed, never upscale), black-bar cropping, conversion
// to upright tone-mapped sRGB (the screenshot conversion), the dust colour of
// the picture, and its JPEG encoding and decoding.
//
// The sample aspect is applied exactly once: the output size is computed from
// the stream's coded size and sample aspect, and the delivered picture
// (whatever size the decoder gave, with or without the size hint) is scaled
// to that size. A decoder that already honoured the hint leaves nothing to
// scale; one that ignored it is scaled here.
//
// Threads: the thumbnail worker (pure functions, any thread).
#pragma once

#include "BrimloPlayerZovudArod/QXTimelinePreviewImage.hpp"
#include "output/ColorDescription.hpp"
#include "output/PictureToSrgb.hpp"

#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qxthumb {

inline constexpr int kBoxWidth = 384;
inline constexpr int kBoxHeight = 216;

struct ThumbSize {
    int width = 0, height = 0;
};

// Quarter turns counter-clockwise and a horizontal mirror, from the stream's display matrix.
struct Orientation {
    int quarterTurns = 0;
    bool mirrored = false;
};

// Output size in coded orientation: the display size (coded width x sample
// aspect) fitted into the box (turned for odd quarter turns), never larger,
// rounded to even, at least 2.
ThumbSize thumbnailSize(int codedWidth, int codedHeight, int sarNum, int sarDen, int quarterTurns);

// Rows and columns of black at the picture's edges.
struct BlackBars {
    int top = 0, bottom = 0, left = 0, right = 0;
    bool any() const { return top || bottom || left || right; }
};
// Black bars of the luma plane of a bi-planar or planar 4:2:0 picture (8 or
// 16 bits: the high byte, or the top of ten low bits of the 16-bit planar
// layout); none for other formats, pictures under 16 x 16,
// and when the crop would not be used (every side at its limit, or less than
// half the width or height left).
BlackBars detectBlackBars(platform::PixelBuffer& buffer, bool fullRange);
// The same test on a luma plane in memory, for tests and the detector
// itself; lowTenBits: 16-bit samples hold ten significant low bits.
BlackBars detectBlackBarsInPlane(const std::uint8_t* plane, std::size_t stride, int width, int height,
                                 int bytesPerSample, bool fullRange, bool lowTenBits = false);

struct ThumbInput {
    int codedWidth = 0, codedHeight = 0;  // the stream's coded size
    int sarNum = 0, sarDen = 0;           // the stream's sample aspect (0: square)
    Orientation orientation;
    qx::ColorDescription color;           // the stream's colour; the frame's tags refine it
};

// The finished picture, or none with a reason.
std::optional<QXTimelinePreviewImage> renderThumbnail(platform::PixelBuffer& frame, const ThumbInput& input,
                                                      std::string* error = nullptr);

// A converted picture as an opaque RGBA thumbnail.
QXTimelinePreviewImage previewImageFromSrgb(const qx::SrgbPicture& srgb);

struct DustColor {
    bool valid = false;
    float hue = 0, sat = 0, luma = 0;
};
// The dominant hue (fraction of the colour circle), its saturation and the
// mean luma of a picture, sampled on every second pixel of every second row.
DustColor dustColor(const QXTimelinePreviewImage& image);

// JPEG with the given quality (0-1); none on failure.
std::optional<std::vector<std::uint8_t>> encodeJpeg(const QXTimelinePreviewImage& image, double quality);
// The first image of JPEG data as RGBA; none for data that is not a JPEG
// within the size bounds.
std::optional<QXTimelinePreviewImage> decodeJpeg(const std::vector<std::uint8_t>& data);

}  // namespace qxthumb
