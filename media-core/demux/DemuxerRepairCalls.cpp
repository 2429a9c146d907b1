// The repairs of the containers that the demuxer counts per source, and the
// local I/O's delivery watch. Every other repair is asked where the open
// pipeline or the read path needs it, through repairs_ (demux/RepairCalls.hpp):
// a repair the registry does not hold, or any repair while container recovery
// is off (QX_RESILIENT=0), declines.
#include "demux/Demuxer.hpp"

namespace qx {

void Demuxer::watchDelivery(std::int64_t offset, const std::uint8_t* data, int length) {
    if (isMpegTs_) repairs_.watch(&RecoveryRegistry::watchTsDelivery, offset, data, length);
    // The ASF watch also sees the first open's deliveries, before the format is known: it arms on the header.
    if (isAsf_ || formatName_.empty()) repairs_.watch(&RecoveryRegistry::watchAsfDelivery, offset, data, length);
}

bool Demuxer::attemptMp4SampleTableRecovery(std::int64_t pos) {
    if (!resilient_ || aborted()) return false;
    ++readRecovery_.mp4.tableAttempts;
    const bool repaired = repairs_.ask(&RecoveryRegistry::attemptMp4SampleTableRecovery, pos);
    if (repaired) ++readRecovery_.mp4.tableRepairs;
    return repaired;
}
bool Demuxer::attemptFmp4RealignRecovery(std::int64_t pos) {
    if (!resilient_ || aborted()) return false;
    ++readRecovery_.mp4.realignAttempts;
    return repairs_.ask(&RecoveryRegistry::attemptFmp4RealignRecovery, pos);
}
bool Demuxer::attemptPsPesRecovery(std::int64_t pesOffset) {
    if (!resilient_ || aborted()) return false;
    ++readRecovery_.tsPs.pesAttempts;
    const bool repaired = repairs_.ask(&RecoveryRegistry::attemptPsPesRecovery, pesOffset);
    if (repaired) ++readRecovery_.tsPs.pesRepairs;
    return repaired;
}

}  // namespace qx
