// The demuxer's calls into the container repairs: the open-time checks and
// the read-time repairs of the containers, each made through the
// recovery registry the demuxer took at its construction. A repair the
// registry does not hold declines, which the open pipeline and the read path
// treat exactly as a repair that found nothing to do; with container recovery
// switched off (QX_RESILIENT=0) every repair declines here.
#include "demux/Demuxer.hpp"

namespace qx {

namespace {

template <class Routine, class... Args>
bool ask(bool enabled, const Routine& routine, Demuxer& host, Args&&... args) {
    return enabled && !host.aborted() && routine && routine(host, std::forward<Args>(args)...);
}

}  // namespace

void Demuxer::watchDelivery(std::int64_t offset, const std::uint8_t* data, int length) {
    if (isMpegTs_ && resilient_ && recovery_->watchTsDelivery) recovery_->watchTsDelivery(*this, offset, data, length);
    // The ASF watch also sees the first open's deliveries, before the format is known: it arms on the header.
    if ((isAsf_ || formatName_.empty()) && resilient_ && recovery_->watchAsfDelivery)
        recovery_->watchAsfDelivery(*this, offset, data, length);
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
void Demuxer::resetMp4RepairState() {
    if (recovery_->resetMp4RepairState) recovery_->resetMp4RepairState(*this);
}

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
bool Demuxer::attemptMp4SampleTableRecovery(std::int64_t pos) {
    if (!resilient_ || aborted()) return false;
    ++readRecovery_.counters.mp4TableAttempts;
    const bool repaired = ask(true, recovery_->attemptMp4SampleTableRecovery, *this, pos);
    if (repaired) ++readRecovery_.counters.mp4TableRepairs;
    return repaired;
}
bool Demuxer::attemptFmp4RealignRecovery(std::int64_t pos) {
    if (!resilient_ || aborted()) return false;
    ++readRecovery_.counters.fmp4RealignAttempts;
    return ask(true, recovery_->attemptFmp4RealignRecovery, *this, pos);
}
bool Demuxer::attemptFmp4FragmentCheck(std::int64_t pos) {
    return ask(resilient_, recovery_->attemptFmp4FragmentCheck, *this, pos);
}
bool Demuxer::attemptPsPesRecovery(std::int64_t pesOffset) {
    if (!resilient_ || aborted()) return false;
    ++readRecovery_.counters.psPesAttempts;
    const bool repaired = ask(true, recovery_->attemptPsPesRecovery, *this, pesOffset);
    if (repaired) ++readRecovery_.counters.psPesRepairs;
    return repaired;
}
bool Demuxer::attemptAviChunkSizeRecovery(std::int64_t targetUs, const std::string& text) {
    return ask(resilient_, recovery_->attemptAviChunkSizeRecovery, *this, targetUs, text);
}
bool Demuxer::attemptAsfPayloadCountRecovery(std::int64_t pos) {
    return ask(resilient_, recovery_->attemptAsfPayloadCountRecovery, *this, pos);
}
bool Demuxer::attemptMkvFlacLacingRecovery(std::int64_t pos) {
    return ask(resilient_, recovery_->attemptMkvFlacLacingRecovery, *this, pos);
}
bool Demuxer::attemptRawAudioFrameRecovery(std::int64_t pos) {
    return ask(resilient_, recovery_->attemptRawAudioFrameRecovery, *this, pos);
}
bool Demuxer::attemptFlvAvcSubtypeRecovery(std::int64_t pos) {
    return ask(resilient_, recovery_->attemptFlvAvcSubtypeRecovery, *this, pos);
}
bool Demuxer::applyMp4CttsTrial() { return ask(resilient_, recovery_->applyMp4CttsTrial, *this); }
bool Demuxer::attemptFlvStreamExplosionRecovery() {
    return ask(resilient_, recovery_->attemptFlvStreamExplosionRecovery, *this);
}
bool Demuxer::attemptMpeg2SeqHeaderFix(AVPacket& pkt) {
    return ask(resilient_, recovery_->attemptMpeg2SeqHeaderFix, *this, pkt);
}
bool Demuxer::attemptH264PpsEntropyFix(AVPacket& pkt) {
    return ask(resilient_, recovery_->attemptH264PpsEntropyFix, *this, pkt);
}
bool Demuxer::reapplyH264PpsEntropyFix(AVPacket& pkt) {
    return ask(resilient_, recovery_->reapplyH264PpsEntropyFix, *this, pkt);
}

}  // namespace qx
