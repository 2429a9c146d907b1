// Composites one libass image (a coverage bitmap and one colour) onto a
// premultiplied BGRA canvas.
//
// Threads: any thread; pure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// colour is libass's RRGGBBAA with AA as transparency (FF draws nothing).
// Per coverage byte e > 0 (scaled by the colour's opacity): e = 255 paints the
// colour opaque; otherwise the colour is laid over the destination with the
// rounding division by 255.
void compositeSubtitleBitmap(std::uint8_t* dst, std::size_t dstStride, const std::uint8_t* src,
                             std::size_t srcStride, int width, int height, std::uint32_t colour);

}  // namespace qx
