/*
 * Turns chip inputs into lamp values over time. update() picks tween targets from the inputs;
 * frame() samples those tweens and moves the orbit on by the time since the previous call, kept in
 * lastTime. An expired pulse is noticed in frame(), which then calls update() itself, so the
 * radius can shrink without an outside call.
 */
#include "player/QXChipLampModel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kRestAngle = -kPi / 2;
// The orbit turns 1.1 times a second; a longer frame gap counts as 0.05 s, so
// a stalled link does not make the ball jump.
constexpr double kAngularSpeed = 2.2 * kPi;
constexpr double kMaxFrameGap = 0.05;
// theta is kept small so the floor below stays exact.
constexpr double kThetaWrap = 128 * kPi;
}  // namespace

double QXLampTween::value(double t) const {
    if (!(duration > 0)) return to;
    double p = (t - start) / duration;
    if (!(p >= 0)) p = 0;  // also a NaN
    if (p > 1) p = 1;
    double e;
    if (curve == Curve::easeOut) {
        e = 1 - std::pow(1 - p, 3);
    } else {
        e = p < 0.5 ? 4 * p * p * p : 1 - 0.5 * std::pow(2 - 2 * p, 3);
    }
    return from + e * (to - from);
}

void QXLampTween::retarget(double target, double newDuration, Curve newCurve, double now) {
    if (target == to) return;
    // Starting from the current value avoids a jump when a running tween changes direction; it
    // must be read before to, start and duration are overwritten.
    from = duration > 0 ? value(now) : to;
    to = target;
    start = now;
    duration = newDuration;
    curve = newCurve;
}

bool QXLampTween::isFinished(double t) const { return !(duration > 0) || !(t - start < duration); }

void QXChipLampModel::update(bool hoverChanged, bool pulseActive, double now) {
    // With reduceMotion the duration is 0, so a retargeted tween shows its target at once.
    const auto d = [this](double seconds) { return reduceMotion ? 0.0 : seconds; };
    using Curve = QXLampTween::Curve;
    if (kind == Kind::moon) {
        const double lightTarget = !isEnabled ? 0 : isOn ? 1 : isHovered ? 0.4 : 0;
        light.retarget(lightTarget, d(hoverChanged ? 0.3 : 0.45), Curve::easeInOut, now);
        bloom.retarget(isEnabled && isOn && isHovered ? 1 : 0, d(0.3), Curve::easeInOut, now);
        return;
    }
    const bool active = !reduceMotion && ((isHovered && isEnabled) || hasPulse());
    // pulseActive picks only the duration; hasPulse() above decides whether the dot is shown.
    if (active && radius.to < 1) {
        radius.retarget(1, d(pulseActive ? 0.2 : 0.25), Curve::easeOut, now);
    } else if (!active && radius.to > 0) {
        radius.retarget(0, d(isOn ? 0.35 : 0.3), Curve::easeInOut, now);
    }
    smoothness.retarget(isOn ? 1 : 0, d(isOn ? 0.45 : 0.3), Curve::easeInOut, now);
    trail.retarget(isOn ? 1 : 0, d(isOn ? 0.35 : 0.2), Curve::easeInOut, now);
}

void QXChipLampModel::settle(double now) {
    for (QXLampTween* t : {&radius, &smoothness, &trail, &light, &bloom}) {
        t->from = t->to;
        t->duration = 0;
    }
    if (radius.to == 0) theta = kRestAngle;
    lastTime = now;
}

QXChipLampModel::Frame QXChipLampModel::frame(double t) {
    if (hasPulse() && !(t < pulseUntil)) {
        // Cleared before update() so that hasPulse() is false there and the radius may shrink.
        pulseUntil = kNoPulse;
        update(false, false, t);
    }
    double step = 0;
    if (lastTime) {
        const double gap = t - *lastTime;
        step = gap >= 0 ? std::min(gap, kMaxFrameGap) * kAngularSpeed : 0;
    }
    lastTime = t;

    Frame f;
    if (kind == Kind::moon) {
        f.light = light.value(t);
        f.bloom = bloom.value(t);
        return f;
    }
    const double r = radius.value(t);
    if (r > 0.001) {
        theta += step;
        if (theta > kThetaWrap) theta -= kThetaWrap;
    } else {
        theta = kRestAngle;
    }
    const double quarter = kPi / 4;
    // Rounds down to a 45 degree step. With smoothness 0 the ball jumps between steps, with 1 it
    // follows theta: theta 1.0 has base 0.785, so smoothness 0.5 draws it at 0.893. The 1e-9 keeps
    // an angle just under a step from falling to the one before.
    const double base = std::floor(theta / quarter + 1e-9) * quarter;
    const double s = smoothness.value(t);
    f.radius = r;
    f.theta = theta;
    f.angle = base + s * (theta - base);
    f.smoothness = s;
    f.trail = trail.value(t);
    return f;
}

bool QXChipLampModel::isIdle(double t) const {
    // A pending pulse needs one more frame() to end it, even when its deadline has passed.
    if (hasPulse()) return false;
    if (kind == Kind::moon) return light.isFinished(t) && bloom.isFinished(t);
    if (radius.to > 0) return false;
    return radius.value(t) <= 0.001 && radius.isFinished(t);
}
