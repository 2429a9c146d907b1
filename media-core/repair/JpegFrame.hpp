// JPEG images measured in place: where one image that starts at a start of
// image (FF D8) ends, and the frame size its frame header declares.
//
// Two sets of rules. The lenient one follows any marker layout a decoder may
// still take (progressive and lossless frames, several scans, stray markers
// between segments): the Motion JPEG carver cuts images out of a byte stream
// with it. The strict one accepts only what a Motion JPEG encoder writes for
// one frame: a single 8-bit baseline or extended frame header and a single
// scan; jpegFrameComplete asks it whether a chunk's body is exactly one whole
// frame.
#pragma once

#include <cstdint>

namespace qxresil {

enum class JpegMeasure { Frame, Malformed, NeedMore };
enum class JpegRules { Lenient, SingleBaselineScan };

struct JpegImage {
    std::int64_t length = 0;  // bytes from the start of image to the end of image, both included
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One JPEG image at b[0], within the n bytes available. NeedMore only when
// the bytes ran out: a larger window may still hold the whole image.
JpegMeasure measureJpegImage(const std::uint8_t* b, std::int64_t n, JpegImage& image,
                             JpegRules rules = JpegRules::Lenient);

// Whether bytes[0, length) less its trailing zero bytes is exactly one whole
// JPEG frame under the strict rules, of width W and height H where these are
// not 0.
bool jpegFrameComplete(const std::uint8_t* bytes, std::int64_t length, std::uint32_t expectedWidth,
                       std::uint32_t expectedHeight);

// From q inside a scan's entropy-coded data: the offset of the first marker
// (its FF) that is neither a stuffed zero (FF 00), a restart marker
// (FF D0..D7) nor fill (an FF before another FF); -1 when the n bytes run out
// first. The carver's measure and the Motion JPEG packet checks both end a
// scan with it.
std::int64_t nextJpegScanMarker(const std::uint8_t* b, std::int64_t n, std::int64_t q);

}  // namespace qxresil
