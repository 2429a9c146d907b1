// qx::AnnexBTailDrain: the AV1 Annex B family's read-path step and its state
// of the open file: whether the one drain of a cut last temporal unit allowed
// per seek or open was given, the file end it drained to (-1 none), and the
// last delivered packet of the Annex B video stream, where the cut unit
// begins. The drain reads through the demuxer's ContainerStepHost.
//
// The end of an AV1 Annex B file cut inside its last temporal unit: at such
// an end of a local, unchanged, non-growing file the drain reads the cut
// unit itself and delivers its complete OBUs as one packet (AnnexBTailDrain.cpp).
//
// Threads: the demux owner's.
#pragma once

#include <cstdint>

struct AVPacket;

namespace qx {

class ContainerStepHost;

struct AnnexBTailDrain {
    struct LastPacket {
        std::int64_t pos = -1, pts = 0, dts = 0, duration = 0;
    };
    bool used = false;
    std::int64_t drainedEnd = -1;
    LastPacket last;

    // At an end of file (result AVERROR_EOF or AVERROR_INVALIDDATA) of an
    // AV1 Annex B input that does not grow: replaces pkt with the cut unit's
    // complete OBUs (result 0), turns the repeated report of a drained unit
    // into the end of file, or leaves both as they are.
    void attempt(ContainerStepHost& host, AVPacket* pkt, int& result);
    // A seek or an open: the drain may be given again.
    void allowAgain() {
        used = false;
        drainedEnd = -1;
    }
};

}  // namespace qx
