// Classification of a display matrix (FFmpeg's 3x3 int32 matrix in 16.16 fixed
// point) into quarter turns and a mirror flag. Pure function, any thread.
#pragma once

#include <cstdint>

namespace qx {

// result[0] = quarter turns (0-3), result[1] = mirrored (0 or 1); both 0 and
// false for a null or not axis-aligned matrix.
bool classifyDisplayMatrix(const std::int32_t* matrix, std::uint8_t result[2]);

}  // namespace qx
