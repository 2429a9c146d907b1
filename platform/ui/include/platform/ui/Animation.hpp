// Explicit animations of layer properties on the media clock.
//
// An animation is copied when it is added to a layer; changing the caller's
// object afterwards changes nothing. Timing follows the usual model: the local
// time since the begin time, scaled by speed and shifted by timeOffset, runs
// through repeatCount cycles of the simple duration (each played backwards
// again when autoreverses is set); before the begin and after the end the
// animation has no effect unless its fill mode holds the first or last value.
//
// A property animation that is not additive replaces the value under it (the
// model value or the result of earlier animations); an additive one adds its
// value to it. Main thread only.
#pragma once

#include "platform/ui/TimingFunction.hpp"
#include "platform/ui/Value.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

enum class FillMode { removed, forwards, backwards, both };
// paced and cubic are drawn as linear.
enum class CalculationMode { linear, discrete, paced, cubic };

constexpr double kRepeatForever = HUGE_VAL;
// The duration of an animation whose duration is 0.
constexpr double kDefaultAnimationDuration = 0.25;

class Animation {
public:
    virtual ~Animation() = default;

    double duration = 0;        // seconds of one cycle; 0: the default (a spring: its settling duration)
    double beginTime = 0;       // on a layer: media time, 0 meaning when added; in a group: seconds after the group's start
    double timeOffset = 0;      // seconds added to the local time
    double speed = 1;
    double repeatCount = 0;     // 0 and 1 play once; kRepeatForever never ends; fractions end mid-cycle
    bool autoreverses = false;
    FillMode fillMode = FillMode::removed;
    bool removedOnCompletion = true;
    std::optional<TimingFunction> timingFunction;  // none: linear
    // Called once when the animation ends: finished is true when it ran to its
    // end, false when it was removed or replaced first.
    std::function<void(bool finished)> onStop;

    virtual std::shared_ptr<Animation> clone() const = 0;

    // The duration of one cycle. Inside a group an animation without a
    // duration of its own lasts as long as the group (`inherited`).
    virtual double simpleDuration(double inherited = 0) const {
        return duration > 0 ? duration : inherited > 0 ? inherited : kDefaultAnimationDuration;
    }
    // Seconds of local time from the begin to the end (infinite for endless repeats).
    double activeDuration(double inherited = 0) const;
    // The time inside the simple duration (0...simpleDuration) at a local time,
    // after repeats and reversal; none when the animation has no effect then.
    std::optional<double> cycleTimeAt(double localTime, double inherited = 0) const;
    // Whether the local time is past the end.
    bool hasEndedAt(double localTime) const;
    // The eased fraction at a cycle time (a spring's physical progress).
    virtual double fractionAt(double cycleTime, double inherited = 0) const;
};

class PropertyAnimation : public Animation {
public:
    std::string keyPath;
    bool additive = false;
};

// From one value to another. A missing fromValue starts at the value presented
// when the animation was added (what was on screen before the change that
// comes with it); a missing toValue ends at the current model value; byValue
// gives the end relative to the start.
class BasicAnimation : public PropertyAnimation {
public:
    BasicAnimation() = default;
    explicit BasicAnimation(std::string path) { keyPath = std::move(path); }
    std::optional<Value> fromValue;
    std::optional<Value> toValue;
    std::optional<Value> byValue;
    std::shared_ptr<Animation> clone() const override { return std::make_shared<BasicAnimation>(*this); }
};

// A damped spring from fromValue to toValue: mass, stiffness and damping of
// the oscillator, initialVelocity in units of the distance per second towards
// the target. The value overshoots and settles; timing functions do not apply.
class SpringAnimation : public BasicAnimation {
public:
    SpringAnimation() = default;
    explicit SpringAnimation(std::string path) : BasicAnimation(std::move(path)) {}
    double mass = 1;
    double stiffness = 100;
    double damping = 10;
    double initialVelocity = 0;

    // Seconds until the spring stays within 0.1 % of the distance from its target.
    double settlingDuration() const;
    double simpleDuration(double) const override { return duration > 0 ? duration : settlingDuration(); }
    double fractionAt(double cycleTime, double inherited = 0) const override;
    std::shared_ptr<Animation> clone() const override { return std::make_shared<SpringAnimation>(*this); }

private:
    // The settling duration of the parameters it was last computed for (it is
    // read on every frame; computing it walks the spring).
    mutable double cachedSettling_ = -1;
    mutable double cachedFor_[4] = {0, 0, 0, 0};
};

// Through a list of values at key times (0...1, even spacing when their count
// does not match), each segment eased by its own timing function when given.
class KeyframeAnimation : public PropertyAnimation {
public:
    KeyframeAnimation() = default;
    explicit KeyframeAnimation(std::string path) { keyPath = std::move(path); }
    std::vector<Value> values;
    std::vector<double> keyTimes;
    std::vector<TimingFunction> timingFunctions;  // one per segment
    CalculationMode calculationMode = CalculationMode::linear;

    Value valueAt(double fraction) const;
    std::shared_ptr<Animation> clone() const override { return std::make_shared<KeyframeAnimation>(*this); }
};

// Animations that run together on the group's time; a child's begin time is
// relative to the group's start, and children are cut off at the group's end.
class AnimationGroup : public Animation {
public:
    std::vector<std::shared_ptr<Animation>> animations;
    std::shared_ptr<Animation> clone() const override;
};

}  // namespace platform::ui
