// The read path's extension points. Each declines (or does nothing), which the
// read path treats exactly as a repair, jump or check that found nothing to do.
// TODO(content map): the jumps over cuts and noise (mkvContent*, tsSyncAtPos, mp4PacketGarbage).
// TODO(AV1 Annex B): the tail drain.
// TODO(damage map): the truncation evidence at end of file and the lane scratch buffers.
// TODO(container repairs): the triggers of the read-time repairs over a delivered packet.
#include "demux/Demuxer.hpp"

namespace qx {

void Demuxer::mkvContentMergeJob() {}
bool Demuxer::mkvContentPrepare() { return false; }
bool Demuxer::mkvContentJumpAfterCut(AVPacket*, int&) { return false; }
// Unknown sync: the error is returned as it is.
bool Demuxer::tsSyncAtPos(std::int64_t) { return true; }
bool Demuxer::mp4PacketGarbage(const AVPacket*) { return false; }
void Demuxer::attemptAnnexBTailDrain(AVPacket*, int&) {}
void Demuxer::noteTruncationEvidenceAtEof() {}
void Demuxer::releaseLaneScratch() {}
bool Demuxer::runReadTimeRepairTriggers(AVPacket*, int&) { return false; }

}  // namespace qx
