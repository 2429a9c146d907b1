// Pixels read from a layer's drawable, turned into 8-bit sRGB the way the
// layer's final pass shows them on an sRGB display: the drawable holds the
// picture in the layer's tagged colour space (GpuLayer.hpp, docs/colour.md),
// so a copy of it compares with sRGB references only after this match. An
// untagged layer, or a tag the final pass does not match (PQ, HLG), is shown
// as drawn and is taken as sRGB already. Extended-range values are clipped to
// the sRGB gamut and to reference white.
//
// Threads: any (the matching tables are shared and immutable).
#pragma once

#include "platform/GpuTypes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::gpu {

// IEEE half (host order) to float, exact for every half.
float halfToFloat(std::uint16_t half);

// pixels: height rows bytesPerRow apart, row 0 at the top, in the format's
// byte order (BGRA8Unorm as B, G, R, A; RGBA8Unorm; RGBA16Float as host-order
// halves). potentialHeadroom: the layer's, for extended spaces. The result is
// height rows of width x 3 bytes (R, G, B). None with *error for another
// format or sizes that do not fit.
std::optional<std::vector<std::uint8_t>> drawnPixelsToSrgb8(const std::string& colorSpace, double potentialHeadroom,
                                                            PixelFormat format, const std::uint8_t* pixels,
                                                            std::size_t bytesPerRow, int width, int height,
                                                            std::string* error = nullptr);

}  // namespace platform::gpu
