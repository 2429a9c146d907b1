// The displayed picture size of an H.264 or HEVC sequence parameter set: the
// coded size less the cropping (H.264 frame cropping, HEVC conformance
// window), in luma samples.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// sps: the whole NAL unit, header included. Both sizes lie in 1 to 16384 when
// true; nothing is written when false.
bool h264SpsDisplaySize(const std::uint8_t* sps, std::size_t length, std::int32_t& width, std::int32_t& height);
bool hevcSpsDisplaySize(const std::uint8_t* sps, std::size_t length, std::int32_t& width, std::int32_t& height);

}  // namespace qx
