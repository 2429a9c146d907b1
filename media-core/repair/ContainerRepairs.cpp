#include "repair/ContainerRepairs.hpp"

#include "io/RecoveryRegistry.hpp"
#include "repair/FlacTailScan.hpp"
#include "repair/TsEvidenceScans.hpp"

#include <mutex>

namespace qxresil {

void installContainerRepairs() {
    static std::once_flag once;
    std::call_once(once, [] {
        qx::RecoveryRegistry registry;
        // TODO(container repairs): the open-phase planners, the open-time
        // checks and the read-time repairs of each container.
        registry.tsProbeZeroFill = &tsProbeZeroFill;
        registry.tsScanPcrDelta = &tsScanPcrDelta;
        registry.flacTailReadLength = &qx::flacTailReadLength;
        registry.flacLastFrameEndSampleInTail = &qx::flacLastFrameEndSampleInTail;
        qx::installRecoveryRegistry(std::move(registry));
    });
}

}  // namespace qxresil
