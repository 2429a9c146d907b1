#include "repair/ContainerRepairs.hpp"

#include "io/PatchedReader.hpp"
#include "io/RecoveryRegistry.hpp"
#include "repair/AsfRepairs.hpp"
#include "repair/ContainerSignature.hpp"
#include "repair/EarlyEofRepair.hpp"
#include "repair/FlacTailScan.hpp"
#include "repair/FragmentChainRepair.hpp"
#include "repair/FrameCarving.hpp"
#include "repair/MkvHeaderCrc.hpp"
#include "repair/Mp4InferredRecovery.hpp"
#include "repair/Mp4MetadataConsistency.hpp"
#include "repair/TsEvidenceScans.hpp"

#include <mutex>

namespace qxresil {

void installContainerRepairs() {
    static std::once_flag once;
    std::call_once(once, [] {
        qx::RecoveryRegistry registry;
        // TODO(MP4 open-time planner): openPlanners (the open-failure planner
        // with its Ogg and raw AC-3 turns; it takes over the ASF packet-size
        // and signature planners registered below as its last turns).
        // TODO(Matroska region repair): planRegion.
        // TODO(skipped-gap legality): gapIsLegalData.
        // TODO(early end-of-file repairs): the FLV and AVI turns of planEarlyEofRepair.
        // TODO(PMT stream type repair): tryTsPmtReopen.
        // TODO(transport header repair): tryTsTransportReopen, attemptTsTransportRecovery.
        // TODO(transport stream recovery lanes): ensureTsRecoveryPids.
        // TODO(AVI repairs): tryAviChunkSizeReopen, attemptAviChunkSizeRecovery.
        // TODO(MP4 composition-offset trial): tryMp4CttsRecovery, applyMp4CttsTrial.
        // TODO(RealMedia stream-map repair): tryRmStreamMapReopen.
        // TODO(raw audio frame repair): tryRawAudioFramesReopen, attemptRawAudioFrameRecovery.
        // TODO(FLV repairs): tryFlvAvcSubtypeReopen, attemptFlvAvcSubtypeRecovery,
        // attemptFlvStreamExplosionRecovery.
        // TODO(ADTS repair in transport streams): tryTsAdtsReopen, attemptTsAdtsRecovery.
        // TODO(Matroska FLAC lacing repair): tryMkvFlacLacingReopen, attemptMkvFlacLacingRecovery.
        // TODO(transport stream video PES header repair): tryTsPesHeaderReopen, attemptTsPesHeaderRecovery.
        // TODO(MP4 sample-table repairs): attemptMp4SampleTableRecovery, resetMp4RepairState.
        // TODO(fragment realignment and checks): attemptFmp4RealignRecovery, attemptFmp4FragmentCheck.
        // TODO(MPEG-PS PES length repair): attemptPsPesRecovery.
        // TODO(MPEG-2 sequence header repair): attemptMpeg2SeqHeaderFix.
        // TODO(H.264 PPS entropy repair): attemptH264PpsEntropyFix.
        // TODO(MP4 open-time planner): asks the fragment chain itself, after the sample-table repairs.
        registry.openPlanners.push_back(&planFmp4ChainAtOpen);
        // Until the MP4 open-time planner runs them as its own turns: the ASF
        // packet size of a file that starts with the ASF header, then the
        // signature rebuild, each over the bytes as the patches accepted so
        // far show them.
        registry.openPlanners.push_back([](const std::string&, const PatchList& accepted,
                                           const qx::PositionalReader& reader, std::int64_t size) {
            return planAsfPacketSizeAtOpen(accepted.empty() ? reader : patchedReader(reader, accepted), size, {});
        });
        registry.openPlanners.push_back([](const std::string&, const PatchList& accepted,
                                           const qx::PositionalReader& reader, std::int64_t size) {
            return planContainerSignature(accepted.empty() ? reader : patchedReader(reader, accepted), size);
        });
        registry.planContainerSignature = [](const qx::PositionalReader& reader, std::int64_t size,
                                             const qx::RecoveryRegistry::Stop&) {
            return planContainerSignature(reader, size);
        };
        registry.planEarlyEof = &planEarlyEofRepair;
        registry.tryAsfGeometryReopen = &tryAsfGeometryReopen;
        registry.attemptAsfPayloadCountRecovery = &attemptAsfPayloadCountRecovery;
        registry.attemptAsfObjectRecovery = &attemptAsfObjectRecovery;
        registry.planMoovLostCarve = [](const qx::PositionalReader& reader, std::int64_t size,
                                        const qx::RecoveryRegistry::Stop& stop) {
            return planMoovLostCarve(reader, size, stop);
        };
        registry.planMp4InferredRecovery = [](const qx::ReadSourceView& view, const qx::RecoveryRegistry::Stop& stop) {
            RecoveryPlan none;
            if (!view.read || !view.alive || view.size < 1) return none;
            qxtrial::Mp4InferredResult result =
                qxtrial::planMp4InferredRecovery(view, stop ? &stop : nullptr, qxtrial::kOpenInferredLimits);
            // Adopted only while the source still answers and the open goes on.
            if (result.status != qxtrial::kInferredPlanMade || !view.alive() || (stop && stop())) return none;
            return std::move(result.plan);
        };
        registry.tryMp4MetadataReopen = &tryMp4MetadataReopen;
        registry.tryMkvHeaderReopen = &tryMkvHeaderReopen;
        registry.tsProbeZeroFill = &tsProbeZeroFill;
        registry.tsScanPcrDelta = &tsScanPcrDelta;
        registry.flacTailReadLength = &qx::flacTailReadLength;
        registry.flacLastFrameEndSampleInTail = &qx::flacLastFrameEndSampleInTail;
        qx::installRecoveryRegistry(std::move(registry));
    });
}

}  // namespace qxresil
