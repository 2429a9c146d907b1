// The coordinator's side of the broken reorder probe (BrokenReorderProbe.hpp):
// it starts the probe for the current open off the main thread, ends it with
// the next stop, and applies its verdict: a reopen of the same file at the
// current position with software decoding and restamped frame times.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

namespace qx {

void PlayerCoreInner::brokenReorderSuspected(std::int64_t open, ReorderProbeInput input) {
    platform::checkOnMainThread(__func__);
    if (!generationCurrent(open) || !currentFilePath_) return;
    // The reopened session plays the same stream with its times restamped:
    // its equal times are known and need no second verdict.
    if (sessionRestampSeq_) return;
    input.path = *currentFilePath_;
    cancelReorderProbe();
    auto run = std::make_shared<ReorderProbeRun>();
    reorderProbe_ = run;
    const std::uint32_t logId = qxLogId_;
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    platform::globalQueue(platform::Qos::utility)->async([weak, open, logId, run, input = std::move(input)] {
        const ReorderProbeVerdict v = probeBrokenReorder(input, [&run] { return run->cancelled.load(); });
        if (v.declaredDepth < 1) {
            platform::log::debugCore(logId, "[Core] no B-frames declared (depth %d): equal PTS and DTS are legitimate",
                                     v.declaredDepth);
        } else if (!v.bFrameFound) {
            platform::log::debugCore(logId,
                                     "[Core] B-frame depth %d declared, but the head of the file has no B picture "
                                     "(%d packets%s): acquitted",
                                     v.declaredDepth, v.packetsDecoded, v.interrupted ? ", interrupted" : "");
        }
        run->finished.store(true);
        if (!v.broken() || run->cancelled.load()) return;
        platform::postToMain([weak, open, path = input.path, depth = v.declaredDepth] {
            if (auto self = weak.lock()) self->applyBrokenReorderVerdict(open, path, depth);
        });
    });
}

void PlayerCoreInner::cancelReorderProbe() {
    if (reorderProbe_) reorderProbe_->cancelled.store(true);
}

void PlayerCoreInner::applyBrokenReorderVerdict(std::int64_t open, const std::string& path, int declaredDepth) {
    platform::checkOnMainThread(__func__);
    // A probe that finished after another open or a stop changes nothing.
    if (!generationCurrent(open)) return;
    const double at = position_;
    platform::log::printf(
        "[c%u][Core] broken reorder: B-frame depth %d declared, no composition offsets in the container → "
        "reopened with software decoding at %.3f s",
        qxLogId_, declaredDepth, at);
    pendingForceSW_ = true;
    pendingRestampSeq_ = true;
    pendingForceSWPath_ = path;
    openMediaAtURL(platform::Url::fileURL(path), at, nullptr);
}

}  // namespace qx
