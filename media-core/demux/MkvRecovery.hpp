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
// the final end of file, the isolation of a video track that cannot be
// demuxed, the open's checks, and the read path's one-shot FLAC lacing check.
//
// Threads: the demux owner's. The one position another thread hands over,
// an audio packet that failed to decode, is published through the
// demuxer's atomic (Demuxer::notePendingFlacLacingPos), never written here.
#pragma once

#include "io/MkvFlacRepairState.hpp"
#include "io/RecoveryRegistry.hpp"

namespace qx {

class ContainerStepHost;
class RepairCalls;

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

    // The open-time checks of a Matroska file while recovery is on and the
    // open not aborted, in this order, each under its label: the header
    // repair (mkv-crc), then the FLAC lacing repair (mkv-flac).
    void runOpenChecks(ContainerStepHost& host, const RepairCalls& calls);
    // The read path's one-shot check of an audio packet at failedPos that
    // failed to decode (-1 none): the FLAC lacing repair, asked whatever the
    // container (the repair itself tells a Matroska file with such tracks);
    // true when it repaired the source.
    static bool checkFlacLacing(const RepairCalls& calls, std::int64_t failedPos);
    // The read path starts afresh (a new media session).
    void resetForSession() { segmentChecked = false; }
};

}  // namespace qx
