// The program stream PES length repair as the transport and program stream
// family's recovery state asks it.
#include "demux/TsPsRecovery.hpp"

#include "demux/RepairCalls.hpp"

namespace qx {

bool TsPsRecovery::askPesLength(const RepairCalls& calls, std::int64_t pesOffset) {
    if (!calls.active()) return false;
    ++pesAttempts;
    const bool repaired = calls.ask(&RecoveryRegistry::attemptPsPesRecovery, pesOffset);
    if (repaired) ++pesRepairs;
    return repaired;
}

}  // namespace qx
