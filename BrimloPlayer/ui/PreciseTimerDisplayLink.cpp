#include "ui/PreciseTimerDisplayLink.hpp"

#include "platform/Clock.hpp"

#include <cmath>

PreciseTimerDisplayLink::PreciseTimerDisplayLink(std::function<double()> rateSource, DisplayLinkCallback onTick)
    : rateSource_(std::move(rateSource)), onTick_(std::move(onTick)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { fire(); });
}

PreciseTimerDisplayLink::~PreciseTimerDisplayLink() {
    *alive_ = false;
    timer_.stop();
}

double PreciseTimerDisplayLink::sanitizedRate(double rate) {
    return (rate >= 1.0 && rate <= 1000.0) ? rate : 60.0;
}

double PreciseTimerDisplayLink::refreshRate() const { return sanitizedRate(rateSource_ ? rateSource_() : 60.0); }

void PreciseTimerDisplayLink::setPaused(bool paused) {
    if (paused == paused_) return;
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
    const double rate = refreshRate();
    if (rate != gridRate_) {
        gridRate_ = rate;
        gridOriginMicros_ = now;
        lastTickIndex_ = -1;
    }
    const double period = 1e6 / gridRate_;
    auto nextIndex = static_cast<std::int64_t>(std::floor(static_cast<double>(now - gridOriginMicros_) / period)) + 1;
    if (nextIndex <= lastTickIndex_) nextIndex = lastTickIndex_ + 1;
    const double dueMicros = static_cast<double>(gridOriginMicros_) + static_cast<double>(nextIndex) * period;
    const double waitMs = std::max(0.0, (dueMicros - static_cast<double>(now)) / 1000.0);
    timer_.start(static_cast<int>(std::ceil(waitMs)));
}

void PreciseTimerDisplayLink::fire() {
    if (paused_) return;
    const std::int64_t now = platform::clock::uptimeMicros();
    const double period = 1e6 / gridRate_;
    auto index = static_cast<std::int64_t>(std::floor(static_cast<double>(now - gridOriginMicros_) / period));
    if (index <= lastTickIndex_) {  // woke a little early: wait for the due tick
        scheduleNext();
        return;
    }
    lastTickIndex_ = index;
    DisplayLinkTick tick;
    tick.refreshRate = gridRate_;
    tick.timestampMicros = gridOriginMicros_ + std::llround(static_cast<double>(index) * period);
    tick.targetTimestampMicros = gridOriginMicros_ + std::llround(static_cast<double>(index + 1) * period);
    // The callback may pause or destroy this link: run a copy and look at the
    // shared flag, not at members, before touching the link again.
    const auto alive = alive_;
    const auto callback = onTick_;
    if (callback) callback(tick);
    if (*alive && !paused_) scheduleNext();
}
