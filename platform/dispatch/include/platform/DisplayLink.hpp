// The display link: a tick once per screen refresh, created by the host from
// its screen's refresh rate.
//
// GridDisplayLink ticks on a grid of 1/rate seconds from its start time: tick
// k is due at start + k/rate, so ticks never drift; a tick that comes too late
// for its grid point is skipped (the next one lands on the next future point)
// instead of bursting to catch up. Its timing thread ("qx.displaylink") only
// waits; the callback runs on the main executor, because the engine's render
// tick belongs to the main thread. While a tick waits on the main thread the
// next is not posted (a slow main thread drops ticks, never queues them).
//
// ManualDisplayLink ticks only when a test calls fire(targetTimestamp).
//
// Thread ownership: create, pause, rate changes and invalidate on the main
// thread; the callback runs there. After invalidate() (or destruction) no
// callback runs. Timestamps are on platform::clock::uptimeMicros (µs).
#pragma once

#include "platform/GridTime.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

struct DisplayLinkTick {
    std::int64_t timestampMicros = 0;        // the refresh this tick belongs to
    std::int64_t targetTimestampMicros = 0;  // the next refresh, when a frame drawn now shows
    double timestampSeconds() const { return static_cast<double>(timestampMicros) / 1e6; }
    double targetTimestampSeconds() const { return static_cast<double>(targetTimestampMicros) / 1e6; }
};

class DisplayLink {
public:
    using Callback = std::function<void(const DisplayLinkTick&)>;

    virtual ~DisplayLink() = default;
    // Links start paused.
    virtual void setPaused(bool paused) = 0;
    virtual bool isPaused() const = 0;
    // Refresh rate in Hz; values outside [1, 1000] are refused (ignored).
    virtual void setPreferredRate(double hz) = 0;
    virtual double rate() const = 0;
    virtual void invalidate() = 0;
};

// Refresh rates accepted by links; a host reporting something else falls back to 60 Hz.
constexpr double kMinDisplayRate = 1.0;
constexpr double kMaxDisplayRate = 1000.0;
constexpr double kFallbackDisplayRate = 60.0;

// Real-time grid link ticking on the main executor.
std::shared_ptr<DisplayLink> makeGridDisplayLink(double rateHz, DisplayLink::Callback callback);

// Test link: ticks synchronously on the calling thread when fired.
class ManualDisplayLink final : public DisplayLink {
public:
    ManualDisplayLink(double rateHz, Callback callback);
    void setPaused(bool paused) override { paused_ = paused; }
    bool isPaused() const override { return paused_; }
    void setPreferredRate(double hz) override;
    double rate() const override { return rate_; }
    void invalidate() override { callback_ = nullptr; }
    // Runs the callback with this target (timestamp = target - one period)
    // unless paused or invalidated; returns whether it ran.
    bool fire(std::int64_t targetTimestampMicros);
    std::uint64_t firedCount() const { return fired_; }

private:
    Callback callback_;
    double rate_;
    bool paused_ = true;
    std::uint64_t fired_ = 0;
};

}  // namespace platform
