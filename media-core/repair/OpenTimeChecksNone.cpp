// The open-time checks and the misdetection repair: each plans one kind of
// container repair and reopens in place when it is accepted. No repairs exist
// yet: every check leaves the context as it is and reports that it repaired
// nothing. The container repairs replace these one by one.
#include "demux/Demuxer.hpp"

namespace qx {

bool Demuxer::tryFixedHeaderReopenAfterMisdetect(const std::string&) { return false; }
bool Demuxer::tryTsPmtReopen(bool) { return false; }
bool Demuxer::tryTsTransportReopen(bool) { return false; }
bool Demuxer::ensureTsRecoveryPids() { return false; }
bool Demuxer::tryAviChunkSizeReopen() { return false; }
bool Demuxer::tryMp4MetadataReopen() { return false; }
bool Demuxer::tryMp4CttsRecovery() { return false; }
bool Demuxer::tryMkvHeaderReopen() { return false; }
bool Demuxer::tryAsfGeometryReopen() { return false; }
bool Demuxer::tryRmStreamMapReopen() { return false; }
bool Demuxer::tryRawAudioFramesReopen() { return false; }
bool Demuxer::tryFlvAvcSubtypeReopen() { return false; }
bool Demuxer::tryTsAdtsReopen() { return false; }
bool Demuxer::tryMkvFlacLacingReopen() { return false; }
bool Demuxer::tryTsPesHeaderReopen() { return false; }
bool Demuxer::tryNoPlayableTrackReopen(const std::string&, bool) { return false; }
void Demuxer::resetMp4RepairState() {}

}  // namespace qx
