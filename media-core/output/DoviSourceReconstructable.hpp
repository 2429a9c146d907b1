// Whether a decoded Dolby Vision frame carries what its reconstruction needs:
// a valid 3,968-byte parameter block, not already reconstructed, and the
// enhancement layer exactly when the block asks for one (a two-plane 4:2:0
// pixel buffer of 8 or 10 bits).
#pragma once

#include "platform/PixelBuffer.hpp"

namespace qx {

bool doviSourceReconstructable(const platform::PixelBuffer& frame);

}  // namespace qx
