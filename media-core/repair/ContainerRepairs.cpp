/*
 * Binds the slots of a qx::RecoveryRegistry to repair functions, so that code holding the registry
 * can call a repair without including its header. Four slots get small lambdas that adapt the
 * arguments; the others take the address of a function whose parameters already fit. No repair
 * runs here: the functions are only stored, and they run when a slot is called later. The table is
 * filled as a local object and handed over in one piece at the end, which is why the install call
 * has to stay behind the last assignment.
 */
#include "repair/ContainerRepairs.hpp"

#include "io/RecoveryRegistry.hpp"
#include "repair/AsfPacketWatch.hpp"
#include "repair/AsfRepairs.hpp"
#include "repair/AviRepairs.hpp"
#include "repair/CompositionOffsetTrial.hpp"
#include "repair/ContainerSignature.hpp"
#include "repair/EarlyEofRepair.hpp"
#include "repair/FlacTailScan.hpp"
#include "repair/FlvAvcWatch.hpp"
#include "repair/FlvRepairs.hpp"
#include "repair/H264PpsEntropyRepair.hpp"
#include "repair/MkvFlacLacing.hpp"
#include "repair/MkvHeaderCrc.hpp"
#include "repair/MkvRegionRepair.hpp"
#include "repair/Mp4MetadataConsistency.hpp"
#include "repair/Mp4ReadTimeRepairs.hpp"
#include "repair/OpenFailureChain.hpp"
#include "repair/RawAudioFrames.hpp"
#include "repair/RmStreamMap.hpp"
#include "repair/SkippedGapLegality.hpp"
#include "repair/TsAdtsLength.hpp"
#include "repair/TsEvidenceScans.hpp"
#include "repair/TsHeaderWatch.hpp"
#include "repair/TsPmtRepair.hpp"
#include "repair/Mpeg2SeqHeaderRepair.hpp"
#include "repair/PsPesLength.hpp"
#include "repair/TsPesHeaderLength.hpp"
#include "repair/TsRecoveryLanes.hpp"
#include "repair/TsTransportHeaderRepair.hpp"

#include <mutex>

