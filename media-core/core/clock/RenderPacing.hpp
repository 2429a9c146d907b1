// The render tick's pacing statistics: what QX_VSTATS (and QX_DEBUG) report
// about ticks that came late, presentation-clock jumps, slow presents, late
// drops, starved ticks and gaps between committed frames, summed over 5 s
// windows. A debug aid only: nothing here changes playback.
//
// Threads: main thread (the render tick) only.
#pragma once

#include "platform/DisplayLink.hpp"

#include <cstddef>
#include <cstdint>

namespace qx {

class RenderPacing {
public:
    explicit RenderPacing(std::uint32_t logId) : logId_(logId) {}

    // QX_VSTATS present (read once per process).
    static bool enabled();

    // Counters the tick keeps whatever the switch (cheap increments).
    std::int64_t presented = 0, dropped = 0, starved = 0;
    // The debug lines' own pacing (QX_DEBUG, QX_SYNCPROBE, QX_CLKDBG).
    std::uint64_t tickCount = 0;
    std::int64_t debugLineAtUs = 0, clockDebugAtUs = 0;

    // A new session or a landing anchor change: the next clock step is not a jump.
    void restartClockTracking() { prevPresentUs_ = -1; }
    void resetForSession();

    // QX_VSTATS only: tick entry (entry gap, main-thread CPU, link timestamp gap).
    void noteTickEntry(const platform::DisplayLinkTick& tick, std::int64_t nowUs);
    // QX_VSTATS only: the presentation clock of this tick, checked for a jump.
    void notePresentClock(std::int64_t presentUs, double rate, const platform::DisplayLinkTick& tick);
    // QX_VSTATS only: a present call's duration and the committed frame.
    void notePresentCall(std::int64_t durationUs);
    void noteCommit(std::int64_t nowUs, std::int64_t ptsUs, bool synthetic, std::int64_t mediaUs);
    // QX_VSTATS only: the 5 s summary, then the window restarts.
    void maybeLogSummary(std::int64_t nowUs, std::size_t queueDepth);

private:
    std::uint32_t logId_;
    std::int64_t slowTicks_ = 0, tickMaxUs_ = 0, clockJumps_ = 0, clockJumpMaxUs_ = 0;
    std::int64_t prevPresentUs_ = -1, prevCommitWallUs_ = -1, prevCommitPtsUs_ = 0, prevCommitMediaUs_ = 0;
    bool prevCommitSynthetic_ = false;
    std::int64_t commitGapMaxUs_ = 0, logAtUs_ = 0;
    std::int64_t prevEntryUs_ = -1, prevLinkTsUs_ = -1, prevCpuUs_ = -1;
    double lastEntryGapMs_ = 0, lastLinkGapMs_ = 0, lastCpuMs_ = 0;
};

}  // namespace qx
