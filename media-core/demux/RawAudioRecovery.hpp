// qx::RawAudioRecovery: the raw audio family's recovery state of the open
// file (raw ADTS AAC, AC-3 and E-AC-3 elementary files), held by the
// demuxer's reader and made anew at every open: the frame-length repairs'
// state (qxresil::RawAudioRepairState, which the repairs reach through
// RecoveryHost::rawAudioRepairState).
//
// The family's steps are its own, made through the demuxer's
// ContainerStepHost: the search for the end of a FLAC file's last complete
// frame, the open's frame check and the read path's one-shot frame check.
//
// Threads: the demux owner's.
#pragma once

#include "io/RawAudioRepairState.hpp"

#include <cstddef>
#include <cstdint>

struct AVPacket;

namespace qx {

class ContainerStepHost;
class RepairCalls;

struct RawAudioRecovery {
    qxresil::RawAudioRepairState frames;
    // An MP3 file's last frame header was checked at the final end of file
    // (truncation evidence; once per session).
    bool mp3HeaderChecked = false;

    // In an open FLAC file: the sample number at the end of its last complete
    // frame, found in the file's tail (patches laid over) by the repairs'
    // tail scan, given its 34-byte STREAMINFO; false when none is found, the
    // input is not FLAC or the registry has no scan.
    static bool flacLastFrameEndSample(ContainerStepHost& host, const RepairCalls& calls,
                                       const std::uint8_t* streamInfo, std::size_t len, std::uint64_t* outSample);

    // The open-time check of a raw audio file while recovery is on and the
    // open not aborted: the frame-length repair (raw-audio).
    void runOpenChecks(ContainerStepHost& host, const RepairCalls& calls);
    // The read path's one-shot check of a delivered packet (with a position)
    // of a raw audio file: the frame repair at its position; true when it
    // repaired the source.
    bool oneShotCheck(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt);
    // The read path starts afresh (a new media session).
    void resetForSession() { mp3HeaderChecked = false; }
};

}  // namespace qx
