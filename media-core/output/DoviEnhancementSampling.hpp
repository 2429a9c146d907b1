// How a Dolby Vision enhancement picture is sampled beside its base layer:
// which layouts the reconstruction reads, and where its samples sit in the
// base layer's texture coordinates. The video pass and the thumbnailer's
// conversion kernel share these rules. Pure functions; any thread.
#pragma once

#include "platform/PixelBuffer.hpp"

namespace qx {

// A two-plane 4:2:0 picture of 8 or 10 bits: the only layouts the
// reconstruction samples an enhancement layer from.
bool doviEnhancementLayerUsable(const platform::PixelBuffer& el);

// The enhancement layer's sampling offsets in the block (its luma and
// chroma offsets): a layer of half the base width is sampled at the base
// layer's sample centres (half a base pixel to the right); its chroma moves
// further by the layer's chroma siting when one siting holds for both
// fields. Other layers leave the slots as they are.
void doviSetEnhancementOffsets(float* block, int baseWidth, const platform::PixelBuffer& el);

}  // namespace qx
