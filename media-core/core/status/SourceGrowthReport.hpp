// qx::SourceGrowthReport: what the application is told about a source that is
// still being written: it is growing, playback waits for it, the awaited data
// stopped arriving (stalled), or the engine searches a damaged file for the
// next playable content. The report turns the demuxer's published growth state
// into these indicators and remembers what was last published, so that the
// delegate hears only changes; it also follows the path revision of a
// download that gets its final name.
//
// Threads: main thread only (the growth report, the render tick, the
// audio-only timer and the content-search check run there; a stop resets it).
// The demuxer's growth state it reads is a lock-free copy of atomics.
#pragma once

#include "demux/SourceGrowth.hpp"

#include <cstdint>

namespace qx {

// A read must have waited this long before playback counts as waiting.
inline constexpr std::int64_t kSourceWaitShownAfterUs = 500'000;
// After a seek, playback counts as waiting while a read was seen waiting this recently.
inline constexpr std::int64_t kSeekWaitWindowUs = 1'500'000;
// Waiting for a source that has not grown for this long is stalled.
inline constexpr std::int64_t kSourceStalledAfterUs = 10'000'000;
// The demuxer must have searched this long before the search is shown.
inline constexpr std::int64_t kContentSearchShownAfterUs = 400'000;
// Without anything to follow closely, the render tick reports on every eighth tick.
inline constexpr int kGrowthReportTickStride = 8;

struct SourceGrowthIndicators {
    bool growing = false;
    bool waiting = false;
    bool stalled = false;
    bool operator==(const SourceGrowthIndicators&) const = default;
};

// What one growth report reads besides the demuxer's growth state.
struct SourceGrowthContext {
    std::int64_t nowUs = 0;       // monotonic clock, µs (the demuxer's clock)
    bool rebufferHold = false;    // the render tick holds the picture for more data
    bool seekPending = false;     // a seek has not shown its picture yet
    std::int64_t lastWaitSeenUs = 0;  // when a read was last seen waiting (0 never)
};

// Growing: modes 2 and 3. Waiting: growing and the picture is held for data,
// or a read has waited more than 0.5 s, or a seek is pending and a read was
// seen waiting less than 1.5 s ago. Stalled: waiting and the source has not
// grown for 10 s. Pure.
SourceGrowthIndicators computeSourceGrowthIndicators(const SourceGrowthSnapshot& growth,
                                                     const SourceGrowthContext& context);

// Whether a content search that began at searchStartUs (0: none) is shown at nowUs. Pure.
bool contentSearchShown(std::int64_t searchStartUs, std::int64_t nowUs);

class SourceGrowthReport {
public:
    const SourceGrowthIndicators& published() const { return published_; }
    bool contentSearching() const { return contentSearching_; }
    std::int64_t lastWaitSeenUs() const { return lastWaitSeenUs_; }

    // A read was seen waiting now.
    void noteWaitSeen(std::int64_t nowUs) { lastWaitSeenUs_ = nowUs; }
    // True when the searching indicator changed (and is now stored).
    bool updateContentSearching(bool searching);
    // True when the indicators differ from the published ones (now stored).
    bool publish(const SourceGrowthIndicators& indicators);
    // True when revision differs from the last one seen (now stored).
    bool notePathRevision(std::int32_t revision);
    // The render tick's cadence: true on every tick while an indicator is on
    // or pending spans exist, else on every eighth tick.
    bool tickDue(bool pendingSpans);

    // A stop: nothing is growing, waiting, stalled or searched for any longer.
    void reset() { *this = SourceGrowthReport{}; }

private:
    SourceGrowthIndicators published_;
    bool contentSearching_ = false;
    std::int32_t pathRevision_ = 0;
    std::int64_t lastWaitSeenUs_ = 0;
    int ticksSinceReport_ = 0;
};

}  // namespace qx
