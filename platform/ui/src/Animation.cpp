/*
 * Turns an animation's local time into a value in stages: cycleTimeAt() folds repeats, reversal
 * and fill into a time within one cycle, fractionAt() turns that into progress, and keyframes map
 * progress to a value. An empty cycle time means the animation has no effect at that moment.
 * Springs replace the timing curve with the motion of a damped oscillator. activeDuration() works
 * separately from this path and decides when an animation has ended.
 */
#include "platform/ui/Animation.hpp"

#include <algorithm>
#include <cmath>

namespace platform::ui {

// For example, 0.5 s with autoreverse, 3 repeats and speed 2 lasts 0.5 * 2 * 3 / 2 = 1.5 s. A
// repeat count of zero or less means one cycle, and speed 0 counts as 1 to avoid dividing by zero.
// Endless repeats return early, so hasEndedAt() stays false for every finite time.
double Animation::activeDuration(double inherited) const {
    const double cycles = repeatCount > 0 ? repeatCount : 1;
    if (std::isinf(cycles)) return HUGE_VAL;
    const double cycle = simpleDuration(inherited) * (autoreverses ? 2 : 1);
    const double s = speed != 0 ? std::abs(speed) : 1;
    return cycle * cycles / s;
}

bool Animation::hasEndedAt(double localTime) const { return localTime >= activeDuration(); }

std::optional<double> Animation::cycleTimeAt(double localTime, double inherited) const {
    const double d = simpleDuration(inherited);
    const double cycleLength = d * (autoreverses ? 2 : 1);
    const double cycles = repeatCount > 0 ? repeatCount : 1;
    // Written as a negated comparison so that NaN is caught along with zero; the division by
    // cycleLength below needs a positive length.
    if (!(cycleLength > 0)) return 0.0;
    const double active = cycleLength * cycles;
    double t = localTime * speed + timeOffset;
    double inCycle = 0;
    if (t < 0) {
        if (fillMode != FillMode::backwards && fillMode != FillMode::both) return std::nullopt;
        inCycle = 0;
    } else if (!std::isinf(active) && t >= active) {
        // Without a forward fill the effect stops here. With it, the last cycle's end is held: for
        // d = 1 and 2.5 cycles that is 2.5 - 1 * (3 - 1) = 0.5.
        if (fillMode != FillMode::forwards && fillMode != FillMode::both) return std::nullopt;
        // The end of the last (possibly partial) cycle.
        inCycle = active - cycleLength * (std::ceil(cycles) - 1);
    } else {
        inCycle = t - std::floor(t / cycleLength) * cycleLength;
    }
    // The second half of a reversing cycle runs back: with d = 1, a time of 1.4 becomes 0.6.
    if (autoreverses && inCycle > d) inCycle = 2 * d - inCycle;
    return std::clamp(inCycle, 0.0, d);
}

double Animation::fractionAt(double cycleTime, double inherited) const {
    const double d = simpleDuration(inherited);
    // A zero duration counts as complete, so the end value applies at once.
    const double x = d > 0 ? cycleTime / d : 1;
    return timingFunction ? (*timingFunction)(x) : std::clamp(x, 0.0, 1.0);
}

// ---- Spring ---------------------------------------------------------------

namespace {
// Remaining fraction of the distance (1 at the start, 0 at the target).
double springRemaining(double mass, double stiffness, double damping, double v0, double t) {
    // Zero or negative mass and stiffness become 1, which keeps the roots and divisions below
    // defined.
    const double m = mass > 0 ? mass : 1;
    const double k = stiffness > 0 ? stiffness : 1;
    const double w0 = std::sqrt(k / m);
    // The damping ratio picks the formula: below 1 the spring oscillates, at 1 it returns fastest
    // without oscillating, above 1 it creeps. Mass 1, stiffness 100 and damping 10 give w0 = 10
    // and zeta = 0.5.
    const double zeta = damping / (2 * std::sqrt(k * m));
    if (zeta < 1) {
        const double wd = w0 * std::sqrt(1 - zeta * zeta);
        // Chosen so that the remaining distance starts at 1 with slope -v0; the other two branches
        // meet the same start conditions.
        const double b = (zeta * w0 - v0) / wd;
        return std::exp(-zeta * w0 * t) * (std::cos(wd * t) + b * std::sin(wd * t));
    }
    if (zeta == 1) return (1 + (w0 - v0) * t) * std::exp(-w0 * t);
    const double root = std::sqrt(zeta * zeta - 1);
    const double r1 = -w0 * (zeta - root), r2 = -w0 * (zeta + root);
    const double c2 = (-v0 - r1) / (r2 - r1);
    const double c1 = 1 - c2;
    return c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
}
}  // namespace

// Ignores the timing function. A spring with zeta below 1 can overshoot, so the result may exceed
// 1.
double SpringAnimation::fractionAt(double cycleTime, double) const {
    return 1 - springRemaining(mass, stiffness, damping, initialVelocity, cycleTime);
}

double SpringAnimation::settlingDuration() const {
    const double key[4] = {mass, stiffness, damping, initialVelocity};
    // A negative cached value means nothing has been computed yet. A change to any of the four
    // parameters repeats the walk.
    if (cachedSettling_ >= 0 && std::equal(key, key + 4, cachedFor_)) return cachedSettling_;
    std::copy(key, key + 4, cachedFor_);
    // Walk forward in small steps and keep the last time the spring was still
    // outside the band; an undamped spring is cut off after a minute.
    constexpr double kBand = 0.001;
    constexpr double kStep = 1.0 / 600;
    constexpr double kLimit = 60;
    double lastOutside = 0;
    int quiet = 0;
    for (double t = 0; t < kLimit; t += kStep) {
        if (std::abs(springRemaining(mass, stiffness, damping, initialVelocity, t)) > kBand) {
            lastOutside = t;
            quiet = 0;
        } else if (++quiet > 1200) {  // two seconds inside the band: settled
            break;
        }
    }
    cachedSettling_ = lastOutside + kStep;
    return cachedSettling_;
}

// ---- Keyframes --------------------------------------------------------------

Value KeyframeAnimation::valueAt(double f) const {
    const std::size_t n = values.size();
    if (n == 0) return {};
    if (n == 1) return values.front();
    std::vector<double> times = keyTimes;
    // Key times are used only when there is one per value; otherwise the values are spread evenly,
    // so five get 0, 0.25, 0.5, 0.75 and 1.
    if (times.size() != n) {
        times.resize(n);
        for (std::size_t i = 0; i < n; ++i) times[i] = static_cast<double>(i) / static_cast<double>(n - 1);
    }
    // Holds each value until the next key time: with times 0, 0.5 and 1, f = 0.7 gives the second
    // value, and the third appears at f = 1.
    if (calculationMode == CalculationMode::discrete) {
        std::size_t i = 0;
        while (i + 1 < n && f >= times[i + 1]) ++i;
        return values[i];
    }
    if (f <= times.front()) return values.front();
    if (f >= times.back()) return values.back();
    std::size_t i = 0;
    while (i + 2 < n && f >= times[i + 1]) ++i;
    // With times 0, 0.5 and 1, f = 0.6 falls in the second segment at u = 0.1 / 0.5 = 0.2.
    // Segments without a timing function of their own stay linear.
    const double span = times[i + 1] - times[i];
    double u = span > 0 ? (f - times[i]) / span : 1;
    if (i < timingFunctions.size()) u = timingFunctions[i](u);
    return interpolate(values[i], values[i + 1], u);
}

// Copying the group copies just the pointers to its children, so each child is cloned too;
// otherwise both groups would share them.
std::shared_ptr<Animation> AnimationGroup::clone() const {
    auto copy = std::make_shared<AnimationGroup>(*this);
    for (auto& child : copy->animations)
        if (child) child = child->clone();
    return copy;
}

}  // namespace platform::ui
