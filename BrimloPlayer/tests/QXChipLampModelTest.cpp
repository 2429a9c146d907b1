// The chip lamp's animation model: tween curves and retargeting, the moon's
// and the orbit's targets, the orbit's steps and wrap, pulses and idleness.
#include "player/QXChipLampModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {
constexpr double kPi = std::numbers::pi;
using Curve = QXLampTween::Curve;
using Kind = QXChipLampModel::Kind;

TEST(QXChipLampModelTest, TweenValuesFollowTheirCurves) {
    struct Case {
        QXLampTween tween;
        double t;
        double expected;
        const char* name;
    };
    // The tween's fields are from, to, start, duration and curve. Halfway, easeOut gives 1 - 0.5³
    // = 0.875; at a quarter, easeInOut gives 4 * 0.25³ = 0.0625.
    const Case cases[] = {
        {{0, 1, 10, 0, Curve::easeOut}, 3, 1, "a duration of 0 is at `to` at any time"},
        {{0, 1, 10, -1, Curve::easeOut}, 3, 1, "a negative duration too"},
        {{0, 1, 10, NAN, Curve::easeOut}, 3, 1, "and a duration that is no number"},
        {{2, 4, 10, 1, Curve::easeInOut}, 10, 2, "at the start: from"},
        {{2, 4, 10, 1, Curve::easeInOut}, 9, 2, "before the start: from"},
        {{2, 4, 10, 1, Curve::easeInOut}, 11, 4, "at the end: to"},
        {{2, 4, 10, 1, Curve::easeInOut}, 50, 4, "after the end: to"},
        {{0, 1, 0, 1, Curve::easeInOut}, 0.5, 0.5, "easeInOut halfway"},
        {{0, 1, 0, 1, Curve::easeOut}, 0.5, 0.875, "easeOut halfway"},
        {{0, 1, 0, 1, Curve::easeInOut}, 0.25, 4 * 0.25 * 0.25 * 0.25, "easeInOut's first half is 4p³"},
        {{0, 1, 0, 1, Curve::easeOut}, NAN, 0, "a time that is no number counts as the start"},
    };
    for (const Case& c : cases) EXPECT_NEAR(c.tween.value(c.t), c.expected, 1e-12) << c.name;
}

TEST(QXChipLampModelTest, RetargetStartsFromThePresentValue) {
    QXLampTween t{0, 1, 0, 1, Curve::easeInOut};
    t.retarget(0, 2, Curve::easeOut, 0.5);
    EXPECT_DOUBLE_EQ(t.from, 0.5) << "halfway, not the old from";
    EXPECT_DOUBLE_EQ(t.to, 0);
    EXPECT_DOUBLE_EQ(t.start, 0.5);
    EXPECT_EQ(t.curve, Curve::easeOut);

    const QXLampTween before = t;
    // The target alone decides: it is already 0, so the new duration, curve and time are all
    // ignored.
    t.retarget(0, 9, Curve::easeInOut, 1.0);
    EXPECT_EQ(t, before) << "the same target does not restart a running tween";

    QXLampTween finished{0, 0.7, 0, 0, Curve::easeInOut};
    finished.retarget(1, 1, Curve::easeInOut, 5);
    EXPECT_DOUBLE_EQ(finished.from, 0.7) << "a finished tween starts from its to";
}

TEST(QXChipLampModelTest, MoonFollowsOnHoverAndEnabled) {
    QXChipLampModel m(Kind::moon);
    m.isOn = true;
    m.isHovered = true;
    m.update(false, false, 0);
    EXPECT_EQ(m.light.to, 1);
    EXPECT_EQ(m.bloom.to, 1);
    // Settling finishes the running tweens, so the next update starts from a fully lit moon.
    m.settle(0);
    // Turned off while still hovered.
    m.isOn = false;
    // With false as the first argument the light takes 0.45 s to dim; the call below passes true
    // and gets the hover time of 0.3 s.
    m.update(false, false, 1);
    EXPECT_EQ(m.light.to, 0.4);
    EXPECT_DOUBLE_EQ(m.light.duration, 0.45);
    EXPECT_EQ(m.bloom.to, 0);
    EXPECT_DOUBLE_EQ(m.bloom.duration, 0.3);
    // The pointer leaves: the light goes out over the hover time.
    m.isHovered = false;
    m.update(true, false, 2);
    EXPECT_EQ(m.light.to, 0);
    EXPECT_DOUBLE_EQ(m.light.duration, 0.3);
    // Disabled: dark whatever else holds.
    m.isOn = true;
    m.isHovered = true;
    m.isEnabled = false;
    m.update(false, false, 3);
    EXPECT_EQ(m.light.to, 0);
    EXPECT_EQ(m.bloom.to, 0);

    // A moon does not orbit, so its frame keeps radius 0 and the resting angle.
    const QXChipLampModel::Frame f = m.frame(3);
    EXPECT_EQ(f.radius, 0);
    EXPECT_DOUBLE_EQ(f.angle, -kPi / 2);
}

