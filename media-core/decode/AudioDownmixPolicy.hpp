// Which decoders are asked to downmix themselves, and to what. Decoders with a
// downmix of their own (DTS, MLP, TrueHD, AC-3, E-AC-3) mix with the stream's
// own coefficients, which beats a generic matrix; every other case is left to
// the converter's normalised matrix.
#pragma once

#include <cstdint>

namespace qx {

// The channel mask the decoder should downmix to (its "downmix" option), or 0
// for none. streamChannels: channels the stream carries; outMask/outChannels:
// the output layout. Only streams with more channels than the output downmix.
std::uint64_t decoderDownmixMask(int codecId, int streamChannels, std::uint64_t outMask, int outChannels);

// AC-3 and E-AC-3: the decoder's dynamic range compression is switched off.
bool decoderHasDrcOption(int codecId);

}  // namespace qx
