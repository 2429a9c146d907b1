// The demuxer's calls into the container repairs: the misdetection repair,
// the open-time checks and the read-time repairs, each made through the
// recovery registry the demuxer took at its construction. A repair the
// registry does not hold declines, which the open pipeline and the read path
// treat exactly as a repair that found nothing to do; with container recovery
// switched off (QX_RESILIENT=0) every repair declines here.
#include "demux/Demuxer.hpp"

namespace qx {

namespace {

template <class Routine, class... Args>
bool ask(bool enabled, const Routine& routine, RecoveryHost& host, Args&&... args) {
    return enabled && routine && routine(host, std::forward<Args>(args)...);
}

}  // namespace

bool Demuxer::tryFixedHeaderReopenAfterMisdetect(const std::string& path) {
    return ask(resilient_, recovery_->tryFixedHeaderReopenAfterMisdetect, *this, path);
}
bool Demuxer::tryTsPmtReopen(bool strict) { return ask(resilient_, recovery_->tryTsPmtReopen, *this, strict); }
bool Demuxer::tryTsTransportReopen(bool strict) { return ask(resilient_, recovery_->tryTsTransportReopen, *this, strict); }
bool Demuxer::ensureTsRecoveryPids() { return ask(resilient_, recovery_->ensureTsRecoveryPids, *this); }
bool Demuxer::tryAviChunkSizeReopen() { return ask(resilient_, recovery_->tryAviChunkSizeReopen, *this); }
bool Demuxer::tryMp4MetadataReopen() { return ask(resilient_, recovery_->tryMp4MetadataReopen, *this); }
bool Demuxer::tryMp4CttsRecovery() { return ask(resilient_, recovery_->tryMp4CttsRecovery, *this); }
bool Demuxer::tryMkvHeaderReopen() { return ask(resilient_, recovery_->tryMkvHeaderReopen, *this); }
bool Demuxer::tryAsfGeometryReopen() { return ask(resilient_, recovery_->tryAsfGeometryReopen, *this); }
bool Demuxer::tryRmStreamMapReopen() { return ask(resilient_, recovery_->tryRmStreamMapReopen, *this); }
bool Demuxer::tryRawAudioFramesReopen() { return ask(resilient_, recovery_->tryRawAudioFramesReopen, *this); }
bool Demuxer::tryFlvAvcSubtypeReopen() { return ask(resilient_, recovery_->tryFlvAvcSubtypeReopen, *this); }
bool Demuxer::tryTsAdtsReopen() { return ask(resilient_, recovery_->tryTsAdtsReopen, *this); }
bool Demuxer::tryMkvFlacLacingReopen() { return ask(resilient_, recovery_->tryMkvFlacLacingReopen, *this); }
bool Demuxer::tryTsPesHeaderReopen() { return ask(resilient_, recovery_->tryTsPesHeaderReopen, *this); }
bool Demuxer::tryNoPlayableTrackReopen(const std::string& path, bool analyze) {
    return ask(resilient_, recovery_->tryNoPlayableTrackReopen, *this, path, analyze);
}
void Demuxer::resetMp4RepairState() {
    if (recovery_->resetMp4RepairState) recovery_->resetMp4RepairState(*this);
}

bool Demuxer::attemptEarlyEofRecovery() { return ask(resilient_, recovery_->attemptEarlyEofRecovery, *this); }
bool Demuxer::attemptVideoTrackIsolation() { return ask(resilient_, recovery_->attemptVideoTrackIsolation, *this); }
bool Demuxer::attemptTsTransportRecovery(std::int64_t pos, bool atEof) {
    return ask(resilient_, recovery_->attemptTsTransportRecovery, *this, pos, atEof);
}
bool Demuxer::attemptTsAdtsRecovery(std::int64_t pos, bool atEof) {
    return ask(resilient_, recovery_->attemptTsAdtsRecovery, *this, pos, atEof);
}
bool Demuxer::attemptTsPesHeaderRecovery(std::int64_t pos, bool atEof) {
    return ask(resilient_, recovery_->attemptTsPesHeaderRecovery, *this, pos, atEof);
}
bool Demuxer::attemptAsfObjectRecovery(std::int64_t pos, bool atEof) {
    return ask(resilient_, recovery_->attemptAsfObjectRecovery, *this, pos, atEof);
}
bool Demuxer::attemptReadErrorRecovery(int err, std::int64_t from, std::int64_t to) {
    return ask(resilient_, recovery_->attemptReadErrorRecovery, *this, err, from, to);
}

}  // namespace qx
