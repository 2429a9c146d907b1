// qx::AnnexBTailDrain: the AV1 Annex B family's read-path state of the open
// file (Demuxer::attemptAnnexBTailDrain, DemuxerAnnexBTail.cpp): whether the
// one drain of a cut last temporal unit allowed per seek or open was given,
// the file end it drained to (-1 none), and the last delivered packet of the
// Annex B video stream, where the cut unit begins.
//
// Threads: the demux owner's.
#pragma once

#include <cstdint>

namespace qx {

struct AnnexBTailDrain {
    struct LastPacket {
        std::int64_t pos = -1, pts = 0, dts = 0, duration = 0;
    };
    bool used = false;
    std::int64_t drainedEnd = -1;
    LastPacket last;

    // A seek or an open: the drain may be given again.
    void allowAgain() {
        used = false;
        drainedEnd = -1;
    }
};

}  // namespace qx
