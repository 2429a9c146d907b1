// qx::PositionalReader: reads up to `length` bytes at a 64-bit offset into a
// buffer. Returns the bytes placed, 0 past the end, or a negative FFmpeg-style
// error: AVERROR(EINVAL) for bad arguments, AVERROR(EIO) for a short read inside
// the file, AVERROR_EXIT when aborted, minus errno for other read failures.
#pragma once

#include <cstdint>
#include <functional>

namespace qx {

using PositionalReader = std::function<std::int64_t(std::int64_t offset, std::uint8_t* buffer, std::uint64_t length)>;

}  // namespace qx
