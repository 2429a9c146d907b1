// qx::RawAudioRecovery: the raw audio family's recovery state of the open
// file (raw ADTS AAC, AC-3 and E-AC-3 elementary files), held by the
// demuxer's reader and made anew at every open: the frame-length repairs'
// state (qxresil::RawAudioRepairState, which the repairs reach through
// RecoveryHost::rawAudioRepairState).
//
// Threads: the demux owner's.
#pragma once

#include "io/RawAudioRepairState.hpp"

namespace qx {

struct RawAudioRecovery {
    qxresil::RawAudioRepairState frames;
    // An MP3 file's last frame header was checked at the final end of file
    // (truncation evidence; once per session).
    bool mp3HeaderChecked = false;
};

}  // namespace qx
