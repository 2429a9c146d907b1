#include "ui/PreciseTimerDisplayLink.hpp"

#include "platform/Clock.hpp"
#include "platform/GridTime.hpp"

#include <cmath>

PreciseTimerDisplayLink::PreciseTimerDisplayLink(std::function<double()> screenRate, Callback onTick)
    : screenRate_(std::move(screenRate)), onTick_(std::move(onTick)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { fire(); });
}

PreciseTimerDisplayLink::~PreciseTimerDisplayLink() {
    *alive_ = false;
    invalidate();
}

double PreciseTimerDisplayLink::sanitizedRate(double rate) {
    return (rate >= platform::kMinDisplayRate && rate <= platform::kMaxDisplayRate) ? rate
                                                                                     : platform::kFallbackDisplayRate;
}

double PreciseTimerDisplayLink::rate() const {
    if (preferredRate_) return *preferredRate_;
    return sanitizedRate(screenRate_ ? screenRate_() : platform::kFallbackDisplayRate);
}

void PreciseTimerDisplayLink::setPreferredRate(double hz) {
    if (!(hz >= platform::kMinDisplayRate && hz <= platform::kMaxDisplayRate)) return;
    preferredRate_ = hz;  // a different rate starts its grid at the next tick
}

void PreciseTimerDisplayLink::invalidate() {
    invalid_ = true;
    onTick_ = nullptr;
    timer_.stop();
}

void PreciseTimerDisplayLink::setPaused(bool paused) {
    if (paused == paused_ || invalid_) return;
    paused_ = paused;
    if (paused_) {
        timer_.stop();
        return;
    }
    gridRate_ = 0;  // a fresh grid from now
    scheduleNext();
}

void PreciseTimerDisplayLink::scheduleNext() {
    const std::int64_t now = platform::clock::uptimeMicros();
    const double current = rate();
    if (current != gridRate_) {
        gridRate_ = current;
        gridPeriodMicros_ = std::llround(1e6 / gridRate_);
        gridOriginMicros_ = now;
    }
    dueMicros_ = platform::nextGridPoint(gridOriginMicros_, gridPeriodMicros_, now);
    timer_.start(static_cast<int>((dueMicros_ - now + 999) / 1000));  // rounded up: never early on purpose
}

void PreciseTimerDisplayLink::fire() {
    if (paused_ || invalid_) return;
    const std::int64_t now = platform::clock::uptimeMicros();
    if (now < dueMicros_) {  // woke a little early: wait for the due tick
        timer_.start(static_cast<int>((dueMicros_ - now + 999) / 1000));
        return;
    }
    // The latest grid point reached: a late wake ticks once for it, skipping
    // the points it missed.
    const std::int64_t point = platform::nextGridPoint(gridOriginMicros_, gridPeriodMicros_, now) - gridPeriodMicros_;
    const platform::DisplayLinkTick tick{point, point + gridPeriodMicros_};
    // The callback may pause, invalidate or destroy this link: run a copy and
    // look at the shared flag, not at members, before touching the link again.
    const auto alive = alive_;
    const auto callback = onTick_;
    if (callback) callback(tick);
    if (*alive && !paused_ && !invalid_) scheduleNext();
}
