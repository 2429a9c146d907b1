// qx::MkvRecovery: the Matroska family's recovery state of the open file,
// held by the demuxer's reader and made anew at every open: the FLAC lacing
// repair's state (qxresil::MkvFlacRepairState, which the repair reaches
// through RecoveryHost::mkvFlacRepairState and which loadFlacTracks fills
// once per file when the repair asks, RecoveryHost::loadMkvFlacTracks) and
// the track entries the legality test of skipped bytes judges blocks by
// (filled by the test itself).
//
// Threads: the demux owner's. The one position another thread hands over,
// an audio packet that failed to decode, is published through the
// demuxer's atomic (Demuxer::notePendingFlacLacingPos), never written here.
#pragma once

#include "io/AbortTest.hpp"
#include "io/MkvFlacRepairState.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryRegistry.hpp"

#include <cstdint>
#include <functional>

namespace qx {

struct MkvRecovery {
    // Runs a callback over a positional reader of the open file (patches laid
    // over) and its size; false when it did not run.
    using FileReaderRun = std::function<bool(const std::function<void(const PositionalReader&, std::int64_t)>&)>;

    qxresil::MkvFlacRepairState flacLacing;
    MkvTrackCache tracks;
    // The Segment's extent was checked against the file at the final end of
    // file (truncation evidence; once per session).
    bool segmentChecked = false;

    // The FLAC and AC-3 tracks and the first Cluster, read from the Tracks
    // element the first time (not again after an abort stopped it); true
    // when the file has a FLAC, AC-3 or E-AC-3 track.
    bool loadFlacTracks(const FileReaderRun& run, const qxresil::AbortTest& abort);
};

}  // namespace qx