namespace qxresil {

// Works through a function-local once flag, so it may be called from several threads: one caller
// fills and installs the registry, and the others wait until that is finished. If the body throws,
// std::call_once leaves the flag unset and the next call tries again.
void installContainerRepairs() {
    static std::once_flag once;
    std::call_once(once, [] {
        qx::RecoveryRegistry registry;
        // The planner takes its stop callback as a pointer and writes its result through an out
        // parameter, while the slot passes a reference and expects a returned plan. An empty
        // callback becomes nullptr here, so the planner can tell "no stop" from a callable one.
        registry.planOpenFailure = [](const qx::PositionalReader& reader, std::int64_t size,
                                      const PatchList& accepted, const qx::OpenFailureQuery& query,
                                      const qx::RecoveryRegistry::Stop& stop) {
            // Starts as a default plan, so that is what the caller gets when the planner writes
            // nothing into it.
            RecoveryPlan plan;
            planOpenFailure(reader, size, accepted, stop ? &stop : nullptr, query, &plan);
            return plan;
        };
        // The stop callback is dropped because the signature planner has no parameter for it; its
        // reads are small and bounded, so there is no long scan to interrupt.
        registry.planContainerSignature = [](const qx::PositionalReader& reader, std::int64_t size,
                                             const qx::RecoveryRegistry::Stop&) {
            return planContainerSignature(reader, size);
        };
        // The note pointer goes through unchanged, so whatever the planner writes there reaches
        // the slot's caller directly.
        registry.planRegion = [](const qx::PositionalReader& reader, std::int64_t size, std::int64_t from,
                                 std::int64_t to, const qx::RegionQuery& query, std::string* note,
                                 const qx::RecoveryRegistry::Stop& stop) {
            return planRegion(reader, size, from, to, query, note, stop ? &stop : nullptr);
        };
        registry.gapIsLegalData = [](const qx::PositionalReader& reader, std::int64_t size, std::int64_t from,
                                     std::int64_t to, const qx::GapQuery& query,
                                     const qx::RecoveryRegistry::Stop& stop) {
            return isLegalSkippedGap(reader, size, from, to, query, stop ? &stop : nullptr);
        };
        // From here on plain function addresses are enough. A changed parameter list in one of
        // these functions shows up as a compile error at its assignment, unless the types still
        // convert.
        registry.planEarlyEof = &planEarlyEofRepair;
        registry.tryAsfGeometryReopen = &tryAsfGeometryReopen;
        registry.attemptAsfPayloadCountRecovery = &attemptAsfPayloadCountRecovery;
        registry.attemptAsfObjectRecovery = &attemptAsfObjectRecovery;
        registry.tryMp4MetadataReopen = &tryMp4MetadataReopen;
        // This slot and the next belong together: the first starts the trial, the second applies
        // its verdict. With only the first set, trials would run and their patches would never be
        // used.
        registry.tryMp4CttsRecovery = &tryMp4CttsRecovery;
        registry.applyMp4CttsTrial = &applyMp4CttsTrial;
        registry.resetMp4RepairState = &resetMp4RepairState;
        registry.attemptMp4SampleTableRecovery = &attemptMp4SampleTableRecovery;
        registry.attemptFmp4RealignRecovery = &attemptFmp4RealignRecovery;
        registry.attemptFmp4FragmentCheck = &attemptFmp4FragmentCheck;
        registry.tryMkvHeaderReopen = &tryMkvHeaderReopen;
        registry.tryRmStreamMapReopen = &tryRmStreamMapReopen;
        registry.tryAviChunkSizeReopen = &tryAviChunkSizeReopen;
        registry.attemptAviChunkSizeRecovery = &attemptAviChunkSizeRecovery;
        registry.tryFlvAvcSubtypeReopen = &tryFlvAvcSubtypeReopen;
        registry.attemptFlvAvcSubtypeRecovery = &attemptFlvAvcSubtypeRecovery;
        registry.watchFlvDelivery = &watchFlvDelivery;
        registry.attemptFlvStreamExplosionRecovery = &attemptFlvStreamExplosionRecovery;
        registry.tryMkvFlacLacingReopen = &tryMkvFlacLacingReopen;
        registry.attemptMkvFlacLacingRecovery = &attemptMkvFlacLacingRecovery;
        registry.tryRawAudioFramesReopen = &tryRawAudioFramesReopen;
        registry.attemptRawAudioFrameRecovery = &attemptRawAudioFrameRecovery;
        registry.tryTsPmtReopen = &tryTsPmtReopen;
        registry.tryTsTransportReopen = &tryTsTransportReopen;
        registry.ensureTsRecoveryPids = &ensureTsRecoveryPids;
        registry.attemptTsTransportRecovery = &attemptTsTransportRecovery;
        registry.watchTsDelivery = &watchTsDelivery;
        registry.watchAsfDelivery = &watchAsfDelivery;
        registry.tryTsAdtsReopen = &tryTsAdtsReopen;
        registry.attemptTsAdtsRecovery = &attemptTsAdtsRecovery;
        registry.tryTsPesHeaderReopen = &tryTsPesHeaderReopen;
        registry.attemptTsPesHeaderRecovery = &attemptTsPesHeaderRecovery;
        registry.attemptMpeg2SeqHeaderFix = &attemptMpeg2SeqHeaderFix;
        registry.attemptPsPesRecovery = &attemptPsPesRecovery;
        registry.attemptH264PpsEntropyFix = &attemptH264PpsEntropyFix;
        registry.reapplyH264PpsEntropyFix = &reapplyH264PpsEntropyFix;
        registry.tsProbeZeroFill = &tsProbeZeroFill;
        registry.tsScanPcrDelta = &tsScanPcrDelta;
        // The two FLAC tail functions live in namespace qx, not qxresil, hence the qualified
        // names.
        registry.flacTailReadLength = &qx::flacTailReadLength;
        registry.flacLastFrameEndSampleInTail = &qx::flacLastFrameEndSampleInTail;
        // Moves the finished table out; the local registry must not be used after this line.
        qx::installRecoveryRegistry(std::move(registry));
    });
}

}  // namespace qxresil
