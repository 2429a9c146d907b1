// Pixel formats known to the pixel buffers: built-in four-character codes and
// the descriptions that say how many planes a format has, how its chroma is
// subsampled and how many bits one block of a plane takes. A format must be
// known (built in or registered) before a pixel buffer of it can be made.
//
// Thread-safety: every function may be called from any thread; registration
// and lookup share one process-wide lock.
#pragma once

#include "platform/MediaStatus.hpp"

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Bi-planar 4:2:0, 8-bit (NV12 layout): Y plane, then interleaved CbCr.
constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = fourCC("420v");
constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = fourCC("420f");
// Bi-planar 4:2:0, 10 significant bits in the high bits of 16-bit words (P010 layout).
constexpr OSType kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange = fourCC("x420");
constexpr OSType kCVPixelFormatType_420YpCbCr10BiPlanarFullRange = fourCC("xf20");
// Three-plane 4:2:0, 8-bit.
constexpr OSType kCVPixelFormatType_420YpCbCr8Planar = fourCC("y420");
constexpr OSType kCVPixelFormatType_420YpCbCr8PlanarFullRange = fourCC("f420");
// Packed 8-bit B, G, R, A.
constexpr OSType kCVPixelFormatType_32BGRA = fourCC("BGRA");
// Packed half-float R, G, B, A.
constexpr OSType kCVPixelFormatType_64RGBAHalf = fourCC("RGhA");

enum class PixelFormatComponentRange { Unknown, VideoRange, FullRange, WideRange };

struct PixelFormatPlaneDescription {
    int blockWidth = 1;
    int blockHeight = 1;
    int bitsPerBlock = 8;
    int horizontalSubsampling = 1;
    int verticalSubsampling = 1;
};

struct PixelFormatDescription {
    std::string name;
    OSType constant = 0;
    // Empty for a packed (single-plane, non-planar) format; see bitsPerBlock.
    std::vector<PixelFormatPlaneDescription> planes;
    bool containsYCbCr = false;
    bool containsRGB = false;
    PixelFormatComponentRange componentRange = PixelFormatComponentRange::Unknown;
    int bitsPerBlock = 0;  // packed formats: bits of one pixel
};

// Registers a description for its four-character code. Fails with
// kCVReturnInvalidArgument for a zero code, an empty name, more than 3 planes,
// or planes with impossible block sizes or subsampling; with
// kCVReturnInvalidPixelFormat when the code is already known (built in or
// registered before: the first registration stays).
CVReturn registerPixelFormatDescription(const PixelFormatDescription& description);

// The description of a known format, or nothing.
std::optional<PixelFormatDescription> pixelFormatDescription(OSType format);

// "420v" for 0x34323076; non-printable bytes as '?'.
std::string fourCCString(OSType format);

}  // namespace platform
