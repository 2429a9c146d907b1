// Frame-local deinterlacing for the session's deinterlace property: a
// vertical [1 2 1] / 4 filter over every plane, which blends the two fields
// of an interlaced picture into one progressive picture (no motion search,
// no temporal neighbours). Runs on the session's thread over a buffer that
// nobody else holds yet.
#pragma once

#include "platform/PixelBuffer.hpp"

namespace platform {

// Filters the buffer in place. 8-bit formats are filtered byte by byte, the
// 10-bit and 16-bit YCbCr formats word by word; formats of other sample
// types (half floats) are left as they are. Returns false for those.
bool deinterlaceVerticalFilter(PixelBuffer& buffer);

}  // namespace platform
