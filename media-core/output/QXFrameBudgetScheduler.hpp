// The pair scheduler's plan: which of the pairs planned in the look-ahead
// ring are worth the engine's time and can still finish before their frames
// must be shown. Pure; QXFrameBudgetGenerator::tick builds the plan from its
// ring, applies the result and submits the selected pairs.
//
// The plan holds one pair per gap between neighbouring ring entries (gap 0
// follows the oldest entry). Pairs whose result can no longer arrive in time
// expire; the eligible pairs (planned, scored, no cut, score above 0) form
// segments of about two seconds cut at fixed boundaries of the absolute gap
// number, so boundaries stay put while the ring advances; segments are
// admitted by their benefit (sum of scores) as long as the engine's sessions,
// simulated pair by pair, finish every admitted pair before its deadline.
// A segment that cannot finish whole is not started. Under the governor's
// back-off only one segment in segmentStride (by its absolute number) is.
//
// Threads: any; nothing here keeps state.
#pragma once

#include "output/QXFrameBudgetGenerator.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

inline constexpr unsigned kBudgetMaxSlots = 8;
// A pair's result must be there this long before its frame is due.
inline constexpr double kBudgetDeadlineMarginSec = 0.03;

struct QXBudgetTickTiming {
    double frameSec = 0.041667;  // display time of one source frame (W)
    double leadSec = 0.0;        // display time queued ahead of the oldest ring entry
    bool paused = false;         // a paused player lets nothing expire
    double latencySec = 0.0;     // the engine's time for one pair
    unsigned slots = 1;          // sessions, 1 to 8
    std::array<double, kBudgetMaxSlots> busySec{};  // each session's remaining busy time
    double fps = 24.0;
    std::uint32_t segmentStride = 1;  // one segment in this many is admitted (the governor's back-off)
};

struct QXBudgetTickResult {
    std::uint64_t selectedSegments = 0;
    std::uint64_t rejectedSegments = 0;
    std::uint64_t planned = 0;       // gaps selected and not yet submitted (state 1)
    std::ptrdiff_t firstPlanned = -1;  // the first of them
};

// W: seconds of display time per source frame (24 fps when the interval is
// unknown) at the playback rate.
double budgetFrameSeconds(std::int64_t frameIntervalUs, double playbackRate);
// The display time already queued in the core's motion-frame queue of depth
// frames, ahead of the oldest ring entry (0 below two frames).
double budgetLeadSeconds(double frameSec, std::size_t depth);
// Segment length L and the smallest segment worth starting M, in gaps.
std::int64_t budgetSegmentGaps(double fps);
std::int64_t budgetMinimumSegmentGaps(double fps);
// The fps the segments are sized by (24 when unknown).
double budgetSchedulerFps(double videoFps);

// Rewrites the plan's states (expired pairs to none, selected pairs to 1,
// pairs no longer selected back to 0). firstSeq: the oldest entry's seq, the
// absolute number of gap 0.
QXBudgetTickResult planBudgetTick(std::vector<QXBudgetPair>& plan, std::uint64_t firstSeq,
                                  const QXBudgetTickTiming& timing);

}  // namespace qx
