// The display link on Qt: a precise timer firing on a grid at the refresh rate
// of the view's screen (or at the rate the engine prefers). Tick k is due at
// origin + k * period on the uptime clock; a late timer fires the latest due
// tick once, never a burst. A change of rate starts a new grid at the next tick.
//
// Main thread only: made, paused, re-rated, invalidated and destroyed there;
// the callback runs there. It starts paused; after invalidate() (or the
// destructor) no tick runs, also when called from inside a tick.
#pragma once

#include "platform/DisplayLink.hpp"

#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class PreciseTimerDisplayLink final : public platform::DisplayLink {
public:
    // screenRate: the refresh rate of the view's screen now, in hertz (read for
    // each tick; out-of-range values count as 60).
    PreciseTimerDisplayLink(std::function<double()> screenRate, Callback onTick);
    ~PreciseTimerDisplayLink() override;

    void setPaused(bool paused) override;
    bool isPaused() const override { return paused_; }
    // The engine's rate wins over the screen's from now on; rates outside
    // [1, 1000] Hz are refused (ignored).
    void setPreferredRate(double hz) override;
    // The rate the link ticks at now.
    double rate() const override;
    void invalidate() override;

    // Rates outside [1, 1000] Hz are not a screen's: the link then ticks at 60 Hz.
    static double sanitizedRate(double rate);

private:
    void fire();
    void scheduleNext();

    std::function<double()> screenRate_;
    Callback onTick_;
    QTimer timer_;
    bool paused_ = true;
    bool invalid_ = false;
    std::optional<double> preferredRate_;
    double gridRate_ = 0;  // the rate of the current grid; 0: none yet
    std::int64_t gridPeriodMicros_ = 0;
    std::int64_t gridOriginMicros_ = 0;
    std::int64_t dueMicros_ = 0;  // the grid point the timer waits for
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once destroyed
};
