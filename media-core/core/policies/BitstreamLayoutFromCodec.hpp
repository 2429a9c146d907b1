// How a video stream's packets frame their units, decided once at open from
// the codec id and its configuration data; read by the packet checks.
#pragma once

#include "io/BitstreamLayout.hpp"

#include <cstddef>
#include <cstdint>

namespace qx {

// codecId is FFmpeg's AVCodecID value; extradata may be null when size is 0.
BitstreamLayout bitstreamLayoutFor(int codecId, const std::uint8_t* extradata, std::size_t size);

}  // namespace qx