TEST(QXChipLampModelTest, ReducedMotionJumpsAndNeverOrbits) {
    for (Kind kind : {Kind::orbit, Kind::moon}) {
        QXChipLampModel m(kind);
        m.reduceMotion = true;
        m.isOn = true;
        m.isHovered = true;
        m.pulseUntil = 10;
        m.update(true, true, 0);
        // A duration of 0 puts a tween at its target at once, so nothing is left to animate.
        for (const QXLampTween* t : {&m.radius, &m.smoothness, &m.trail, &m.light, &m.bloom}) EXPECT_EQ(t->duration, 0);
        EXPECT_EQ(m.radius.to, 0) << "an orbit is never active with reduced motion, even hovered and pulsing";
    }
}

TEST(QXChipLampModelTest, OrbitSwellsWhileHoveredAndSettlesBack) {
    QXChipLampModel m(Kind::orbit);
    m.isHovered = true;
    m.update(true, false, 0);
    EXPECT_EQ(m.radius.to, 1);
    EXPECT_DOUBLE_EQ(m.radius.duration, 0.25);
    EXPECT_EQ(m.radius.curve, Curve::easeOut);
    EXPECT_FALSE(m.isIdle(0));

    m.isHovered = false;
    m.isOn = true;
    m.update(true, false, 1);
    EXPECT_EQ(m.radius.to, 0);
    EXPECT_DOUBLE_EQ(m.radius.duration, 0.35) << "off the hover while on";
    EXPECT_DOUBLE_EQ(m.smoothness.duration, 0.45);
    EXPECT_DOUBLE_EQ(m.trail.duration, 0.35);
    EXPECT_FALSE(m.isIdle(1.2)) << "the radius tween still runs";
    // The radius tween began at 1 and takes 0.35 s. The lamp counts as idle from 1.35 on, although
    // smoothness was given 0.45 s.
    EXPECT_TRUE(m.isIdle(1.35));
    // With the radius back at 0, settling also returns theta to its resting angle, so the next
    // orbit starts from the same place.
    m.settle(2);
    EXPECT_DOUBLE_EQ(m.theta, -kPi / 2);
}

TEST(QXChipLampModelTest, OrbitAngleStepsUntilSmooth) {
    QXChipLampModel m(Kind::orbit);
    m.isHovered = true;
    m.update(true, false, 0);
    m.settle(0);  // radius 1, smoothness 0: the ball jumps in 45° steps
    double t = 0;
    // At 2.2π per second, 0.013 s moves theta by about 0.09 rad, far less than a 45° step of about
    // 0.785. Frames therefore land between two steps, where the angle must hold the last step
    // passed and not run ahead of theta.
    for (int i = 0; i < 7; ++i) {
        t += 0.013;
        const auto f = m.frame(t);
        const double steps = f.angle / (kPi / 4);
        EXPECT_NEAR(steps, std::round(steps), 1e-9) << "frame " << i;
        EXPECT_LE(f.angle, f.theta + 1e-9);
    }
    m.isOn = true;
    m.update(false, false, t);
    m.settle(t);  // smoothness 1
    // Fully smooth, the angle is theta itself and no longer a whole number of steps.
    const auto f = m.frame(t + 0.01);
    EXPECT_DOUBLE_EQ(f.angle, f.theta);
}

TEST(QXChipLampModelTest, ThetaStepIsBoundedAndNeverBackwards) {
    QXChipLampModel m(Kind::orbit);
    m.isHovered = true;
    m.update(true, false, 0);
    m.settle(0);
    const double start = m.frame(0).theta;
    const double later = m.frame(1).theta;
    EXPECT_NEAR(later - start, 0.05 * 2.2 * kPi, 1e-12) << "a 1 s gap counts as 0.05 s";
    const double back = m.frame(0.5).theta;
    EXPECT_DOUBLE_EQ(back, later) << "a clock going backwards does not move it";

    // The frame at 0.5 became the new reference time although it ran backwards. This one therefore
    // counts 0.02 s, about 0.138 rad, and 128π - 0.01 + 0.138 wraps to about 0.128. Had the
    // reference stayed at 1, the step would be 0 and nothing would wrap. Since 128π is 64 full
    // turns, the wrap does not move the ball.
    m.theta = 128 * kPi - 0.01;
    const double wrapped = m.frame(0.52).theta;
    EXPECT_LT(wrapped, 1.0) << "theta wraps by 128π";
    EXPECT_GT(wrapped, 0.0);
}

TEST(QXChipLampModelTest, PulseKeepsTheLampBusyUntilItEnds) {
    QXChipLampModel m(Kind::orbit);
    m.isOn = true;
    m.pulseUntil = 0.8;
    m.update(false, true, 0);
    EXPECT_EQ(m.radius.to, 1);
    EXPECT_DOUBLE_EQ(m.radius.duration, 0.2) << "a pulse swells faster";
    m.settle(0);
    EXPECT_FALSE(m.isIdle(0.5)) << "a pulse is pending even with every tween finished";
    (void)m.frame(0.79);
    // Drawing a frame is what ends a pulse, so the model is asked after each one; 0.79 is still
    // before the deadline of 0.8.
    EXPECT_TRUE(m.hasPulse());
    (void)m.frame(0.8);
    EXPECT_FALSE(m.hasPulse()) << "the first frame at the deadline ends the pulse";
    // The lamp is on but not hovered, so without the pulse the same frame sends the radius back to
    // 0, starting at that frame's time.
    EXPECT_EQ(m.radius.to, 0);
    EXPECT_DOUBLE_EQ(m.radius.start, 0.8);
}

}  // namespace
