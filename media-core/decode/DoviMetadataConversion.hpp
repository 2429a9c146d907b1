// Conversion of libavcodec's description of one RPU into the Dolby Vision
// record (dovi/DoviReshape.hpp).
#pragma once

#include "dovi/DoviReshape.hpp"

extern "C" {
struct AVDOVIMetadata;
}

namespace qx {

// Fills `out` from libavcodec's description of one RPU. Returns false, with
// `out` back at the default record, when the RPU uses something the GPU path
// cannot show (partitioned or non-4:2:0 mappings, unknown curve methods, a
// non-linear-dead-zone quantiser, values out of range).
bool convertDoviMetadata(const AVDOVIMetadata& metadata, DoviReshape& out);

}  // namespace qx
