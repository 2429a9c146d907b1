// The player window's self-tests for automated checks (automation mode only:
// QX_DEBUG or QX_AUTOMATION). QX_UI_HOVERTEST and QX_UI_SEEKTEST run short
// fixed scripts through the control bar's own closures a few seconds after the
// bar is installed; QX_UI_TLSIM feeds the seek track a continuous pointer
// simulation (TimelineSimulation). Results are "[UITest]" log lines, written
// in every mode.
//
// One per window, owned by its control bar, so its delayed steps and the
// simulation's timer end with the window. Main thread.
#pragma once

#include "player/TimelineSimulation.hpp"

#include "platform/MainExecutor.hpp"

#include <functional>
#include <memory>
#include <optional>

class QXChromeView;

class PlayerWindowSelfTests : public std::enable_shared_from_this<PlayerWindowSelfTests> {
public:
    struct Environment {
        std::shared_ptr<platform::MainExecutor> executor;
        // The control bar; null while there is none.
        std::function<QXChromeView*()> bar;
        // The engine's duration; 0 without an engine or while unknown.
        std::function<double()> duration;
    };
    struct Requests {
        bool hover = false;
        bool seek = false;
        std::optional<TimelineSimulationConfig> timeline;
        bool any() const { return hover || seek || timeline; }
    };

    // What the environment asks for, read now.
    static Requests requestsFromEnvironment();

    static std::shared_ptr<PlayerWindowSelfTests> create(Environment environment);
    ~PlayerWindowSelfTests();
    PlayerWindowSelfTests(const PlayerWindowSelfTests&) = delete;
    PlayerWindowSelfTests& operator=(const PlayerWindowSelfTests&) = delete;

    // Schedules the requested tests from now (the control bar's install).
    void start(const Requests& requests);

    // One tick of the timeline simulation (the timer's; for tests). False when
    // it was skipped for want of a control bar.
    bool simulationTick();

private:
    explicit PlayerWindowSelfTests(Environment environment) : env_(std::move(environment)) {}
    void after(double seconds, std::function<void(PlayerWindowSelfTests&)> step);
    double duration() const { return env_.duration ? env_.duration() : 0; }
    QXChromeView* bar() const { return env_.bar ? env_.bar() : nullptr; }
    void hoverRequestStep();
    void hoverQueryStep();
    void seekClickStep();
    void seekDragStep();

    Environment env_;
    std::optional<TimelineSimulation> simulation_;
    std::unique_ptr<platform::MainTimer> simulationTimer_;
};
