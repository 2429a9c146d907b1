// The animation state of a chip's lamp as a plain value: the lamp driver sets
// its inputs (on, hovered, enabled, reduce motion, a pulse deadline), asks it to
// retarget its tweens, takes one Frame per display refresh and stops its
// display link once the model is idle. Two kinds: an orbiting dot whose radius
// swells while the chip is hovered or pulsing, and a moon whose light and bloom
// fade in and out.
//
// Times are seconds on the media clock the caller supplies; angles are radians.
// Main thread; a plain value owned by one lamp driver.
#pragma once

#include <limits>
#include <optional>

// One animated scalar.
struct QXLampTween {
    enum class Curve { easeOut, easeInOut };

    double from = 0;
    double to = 0;
    double start = 0;
    double duration = 0;  // 0 or less: the tween is at `to`
    Curve curve = Curve::easeInOut;

    // The value at time t (from before the start, to from the end on).
    double value(double t) const;
    // Moves towards target from the value at now; a tween already heading for
    // exactly that target is left running.
    void retarget(double target, double duration, Curve curve, double now);
    // Whether the tween has reached its end at t.
    bool isFinished(double t) const;

    bool operator==(const QXLampTween&) const = default;
};

struct QXChipLampModel {
    enum class Kind { orbit, moon };

    // One drawn lamp state.
    struct Frame {
        double radius = 0;       // 0...1
        double theta = -1.5707963267948966;  // the continuous orbit angle
        double angle = -1.5707963267948966;  // where the ball is drawn
        double smoothness = 0;
        double trail = 0;
        double light = 0;
        double bloom = 0;
        bool operator==(const Frame&) const = default;
    };

    static constexpr double kNoPulse = -std::numeric_limits<double>::infinity();

    Kind kind = Kind::orbit;
    bool reduceMotion = false;
    bool isOn = false;
    bool isHovered = false;
    bool isEnabled = true;
    double pulseUntil = kNoPulse;
    QXLampTween radius;
    QXLampTween smoothness;
    QXLampTween trail;
    QXLampTween light;
    QXLampTween bloom;
    double theta = -1.5707963267948966;
    std::optional<double> lastTime;

    explicit QXChipLampModel(Kind k = Kind::orbit) : kind(k) {}

    bool hasPulse() const { return pulseUntil != kNoPulse; }

    // Retargets the tweens of the model's kind from its current inputs;
    // hoverChanged: the pointer entered or left; pulseActive: the caller has just set a pulse.
    void update(bool hoverChanged, bool pulseActive, double now);
    // Every tween jumps to its target; a lamp without orbit returns to the top.
    void settle(double now);
    // The state to draw at t; advances the orbit and ends an expired pulse.
    Frame frame(double t);
    // True when later frames would change nothing (the driver may stop its link).
    bool isIdle(double t) const;

    bool operator==(const QXChipLampModel&) const = default;
};
