// qx::ChunkedRecovery: the recovery state of the open file for the chunked
// containers (AVI, RealMedia, FLV), held by the demuxer's reader and made
// anew at every open: the FLV repairs' state (qxresil::FlvRepairState, which
// the repairs reach through RecoveryHost::flvRepairState), the AVI index
// check's cursor per stream (cleared by a seek) and the one-time checks
// already made (the AVI index until its first finding, the FLV phantom
// stream count).
//
// Threads: the demux owner's.
#pragma once

#include "io/FlvRepairState.hpp"

#include <cstdint>
#include <vector>

namespace qx {

struct ChunkedRecovery {
    qxresil::FlvRepairState flv;
    // Per stream: the index entry the AVI check walks from (-1 none).
    std::vector<std::int32_t> aviCursors;
    bool aviIndexChecked = false;
    bool flvExplosionChecked = false;
};

}  // namespace qx
