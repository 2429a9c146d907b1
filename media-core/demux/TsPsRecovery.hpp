// qx::TsPsRecovery: the MPEG transport and program stream family's recovery
// state of the open file, held by the demuxer's reader and made anew at every
// open: the transport stream repair lanes' state (qxresil::TsRecoveryLaneState,
// which the repairs reach through RecoveryHost::tsLaneState), and the program
// stream pack chain walk of the read path with the budget of the PES length
// repair it calls.
//
// The walk keeps one window of the file's bytes between packets. It is taken
// anew when the bytes it came from change (a new file, new patches: the
// overlay stamp) and never crosses from one open file into the next.
//
// Threads: the demux owner's.
#pragma once

#include "demux/PackChain.hpp"
#include "demux/ReadTimeTriggers.hpp"
#include "io/TsLaneState.hpp"

#include <cstdint>
#include <vector>

namespace qx {

class RepairCalls;

struct TsPsRecovery {
    qxresil::TsRecoveryLaneState lanes;

    // The program stream walk: where the last video packet the walk saw
    // started (-1: none since the open or the last seek), its window and the
    // bytes the window shows.
    std::int64_t lastPacketPos = -1;
    PackChainScratch packScratch;
    qxresil::OverlayStamp packStamp;
    // The PES length repair asked and accepted in this file.
    int pesAttempts = 0, pesRepairs = 0;
    // The MPEG-1/2 sequence header check of program streams and raw MPEG
    // video (cleared with the repair triggers' state).
    Mpeg2SequenceCheck mpeg2Seq;
    // The MPEG-TS key-frame interval estimate: the interval, and the time of
    // the last key packet it was taken from (cleared with the read path).
    std::int64_t keyIntervalUs = 0;
    std::int64_t lastKeyUs = INT64_MIN;

    // Asks the PES length repair for the header at pesOffset and counts it;
    // false, and nothing counted, while recovery is off or the demuxer aborts.
    bool askPesLength(const RepairCalls& calls, std::int64_t pesOffset);

    // Frees the walk's window (128 KiB) once the stream has ended; a walk
    // after a seek back reads a new one.
    void releasePackWindow() {
        std::vector<std::uint8_t>().swap(packScratch.window);
        packScratch.windowStart = -1;
    }

    // Drops the window when it shows other bytes than the source's now.
    void keepWindowFor(const qxresil::OverlayStamp& now) {
        if (packStamp.sameBytes(now)) return;
        packScratch.windowStart = -1;
        packStamp = now;
    }
};

}  // namespace qx
