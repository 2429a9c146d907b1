// The render tick's frame selection, the video pipeline's (main thread): the
// head of the frame queue is judged by the frame-selection verdicts
// (QXFrameSelection) against the presentation clock, taken, dropped or left
// for a later tick. The queue's short mutex is never held while a frame is
// judged: the head is peeked, judged, and popped only if it is still the
// same frame.
#include "core/policies/QXFrameSelection.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>

namespace qx {
namespace {

// How far ahead of the clock a first candidate may lie before the clock is questioned.
constexpr std::int64_t kMaxLeadUs = 1'000'000;
// Selection assumes at least this refresh rate (a longer period would keep late frames).
constexpr double kMinSelectionFps = 30.0;

bool sameFrame(const DecodedFrame& a, const DecodedFrame& b) {
    return a.buffer == b.buffer && a.ptsUs == b.ptsUs && a.generation == b.generation;
}

bool dropVerdict(QXFrameSelectionVerdict v) {
    return v == QXFrameSelectionVerdict::StaleSynthetic || v == QXFrameSelectionVerdict::OtherGeneration ||
           v == QXFrameSelectionVerdict::BeforePendingSeekTarget;
}

}  // namespace

bool VideoPipeline::selectSteadyFrame(DecodedFrame& out, BoundedQueue<DecodedFrame>& queue, const SteadySelection& in,
                                      SteadySelectionClient& client, std::int64_t& presentUs,
                                      std::int64_t& mediaNowUs) {
    platform::checkOnMainThread("VideoPipeline::selectSteadyFrame");
    const std::int64_t periodUs = static_cast<std::int64_t>(1'000'000.0 / std::max(in.displayFps, kMinSelectionFps));
    bool have = false;
    DecodedFrame head;
    while (queue.peekFront(head)) {
        const QXFrameCandidateMetadata meta{head.ptsUs, head.generation, head.synthetic, head.interpolationEpoch};
        QXSteadyFrameSelectionContext ctx;
        ctx.clockUs = presentUs;
        ctx.generation = in.generation;
        // Read for every judgement: the frame that reaches the target clears it.
        ctx.pendingSeekTargetUs = seekDisplayTargetUs_.load();
        ctx.haveCandidate = have;
        ctx.maxLeadUs = kMaxLeadUs;
        ctx.displayPeriodUs = periodUs;
        ctx.enforceSynthetic = in.enforceSynthetic;
        ctx.interpolationOn = in.interpolationOn;
        ctx.epoch = in.epoch;
        const QXSteadyFrameVerdict judged = qxEvaluateSteadyFrame(meta, ctx);
        const auto verdict = static_cast<QXFrameSelectionVerdict>(judged.verdict);

        if (verdict == QXFrameSelectionVerdict::TooFarAhead) {
            if (!client.reanchorClockToQueueHead(head.ptsUs, presentUs, in.generation)) break;
            // The clock jumped to the frame; judged again it is due now.
            presentUs = mediaNowUs = head.ptsUs;
            continue;
        }
        if (verdict == QXFrameSelectionVerdict::Hold) break;

        DecodedFrame popped;
        // The producer or a seek drain changed the head meanwhile: judge the new one.
        if (!queue.popFrontIf(popped, [&head](const DecodedFrame& f) { return sameFrame(f, head); })) continue;
        if (dropVerdict(verdict)) {
            if (popped.synthetic) client.syntheticFrameDropped();
            continue;  // released with popped
        }
        if (judged.reachedSeekTarget) client.seekDisplayTargetReached(popped.ptsUs);
        if (have) {
            // A later frame is a full display period late too: the earlier candidate is never shown.
            lateDroppedFrames_.fetch_add(1);
            client.lateFrameDropped(out.ptsUs, popped.ptsUs, presentUs, queue.size());
            if (out.synthetic) client.syntheticFrameDropped();
        }
        out = std::move(popped);
        have = true;
    }
    return have;
}

}  // namespace qx
