// The clock's side of audio gaps: the clock's queued jumps over stretches
// with no content at all (the audio loop's services plan the gaps and queue
// the jumps, AudioLoopServices.cpp) folded into the audio clock when the
// output gets there, and a seek landing beyond a hole; every skipped stretch
// is told to the delegate by the media status role's damage work
// (TimelineDamage.hpp), once per seek for a landing.
//
// Threads: the main thread.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Log.hpp"

#include <algorithm>

namespace qx {

void PlayerCoreInner::setGapPlannerClockForTesting(std::function<std::int64_t()> nowUs,
                                                   std::function<void(std::int64_t)> sleepUs) {
    audioServices_.setGapPlannerClockForTesting(std::move(nowUs), std::move(sleepUs));
}

bool PlayerCoreInner::foldDueHoleJumps() {
    platform::checkOnMainThread(__func__);
    if (holeJumps_.count() == 0) return false;
    // The clock reads toUs at the frame the gap is reached and advances from there.
    const std::vector<QXHoleJump> due = mediaClock_.foldDueHoleJumps(holeJumps_, signals_.seekGeneration.load());
    for (const QXHoleJump& j : due) {
        if (platform::log::debugEnabled())
            platform::log::debugCore(qxLogId_, "[Hole] 时钟越过 %.3f–%.3fs%s", static_cast<double>(j.fromUs) / 1e6,
                                     static_cast<double>(j.toUs) / 1e6, j.head ? "（段首）" : "");
        if (j.head && timeline_.seekHoleNoticed(j.gen)) continue;  // the seek landing reported it
        timeline_.noteSkipped(j.fromUs, j.toUs, j.head && j.gen > 0);
    }
    return !due.empty();
}

void PlayerCoreInner::noteSeekLandingBeyondHole(std::int64_t targetUs, std::int64_t landingUs) {
    platform::checkOnMainThread(__func__);
    if (targetUs < 0 || landingUs - targetUs <= 2 * std::max<std::int64_t>(facts_.media().frameIntervalUs, 500'000))
        return;
    const std::int64_t gen = signals_.seekGeneration.load();
    if (!seekLandingExplainedByHole(damage_.coverageFor(gen), targetUs, landingUs, facts_.media().frameIntervalUs))
        return;
    // The picture is past the hole: the clocks continue from it, unless the
    // audio's own leap over the same hole is queued for this seek.
    if (holeJumps_.headGen() != gen) mediaClock_.reanchorClockToPts(landingUs, gen, signals_.paused.load());
    if (timeline_.takeSeekHoleNotice(gen)) timeline_.noteSkipped(targetUs, landingUs, true);
}

}  // namespace qx
