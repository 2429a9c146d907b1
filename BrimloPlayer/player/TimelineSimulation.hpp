// QX_UI_TLSIM: a pointer simulation over the seek track for automated checks
// of the window, "mode:interval:seconds[:lower[:upper]]". Each sweep crosses
// the track between the two ratios, alternating direction; mode "scrub"
// presses, drags and releases on every sweep, "mixed" hovers on even sweeps
// and drags on odd ones, anything else only hovers.
//
// Pure: the window's self-tests turn each tick's steps into pointer events
// of the progress bar. Any thread; one simulation per window.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct TimelineSimulationConfig {
    enum class Mode { scrub, mixed, hover };
    Mode mode = Mode::hover;
    double intervalMilliseconds = 16;  // at least 4
    double sweepSeconds = 8;           // at least 0.5
    double lower = 0.05;
    double upper = 0.95;
    int ticksPerSweep = 2;  // at least 2

    bool operator==(const TimelineSimulationConfig&) const = default;
};

// None outside automation mode, for an absent value, or with fewer than three pieces.
std::optional<TimelineSimulationConfig> timelineSimulationFrom(bool automationMode, const std::optional<std::string>& value);

class TimelineSimulation {
public:
    // The pointer event kinds of QXChromeView::simulatePointer.
    enum class Pointer { entered = 0, moved = 1, down = 2, dragged = 3, up = 4 };
    struct Step {
        Pointer pointer;
        double ratio;  // of the track's width, not clamped
        bool operator==(const Step&) const = default;
    };

    explicit TimelineSimulation(TimelineSimulationConfig config) : config_(config) {}

    // The pointer events of the next counted tick, in order.
    std::vector<Step> nextTick();

    const TimelineSimulationConfig& config() const { return config_; }
    int pass() const { return pass_; }

private:
    TimelineSimulationConfig config_;
    long long tick_ = 0;
    int pass_ = 0;
    bool entered_ = false;
    bool pressed_ = false;
};
