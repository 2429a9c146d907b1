// The display link on Qt: a precise timer firing on a grid at the refresh rate
// of the view's screen. Each tick is due at origin + k * period on the uptime
// clock; a late timer fires the latest due tick once, never a burst. A change
// of rate starts a new grid at the next tick. Main thread only.
#pragma once

#include "engine/PlayerDisplayLink.hpp"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>

class PreciseTimerDisplayLink : public QObject, public PlayerDisplayLink {
public:
    // rateSource: the current refresh rate in hertz (out-of-range values count as 60).
    PreciseTimerDisplayLink(std::function<double()> rateSource, DisplayLinkCallback onTick);
    ~PreciseTimerDisplayLink() override;

    void setPaused(bool paused) override;
    bool isPaused() const override { return paused_; }
    double refreshRate() const override;

    // Rates outside [1, 1000] Hz are not a screen's: the link then ticks at 60 Hz.
    static double sanitizedRate(double rate);

private:
    void fire();
    void scheduleNext();

    std::function<double()> rateSource_;
    DisplayLinkCallback onTick_;
    QTimer timer_;
    bool paused_ = true;
    double gridRate_ = 0;
    std::int64_t gridOriginMicros_ = 0;
    std::int64_t lastTickIndex_ = -1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once destroyed
};
