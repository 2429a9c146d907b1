// Packs three-plane 4:2:0 frames into the bi-planar layouts without
// libswscale: 8-bit into NV12 and 10-bit (low-bit-aligned words) into P010
// (high-bit-aligned words). Same size and range only; it moves samples, it
// never converts colours. This is the decoders' hot path for software-decoded
// HEVC and H.264, where a general scaler costs a tenth of the decode time.
#pragma once

#include "platform/PixelBuffer.hpp"

struct AVFrame;

namespace platform {

// True when the frame's AVPixelFormat packs into the buffer's format.
bool canPackPlanar420(int avPixelFormat, OSType target);

// Copies the frame's picture into the locked buffer (same width and height).
void packPlanar420(const AVFrame* frame, PixelBuffer& buffer);

}  // namespace platform
