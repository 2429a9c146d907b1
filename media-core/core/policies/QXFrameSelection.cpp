#include "core/policies/QXFrameSelection.hpp"

namespace qx {

namespace {

using Verdict = QXFrameSelectionVerdict;
using Wide = __int128; // holds any sum or difference of two int64 values

QXSteadyFrameVerdict steady(Verdict v, bool reachedSeekTarget = false)
{
    return {static_cast<int32_t>(v), reachedSeekTarget};
}

} // namespace

bool qxIsStaleSyntheticFrame(const QXFrameCandidateMetadata& candidate, const QXSyntheticFramePolicy& policy)
{
    if (!policy.enforce || !candidate.synthetic)
        return false;
    return !policy.interpolationOn || candidate.interpolationEpoch != policy.epoch;
}

QXSteadyFrameVerdict qxEvaluateSteadyFrame(const QXFrameCandidateMetadata& candidate,
                                           const QXSteadyFrameSelectionContext& context)
{
    const QXSyntheticFramePolicy policy{context.enforceSynthetic, context.interpolationOn, context.epoch};
    if (qxIsStaleSyntheticFrame(candidate, policy))
        return steady(Verdict::StaleSynthetic);

    const bool sameGeneration = candidate.generation == context.generation;
    const bool pendingTarget = context.pendingSeekTargetUs >= 0;
    const Wide leadUs = Wide{candidate.ptsUs} - Wide{context.clockUs};

    // A frame ahead of the clock waits; only the first candidate of a tick may
    // question the clock, a later one simply stays queued.
    if (sameGeneration && !pendingTarget && leadUs > 0) {
        if (context.haveCandidate || leadUs <= Wide{context.maxLeadUs})
            return steady(Verdict::Hold);
        return steady(Verdict::TooFarAhead);
    }
    if (!sameGeneration)
        return steady(Verdict::OtherGeneration);

    // A pending seek shows its target frame as soon as it arrives, whatever the clock.
    if (pendingTarget) {
        if (candidate.ptsUs >= context.pendingSeekTargetUs)
            return steady(Verdict::Take, true);
        return steady(Verdict::BeforePendingSeekTarget);
    }

    // Due. With a candidate already held, a frame less than one display period
    // late waits for the next tick so the held one is not skipped; a frame a
    // whole period late replaces it.
    if (!context.haveCandidate || context.displayPeriodUs < 1)
        return steady(Verdict::Take);
    if (Wide{candidate.ptsUs} + Wide{context.displayPeriodUs} > Wide{context.clockUs})
        return steady(Verdict::Hold);
    return steady(Verdict::Take);
}

QXFrameSelectionVerdict qxEvaluateImmediateFrame(const QXFrameCandidateMetadata& candidate,
                                                 const QXImmediateFrameSelectionContext& context)
{
    const QXSyntheticFramePolicy policy{context.enforceSynthetic, context.interpolationOn, context.epoch};
    if (qxIsStaleSyntheticFrame(candidate, policy))
        return Verdict::StaleSynthetic;
    if (candidate.generation != context.generation)
        return Verdict::OtherGeneration;
    // Compared as unsigned: a frame with a negative time (pre-roll, damaged
    // stamps) is never held back as "before" a non-negative target.
    if (context.targetUs >= 0
        && static_cast<uint64_t>(candidate.ptsUs) < static_cast<uint64_t>(context.targetUs))
        return Verdict::BeforeTarget;
    return Verdict::Take;
}

QXFrameSelectionVerdict qxEvaluateStepFrame(const QXFrameCandidateMetadata& candidate,
                                            const QXStepFrameSelectionContext& context)
{
    if (candidate.generation != context.generation)
        return Verdict::OtherGeneration;
    if (candidate.synthetic)
        return Verdict::SyntheticWhileStepping;
    if (candidate.ptsUs > context.currentPtsUs)
        return Verdict::Take;
    return Verdict::BeforeTarget;
}

QXFrameSelectionVerdict qxEvaluateSeekPreviewFrame(const QXFrameCandidateMetadata& candidate,
                                                   const QXSeekPreviewSelectionContext& context)
{
    const QXSyntheticFramePolicy policy{context.enforceSynthetic, context.interpolationOn, context.epoch};
    if (qxIsStaleSyntheticFrame(candidate, policy))
        return Verdict::StaleSynthetic;
    if (candidate.generation < context.minimumGeneration)
        return Verdict::BelowMinimumGeneration;
    return Verdict::Take;
}

QXSeekSettlementResult qxEvaluateSeekSettlement(const QXFrameCandidateMetadata& candidate, int64_t generation,
                                                int64_t targetUs)
{
    if (candidate.generation != generation)
        return {false, false, false};
    if (targetUs < 0)
        return {true, false, true};
    const bool reached = candidate.ptsUs >= targetUs;
    return {reached, reached, false};
}

} // namespace qx
