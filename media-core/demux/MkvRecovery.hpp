// qx::MkvRecovery: the Matroska family's recovery state of the open file,
// held by the demuxer's reader and made anew at every open: the FLAC lacing
// repair's state (qxresil::MkvFlacRepairState, which the repair reaches
// through RecoveryHost::mkvFlacRepairState and which loadFlacTracks fills
// once per file when the repair asks, RecoveryHost::loadMkvFlacTracks), the
// track entries the legality test of skipped bytes judges blocks by (filled
// by the test itself), and the family's one-time checks already made.
//
// The family's steps are its own, made through the demuxer's
// ContainerStepHost: the FLAC tracks' loading, the Segment extent check at
// the final end of file and the isolation of a video track that cannot be
// demuxed.
//
// Threads: the demux owner's. The one position another thread hands over,
// an audio packet that failed to decode, is published through the
// demuxer's atomic (Demuxer::notePendingFlacLacingPos), never written here.
#pragma once

#include "io/MkvFlacRepairState.hpp"
#include "io/RecoveryRegistry.hpp"

namespace qx {

class ContainerStepHost;

struct MkvRecovery {
    qxresil::MkvFlacRepairState flacLacing;
    MkvTrackCache tracks;
    // The Segment's extent was checked against the file at the final end of
    // file (truncation evidence; once per session).
    bool segmentChecked = false;
    // The selected video track was tried alone (once per source).
    bool isolationTried = false;

    // In an open Matroska file with a local source: the FLAC and AC-3 tracks
    // and the first Cluster, read from the Tracks element (patches laid over)
    // the first time (not again after an abort stopped it); true when the
    // file has a FLAC, AC-3 or E-AC-3 track.
    bool loadFlacTracks(ContainerStepHost& host);
    // At the final end of file (once per session; the caller asks only for
    // Matroska): a Segment whose declared extent reaches past the end of the
    // file, the file unchanged meanwhile, sets truncationEvidence.
    void checkSegmentExtentAtEof(ContainerStepHost& host, bool& truncationEvidence);
    // A Matroska video track that cannot be demuxed while its audio can
    // (nothing delivered yet, recovery on): with the video discarded, the
    // audio is read from the start; enough audio packets discard the track
    // for good (ContainerStepHost::noteVideoIsolated) and the audio plays
    // alone, else everything is put back as it was. Once per source; true
    // when isolated.
    bool isolateVideoTrack(ContainerStepHost& host);
};

}  // namespace qx
