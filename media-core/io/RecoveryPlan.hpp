// qxresil::RecoveryPlan: what a repair planner proposes for a damaged source.
#pragma once

#include "io/Patch.hpp"

#include <cstdint>
#include <string>

namespace qxresil {

struct RecoveryPlan {
    PatchList patches;          // in the order the planner produced them (a later one wins)
    std::string kind;           // label naming the repair ("raw-adts-length", "flv-prevtag" ...)
    std::string evidence;       // why the planner believes in it
    // Reopen with the FLV demuxer's PreviousTagSize check off; a plan may
    // carry only this.
    bool ignoreFlvPrevTag = false;
    std::int64_t firstOffset = -1;  // start of the repaired byte range, -1 unset
    std::int64_t lastOffset = -1;   // its end (exclusive), -1 unset
    bool stop = false;              // the planner asks its caller to stop trying
    // The plan adds bytes past the physical end on purpose (a rebuilt index):
    // without it, patches reaching far past the end are refused.
    bool appends = false;

    bool empty() const { return patches.empty() && !ignoreFlvPrevTag; }
};

}  // namespace qxresil
