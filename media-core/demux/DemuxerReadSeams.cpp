// Where the later pieces of the read path plug in. Until they exist each seam
// declines (or does nothing), which the read path treats exactly as a repair,
// jump or check that found nothing to do:
// - the content map and its jumps over cuts and noise (mkvContent*, tsSyncAtPos, mp4PacketGarbage);
// - the AV1 Annex B tail drain;
// - the growing file's refresh at a structural end of file;
// - the truncation evidence at end of file and the lane scratch buffers;
// - the triggers of the read-time repairs over a delivered packet.
#include "demux/Demuxer.hpp"

namespace qx {

void Demuxer::mkvContentMergeJob() {}
bool Demuxer::mkvContentPrepare() { return false; }
bool Demuxer::mkvContentJumpAfterCut(AVPacket*, int&) { return false; }
// Unknown sync: the error is returned as it is.
bool Demuxer::tsSyncAtPos(std::int64_t) { return true; }
bool Demuxer::mp4PacketGarbage(const AVPacket*) { return false; }
void Demuxer::attemptAnnexBTailDrain(AVPacket*, int&) {}
int Demuxer::growthRefreshOnStructuralEof() { return 0; }
void Demuxer::noteTruncationEvidenceAtEof() {}
void Demuxer::releaseLaneScratch() {}
bool Demuxer::runReadTimeRepairTriggers(AVPacket*, int&) { return false; }

}  // namespace qx
