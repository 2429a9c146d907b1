// Laying repair patches over bytes read from a source.
#pragma once

#include "io/Patch.hpp"

#include <cstdint>

namespace qx {

// Copies every usable patch of `patches` that overlaps [offset, offset + length)
// over `buffer`, in list order, so a later patch wins where two overlap.
void layPatches(const qxresil::PatchList& patches, std::int64_t offset, std::uint8_t* buffer, std::int64_t length);

// The end of the furthest usable patch, or `floor` when that is larger.
std::int64_t furthestPatchEnd(const qxresil::PatchList& patches, std::int64_t floor);

}  // namespace qx
