/*
 * Measures the rate of presented frames over windows of at least one second. A change of
 * generation or too long a gap starts a new window, while value_ keeps the last result until the
 * next window closes or reset() clears it.
 */
#include "core/clock/PresentedFrameRate.hpp"

#include "platform/Clock.hpp"

namespace qx {

PresentedFrameRate::PresentedFrameRate(UptimeSource uptime)
    : uptime_(uptime ? std::move(uptime) : UptimeSource(&platform::clock::uptimeMicros)) {}

void PresentedFrameRate::notePresentedFrame(std::int64_t generation, bool paused) {
    if (paused) return;
    const std::int64_t now = uptime_();
    // Slow streams (below 6 fps) may leave up to three intervals between frames.
    const std::int64_t maxGapUs = frameIntervalUs_ < 166'667 ? 500'000 : 3 * frameIntervalUs_;
    const bool continues = windowStartUs_ >= 0 && windowGen_ == generation && lastTickUs_ >= 0 &&
                           now - lastTickUs_ <= maxGapUs;
    lastTickUs_ = now;
    if (!continues) {
        windowStartUs_ = now;
        windowGen_ = generation;
        windowCount_ = 1;
        return;
    }
    ++windowCount_;
    const std::int64_t span = now - windowStartUs_;
    if (span >= 1'000'000) {
        value_.store(static_cast<double>(windowCount_) * 1'000'000.0 / static_cast<double>(span));
        // The closing frame marks the start of the next window and is not counted again, so 30
        // further frames in one second read 30.
        windowStartUs_ = now;
        windowCount_ = 0;
    }
}

void PresentedFrameRate::reset() {
    windowStartUs_ = -1;
    windowCount_ = 0;
    windowGen_ = -1;
    lastTickUs_ = -1;
    value_.store(0.0);
}

}  // namespace qx
