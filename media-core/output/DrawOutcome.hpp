// The outcome of one draw of the frame draw pass; it drives the submit
// mailbox's reaction (drop, retry at once, wait for a mode transition, retry
// later). The numeric values are the documented int32 codes.
#pragma once

#include <cstdint>

namespace qx {

enum class DrawOutcome : std::int32_t {
    presented = 0,             // done
    stale = 1,                 // the frame's session epoch is over: dropped
    configurationChanged = 2,  // the configuration moved while waiting for a drawable: retry at once
    transitionScheduled = 3,   // an output-mode transition comes first: the transition restarts the drain
    failed = 4,                // no pipeline, texture, drawable, command buffer...: retry after a delay
};

}  // namespace qx
