// The program stream PES length repair as the transport and program stream
// family's recovery state asks it, and the transport stream's key-frame
// interval estimate.
#include "demux/TsPsRecovery.hpp"

#include "demux/RepairCalls.hpp"

#include <cstdint>

namespace qx {

void TsPsRecovery::noteKeyframePtsUs(std::int64_t ptsUs) {
    std::int64_t d;
    if (lastKeyUs != INT64_MIN && !__builtin_sub_overflow(ptsUs, lastKeyUs, &d) && d > 0 && d <= kMaxKeyIntervalUs)
        keyIntervalUs = keyIntervalUs <= 0 ? d : keyIntervalUs + (d - keyIntervalUs) / 4;
    lastKeyUs = ptsUs;
}

bool TsPsRecovery::askPesLength(const RepairCalls& calls, std::int64_t pesOffset) {
    if (!calls.active()) return false;
    ++pesAttempts;
    const bool repaired = calls.ask(&RecoveryRegistry::attemptPsPesRecovery, pesOffset);
    if (repaired) ++pesRepairs;
    return repaired;
}

}  // namespace qx
