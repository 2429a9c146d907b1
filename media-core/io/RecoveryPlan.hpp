// qxresil::RecoveryPlan: what a repair planner proposes for a damaged source.
#pragma once

#include "io/Patch.hpp"

#include <cstdint>
#include <string>

namespace qxresil {

struct RecoveryPlan {
    PatchList patches;          // empty: the planner proposes no repair
    std::string kind;           // label naming the repair ("mp4-moov-tail" ...)
    std::string evidence;       // why the planner believes in it
    bool stop = false;          // the planner asks its caller to stop trying
    std::int64_t firstOffset = -1;
    std::int64_t lastOffset = -1;

    bool empty() const { return patches.empty(); }
};

}  // namespace qxresil
