// The reopens a session asks for of its own file (ReopenDecisions.hpp).
#include "core/session/ReopenDecisions.hpp"
#include "core/facts/SessionFacts.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <utility>

namespace qx {

ReopenDecisions::OpenChoice ReopenDecisions::decideForOpen(const std::string& path) {
    platform::checkOnMainThread("ReopenDecisions::decideForOpen");
    // A reopen asked for software decoding of this very file (a video that
    // never gave a picture on the hardware path, or a broken reorder); any
    // other open starts over.
    session_.forceSoftware = pendingSoftware_ && pendingPath_ == path;
    // A broken reorder also asked for frame times restamped one interval apart.
    session_.restampFrameTimes = session_.forceSoftware && pendingRestamp_;
    pendingSoftware_ = false;
    pendingRestamp_ = false;
    pendingPath_.clear();
    // The mark survives only an open that forces software, so during that session
    // softwareReopenTried() can still report the attempt.
    if (!session_.forceSoftware) softwareReopenTried_ = false;
    return session_;
}

bool ReopenDecisions::sessionForcesSoftware() const {
    platform::checkOnMainThread("ReopenDecisions::sessionForcesSoftware");
    return session_.forceSoftware;
}

bool ReopenDecisions::sessionRestampsFrameTimes() const {
    platform::checkOnMainThread("ReopenDecisions::sessionRestampsFrameTimes");
    return session_.restampFrameTimes;
}

bool ReopenDecisions::softwareReopenTried() const {
    platform::checkOnMainThread("ReopenDecisions::softwareReopenTried");
    return softwareReopenTried_;
}

// True means a reopen was requested, not that it has happened; false means no file is open and
// nothing was changed.
bool ReopenDecisions::reopenInSoftware() {
    platform::checkOnMainThread("ReopenDecisions::reopenInSoftware");
    const std::optional<std::string>& current = links_.facts->currentPath();
    if (!current) return false;
    softwareReopenTried_ = true;
    pendingSoftware_ = true;
    pendingPath_ = *current;
    // Not from inside the tick: the reopen stops this session first.
    const std::int64_t open = links_.facts->openGeneration();
    // Runs later, when this object may be gone, so the lifetime lock is taken before any member is
    // touched. The generation check drops the request if another open or a stop came first.
    platform::postToMain([this, alive = links_.lifetime, open, path = pendingPath_] {
        const auto lock = alive.lock();
        if (lock && links_.facts->openGeneration() == open) links_.host->reopenFile(path);
    });
    return true;
}

void ReopenDecisions::brokenReorderSuspected(std::int64_t open, ReorderProbeInput input) {
    platform::checkOnMainThread("ReopenDecisions::brokenReorderSuspected");
    const std::optional<std::string>& current = links_.facts->currentPath();
    if (links_.facts->openGeneration() != open || !current) return;
    // The reopened session plays the same stream with its times restamped:
    // its equal times are known and need no second verdict.
    if (session_.restampFrameTimes) return;
    // The path comes from the session, replacing whatever the caller put there.
    input.path = *current;
    // Must precede the replacement below, as the older run can no longer be reached through
    // reorderProbe_ afterwards.
    cancelReorderProbe();
    // Shared with the worker, so the flags outlive whichever side finishes first.
    auto run = std::make_shared<ReorderProbeRun>();
    reorderProbe_ = run;
    const std::uint32_t logId = links_.logId;
    platform::globalQueue(platform::Qos::utility)
        ->async([this, alive = links_.lifetime, open, logId, run, input = std::move(input)] {
            // The worker uses captured copies only and never dereferences this; members are
            // touched again on the main thread, under the lifetime lock.
            const ReorderProbeVerdict v = probeBrokenReorder(input, [&run] { return run->cancelled.load(); });
            if (v.declaredDepth < 1) {
                platform::log::debugCore(logId,
                                         "[Core] no B-frames declared (depth %d): equal PTS and DTS are legitimate",
                                         v.declaredDepth);
            } else if (!v.bFrameFound) {
                platform::log::debugCore(logId,
                                         "[Core] B-frame depth %d declared, but the head of the file has no B picture "
                                         "(%d packets%s): acquitted",
                                         v.declaredDepth, v.packetsDecoded, v.interrupted ? ", interrupted" : "");
            }
            // Set for acquitted and cancelled runs as well, so finished does not mean that a
            // reopen follows.
            run->finished.store(true);
            if (!v.broken() || run->cancelled.load()) return;
            platform::postToMain([this, alive, open, path = input.path, depth = v.declaredDepth] {
                if (const auto lock = alive.lock()) applyBrokenReorderVerdict(open, path, depth);
            });
        });
}

// Only raises a flag and does not wait. A verdict already posted is stopped by the generation
// check instead.
void ReopenDecisions::cancelReorderProbe() {
    platform::checkOnMainThread("ReopenDecisions::cancelReorderProbe");
    if (reorderProbe_) reorderProbe_->cancelled.store(true);
}

std::shared_ptr<const ReorderProbeRun> ReopenDecisions::reorderProbeForTesting() const {
    platform::checkOnMainThread("ReopenDecisions::reorderProbeForTesting");
    return reorderProbe_;
}

void ReopenDecisions::applyBrokenReorderVerdict(std::int64_t open, const std::string& path, int declaredDepth) {
    platform::checkOnMainThread("ReopenDecisions::applyBrokenReorderVerdict");
    // A probe that finished after another open or a stop changes nothing.
    if (links_.facts->openGeneration() != open) return;
    // Read before the reopen, which ends the session this position belongs to.
    const double at = links_.facts->position();
    platform::log::printf(
        "[c%u][Core] broken reorder: B-frame depth %d declared, no composition offsets in the container → "
        "reopened with software decoding at %.3f s",
        links_.logId, declaredDepth, at);
    // All three are set before the host is called, because decideForOpen() consumes them during
    // the open.
    pendingSoftware_ = true;
    pendingRestamp_ = true;
    pendingPath_ = path;
    links_.host->reopenFileAt(path, at);
}

void ReopenDecisions::noteRendererBases(std::uint64_t committedFrames, std::uint64_t hardFailures) {
    platform::checkOnMainThread("ReopenDecisions::noteRendererBases");
    committedBase_ = committedFrames;
    hardFailBase_ = hardFailures;
}

// False only if hard failures grew and no frame was committed. With bases of 100 frames and 2
// failures, 100 and 3 give false, while 101 and 3 give true. So do 100 and 2, where nothing was
// drawn yet.
bool ReopenDecisions::rendererShowedSinceOpen(std::uint64_t committedFrames, std::uint64_t hardFailures) const {
    platform::checkOnMainThread("ReopenDecisions::rendererShowedSinceOpen");
    return committedFrames != committedBase_ || hardFailures <= hardFailBase_;
}

bool ReopenDecisions::rendererCommittedSinceOpen(std::uint64_t committedFrames) const {
    platform::checkOnMainThread("ReopenDecisions::rendererCommittedSinceOpen");
    // Stricter than the test above: with a base of 100, only 101 or more counts.
    return committedFrames > committedBase_;
}

}  // namespace qx
