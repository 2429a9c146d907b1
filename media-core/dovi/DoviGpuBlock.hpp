// The Dolby Vision GPU parameter block: packing a frame's record into the
// block at decode time, and preparing a copy of it for one output at draw
// time (display trims, the content-mapping tone curve, the active area).
// Every function touches only the block it is given and may run on any
// thread; concurrent calls on one block are not allowed.
#pragma once

#include "dovi/DoviGpuLayout.hpp"
#include "dovi/DoviReshape.hpp"

#include <cstddef>
#include <cstdint>

namespace qx {

// Fills the whole block (dovi_gpu::FloatCount floats, zeroed first) from the
// record; the slots the renderer and the preparation own stay 0.
void doviToGpuFloats(const DoviReshape& record, float* block);

// What doviSelectDisplayTrims chose.
enum DoviTrimResult : std::int32_t {
    kDoviTrimsNone = 0,           // neither trims nor content mapping v4 apply
    kDoviTrimsLevel2 = 1,         // a level 2 trim was selected
    kDoviTrimsCm4 = 2,            // content mapping v4 without a level 8 trim
    kDoviTrimsCm4Level8 = 3,      // content mapping v4 with a level 8 or 10 trim
    kDoviTrimsCm4Unusable = 4,    // content mapping v4 present but unusable
    kDoviTrimsInvalid = 5,        // invalid peak, trim count or gamut; no level 8 trim fits
};

// Chooses the authored trim for an output of `peakNits` and `gamut`,
// interpolated between the two trims around the output's PQ target, and
// derives the content-mapping tone curve when a level 8 trim applies.
std::int32_t doviSelectDisplayTrims(float* block, float peakNits, DoviDisplayGamut gamut);

// Turns the level 5 offsets (pixels) into normalised bounds: left, right,
// top, bottom; the full picture (0, 1, 0, 1) when they do not fit the frame.
void doviPrepareActiveArea(float* block, std::size_t width, std::size_t height);

// The renderer's per-draw preparation of its own copy: the trims, the
// content-mapping scene maximum and the active area. Returns the trims' result.
std::int32_t doviPrepareDisplay(float* block, float peakNits, DoviDisplayGamut gamut, std::size_t width,
                                std::size_t height);

}  // namespace qx
