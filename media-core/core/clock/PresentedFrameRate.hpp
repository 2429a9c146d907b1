// PresentedFrameRate: the measured rate of frames the renderer accepted while
// playing, over windows of at least one second within one seek generation.
//
// Threads: note/reset on the main thread (the render tick); value() from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace qx {

class PresentedFrameRate {
public:
    using UptimeSource = std::function<std::int64_t()>;
    // uptime defaults to platform::clock::uptimeMicros.
    explicit PresentedFrameRate(UptimeSource uptime = {});

    void setFrameIntervalUs(std::int64_t us) { frameIntervalUs_ = us > 0 ? us : 0; }
    // One accepted frame; ignored while paused.
    void notePresentedFrame(std::int64_t generation, bool paused);
    void reset();
    // Frames per second; 0 until a window completes.
    double value() const { return value_.load(); }

private:
    UptimeSource uptime_;
    std::int64_t frameIntervalUs_ = 0;
    std::int64_t windowStartUs_ = -1;
    std::int64_t windowCount_ = 0;
    std::int64_t windowGen_ = -1;
    std::int64_t lastTickUs_ = -1;
    std::atomic<double> value_{0.0};
};

}  // namespace qx
