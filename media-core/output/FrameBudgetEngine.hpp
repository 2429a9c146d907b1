// What the frame budget generator uses of a frame-rate-conversion engine:
// pairs in by token, one completion each, and the figures its emitter and
// submissions are timed by. QXFRCEngine is the real one; tests give a fake.
//
// Threads: every member may be called from any thread, with the caller's own
// locks held (the generator calls them under its lock: the generator's lock
// always comes before the engine's own); none calls back into its caller
// synchronously, and a completion never runs under the engine's lock.
#pragma once

#include "platform/Error.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qx {

class QXFrameBudgetMetal;

class FrameBudgetEngine {
public:
    // (token, output or null, error or null, seconds from submission); runs
    // exactly once per pair taken, on whichever thread finished it.
    using Completion = std::function<void(std::uint64_t token, platform::PixelBufferRef output,
                                          const platform::Error* error, double latencySec)>;

    virtual ~FrameBudgetEngine() = default;
    virtual bool submitPair(const platform::PixelBufferRef& frameA, const platform::PixelBufferRef& frameB,
                            std::uint64_t token, Completion completion) = 0;
    virtual void invalidate() = 0;
    virtual unsigned sessionCount() const = 0;
    virtual unsigned busyCount() const = 0;
    virtual double latencyEstimateSec() const = 0;
    // For the first out.size() sessions: seconds until each is free (0 idle).
    virtual void copySlotBusyRemaining(std::span<double> out) const = 0;
    virtual std::uint64_t completedPairs() const = 0;
    virtual std::uint64_t failedPairs() const = 0;
    // Sessions grow or shrink to count (1 to 8); false when the engine cannot
    // (invalidated, or a session failed to open: *error set).
    virtual bool setSessionCount(unsigned count, platform::Error* error) = 0;
    // Pairs completed since the window was reset, and their rate.
    virtual std::uint64_t throughputWindowPairs() const = 0;
    virtual double throughputWindowPairsPerSecond() const = 0;
    virtual void resetThroughputWindow() = 0;
    // Frees output frames nobody holds (memory pressure).
    virtual void flushIdleOutputBuffers() = 0;
    // Where a pair's time goes: the processing step and the conversions.
    virtual double frcCoreEstimateSec() const = 0;
    virtual double conversionGPUEstimateSec() const = 0;
    // Seconds the longest-running pair in flight has been in its processing
    // step (0: none): a pair's cost is known to be at least this before it
    // completes, which on a slow device takes many seconds.
    virtual double longestProcessingInFlightSec() const { return 0.0; }
    // The GPU object the generator probes frames with (null: no probes).
    virtual const std::shared_ptr<QXFrameBudgetMetal>& metal() const = 0;
};

}  // namespace qx
