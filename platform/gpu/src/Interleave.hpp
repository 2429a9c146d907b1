// Two rows of one-component samples woven into one row of two-component
// texels: out[2i] = first[i], out[2i + 1] = second[i], for width samples of
// 8 or 16 bits each. No alignment is assumed of any of the three.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::gpu::detail {

void interleave8(const std::uint8_t* first, const std::uint8_t* second, std::size_t width, std::uint8_t* out);
// Samples of 16 bits in the machine's byte order, counted in samples.
void interleave16(const std::uint8_t* first, const std::uint8_t* second, std::size_t width, std::uint8_t* out);

}  // namespace platform::gpu::detail
