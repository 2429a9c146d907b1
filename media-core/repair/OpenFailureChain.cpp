#include "repair/OpenFailureChain.hpp"

#include "io/AsfPackets.hpp"
#include "io/PatchedReader.hpp"
#include "repair/AsfRepairs.hpp"
#include "repair/ContainerSignature.hpp"
#include "repair/FragmentChainRepair.hpp"
#include "repair/FrameCarving.hpp"
#include "repair/Mp4InferredRecovery.hpp"
#include "repair/Mp4OpenPlanner.hpp"
#include "repair/OggCrcRepair.hpp"
#include "repair/RawAudioFrames.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qxresil {

namespace {

// The inferred-order recovery decodes the stream, so it reads through a view
// of the file being opened; its plan is kept only while that view still
// answers for the source and the open goes on.
RecoveryPlan planInferredAtOpen(const PatchList& accepted, const AbortTest* abort,
                                const std::function<qx::ReadSourceView(const PatchList&)>& openingView) {
    if (!openingView || aborting(abort)) return {};
    const qx::ReadSourceView view = openingView(accepted);
    if (!view.read || !view.alive || view.size < 1) return {};
    qxtrial::Mp4InferredResult result = qxtrial::planMp4InferredRecovery(view, abort, qxtrial::kOpenInferredLimits);
    if (result.status != qxtrial::kInferredPlanMade || !view.alive() || aborting(abort)) return {};
    return std::move(result.plan);
}

}  // namespace

bool planAnswers(const RecoveryPlan& plan) { return !plan.patches.empty() || plan.stop || plan.ignoreFlvPrevTag; }

void planOpenFailure(const qx::PositionalReader& reader, std::int64_t fileSize, const PatchList& accepted,
                     const AbortTest* abort, const qx::OpenFailureQuery& query, RecoveryPlan* out) {
    if (!out) return;
    RecoveryPlan& plan = *out;
    plan = {};
    // A patch lying past the end of the file is not seen here: the patched
    // reader never grows a read beyond what the file returned.
    const qx::PositionalReader shown = accepted.empty() ? reader : patchedReader(reader, accepted);
    static const AbortTest never;
    const AbortTest& abortTest = abort ? *abort : never;
    // Each step replaces the whole output; true when its plan answers.
    const auto step = [&plan](RecoveryPlan next) {
        plan = std::move(next);
        return planAnswers(plan);
    };

    if (query.looksMp4) {
        if (step(planMdatTailMoov(shown, fileSize, abort))) return;
        if (step(planSampleTableCounts(shown, fileSize, abort))) return;
        if (step(planIsolateBrokenTraks(shown, fileSize, abort))) return;
        if (step(planFmp4Chain(shown, fileSize, abort))) return;
        // A fragmented file keeps its media in fragments: carving its mdat
        // would only hide the real damage.
        if (!query.moofSeen) {
            if (step(planMoovLostCarve(shown, fileSize, abortTest))) return;
            // Carving declined: a stream that reorders its pictures, or video
            // over several mdat boxes, may still be placed by the order its
            // pictures declare, proved by decoding them.
            if (step(planInferredAtOpen(accepted, abort, query.openingView))) return;
        }
    }

    // A head that was never written hides any container: this step runs
    // whatever the diagnosis took the file for.
    if (step(planZeroHeadTailMoov(shown, fileSize, abort))) return;

    // The later planners by the first bytes (a short read leaves zeros).
    std::uint8_t head[16] = {};
    const bool wholeHead = shown(0, head, sizeof head) == static_cast<std::int64_t>(sizeof head);
    if (wholeHead && std::memcmp(head, "OggS", 4) == 0 &&
        step(planOggCrc(shown, fileSize, 0, kOpenFailureOggScan, abort)))
        return;
    if (head[0] == 0x0B && head[1] == 0x77 &&
        step(planRawAudioFrames(shown, fileSize, 0, kOpenFailureAc3Window, false, abort)))
        return;
    if (std::equal(kAsfHeaderGuid.begin(), kAsfHeaderGuid.end(), head) &&
        step(planAsfPacketSize(shown, fileSize, abortTest)))
        return;
    step(planContainerSignature(shown, fileSize));
}

}  // namespace qxresil
