// qx::MkvRecovery: the Matroska family's recovery state of the open file,
// held by the demuxer's reader and made anew at every open: the FLAC lacing
// repair's state (qxresil::MkvFlacRepairState, which the repair reaches
// through RecoveryHost::mkvFlacRepairState and the demuxer fills once per
// file, Demuxer::loadMkvFlacTracks) and the track entries the legality test
// of skipped bytes judges blocks by (filled by the test itself).
//
// Threads: the demux owner's. The one position another thread hands over,
// an audio packet that failed to decode, is published through the
// demuxer's atomic (Demuxer::notePendingFlacLacingPos), never written here.
#pragma once

#include "io/MkvFlacRepairState.hpp"
#include "io/RecoveryRegistry.hpp"

namespace qx {

struct MkvRecovery {
    qxresil::MkvFlacRepairState flacLacing;
    MkvTrackCache tracks;
};

}  // namespace qx
