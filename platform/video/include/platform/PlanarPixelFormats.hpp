// The three-plane 4:2:0 formats a decoder hands out without a copy: 'y420'
// and 'f420' (8-bit, built in) and the two 16-bit formats the engine
// registers, 'Y3LV' and 'Y3LF' (10 significant low bits, video and full
// range). Consumers that read only bi-planar pictures turn any of the four
// into its bi-planar counterpart ('420v', '420f', 'x420', 'xf20').
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include "platform/PixelBuffer.hpp"

namespace platform {

// Registers the descriptions of 'Y3LV' and 'Y3LF' (in that order), once per
// process; later calls return at once.
void qxRegisterPlanarPixelFormats();

// The bi-planar counterpart of a three-plane 4:2:0 format, or 0.
OSType biPlanarCounterpart(OSType planarFormat);

// A bi-planar copy of a three-plane 4:2:0 buffer (16-bit samples move to the
// high bits, chroma is interleaved), with the source's propagating
// attachments; any other buffer comes back itself. Null for null or when the
// copy cannot be made.
PixelBufferRef qxCreateBiPlanarCopy(const PixelBufferRef& source);

}  // namespace platform
