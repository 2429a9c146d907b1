/*
 * Draws an icon from two shape layers inside a rotating container, and animates its outline,
 * angle, colour and scale. The outline follows from showsPause and the turbo phase through
 * currentShape, and applyShape moves the layers to it. playTurboCoil stores the new phase first,
 * because applyShape and setBaseColor both read it to decide what to show. Hover only changes the
 * base colour, which stays hidden behind the turbo colour until the phase is idle again.
 */
#include "controls/QXPlayPauseButton.hpp"

#include "controls/ControlBarDrawing.hpp"
#include "controls/ControlBarPalette.hpp"
#include "controls/HoverTracking.hpp"
#include "controls/QXIconButton.hpp"
#include "support/LocalizedText.hpp"

#include <cmath>
#include <numbers>

using namespace platform::ui;

namespace {
constexpr double kPi = std::numbers::pi;
// The curve of the morph and the boost reveal: fast out, soft landing.
constexpr TimingFunction kMorphCurve{0.2, 0.9, 0.25, 1.0};
}  // namespace

QXPlayPauseShapeGeometry playPauseShapeGeometry(QXPlayPauseButton::Shape shape) {
    switch (shape) {
    // The heights at the cut come from the sloping edges: 9.5 × 7.4 / 16 = 4.39375 from one side,
    // and 19 − 4.39375 = 14.60625 from the other.
    case QXPlayPauseButton::Shape::play:
        // The triangle (0, 0), (0, 19), (16, 9.5) cut at x = 7.4; the right piece
        // repeats its tip so both halves have four points and morph point by point.
        return {closedPolygonPath({{0, 0}, {0, 19}, {7.4, 14.60625}, {7.4, 4.39375}}),
                closedPolygonPath({{7.4, 4.39375}, {7.4, 14.60625}, {16, 9.5}, {16, 9.5}}), 0};
    // The lying bars are symmetrical about (8, 9.5), the middle of the 16 × 19 box. Together they
    // span 19 across and 16 down, so after the quarter turn they fill the box exactly.
    case QXPlayPauseButton::Shape::pause:
        // Two 19 × 5.4 bars, stood upright by the quarter turn.
        return {closedPolygonPath({{-1.5, 1.5}, {-1.5, 6.9}, {17.5, 6.9}, {17.5, 1.5}}),
                closedPolygonPath({{-1.5, 12.1}, {-1.5, 17.5}, {17.5, 17.5}, {17.5, 12.1}}), -kPi / 2};
    case QXPlayPauseButton::Shape::turbo:
        return {closedPolygonPath({{0, 3.5}, {0, 15.5}, {9, 9.5}, {9, 9.5}}),
                closedPolygonPath({{8, 3.5}, {8, 15.5}, {17, 9.5}, {17, 9.5}}), 0};
    }
    // Reached only for a value outside the enumeration; it gives two empty paths and no turn.
    return {};
}

QXPlayPauseButton::QXPlayPauseButton(double side)
    : iconContainer_(Layer::make()), leftHalf_(Layer::make(LayerKind::shape)), rightHalf_(Layer::make(LayerKind::shape)),
      baseColor_(ControlBarPalette::iconTint()) {
    setFrame({0, 0, side, side});
    layer().setCornerRadius(8);
    iconContainer_->setBounds({0, 0, 16, 19});
    iconContainer_->setPosition({side / 2, side / 2});
    iconContainer_->disableActions({"position", "bounds", "transform"});
    const QXPlayPauseShapeGeometry play = playPauseShapeGeometry(Shape::play);
    for (const auto& half : {leftHalf_, rightHalf_}) {
        // With the anchor at the corner and the frame equal to the container's bounds, path
        // coordinates are icon box coordinates.
        half->setAnchorPoint({0, 0});
        half->setFrame(iconContainer_->bounds());
        // The stroke has the fill's colour and reaches 1.2 points past the outline, which rounds
        // the corners and makes a 5.4-point pause bar look 7.8 thick. Fill and stroke colours must
        // therefore change together.
        half->setLineWidth(2.4);
        half->setLineJoin(LineJoin::round);
        half->disableActions({"path", "fillColor", "strokeColor"});
        iconContainer_->addSublayer(half);
    }
    leftHalf_->setPath(play.left);
    rightHalf_->setPath(play.right);
    setBaseColor(baseColor_);
    layer().addSublayer(iconContainer_);
    accessibilityLabel = localizedText("menu.play");
}

void QXPlayPauseButton::setFrame(const Rect& frame) {
    Button::setFrame(frame);
    // The icon container is a bare layer, so it has to be centred by hand whenever the frame
    // changes.
    if (iconContainer_) {
        TransactionScope quiet(true);
        iconContainer_->setPosition(bounds().center());
    }
}

void QXPlayPauseButton::setBaseColor(const Color& colour) {
    baseColor_ = colour;
    // A hover change during a turbo phase is only remembered here; the idle case of playTurboCoil
    // later fades to it.
    const Color shown = turboPhase_ != QXTurboPhase::idle ? ControlBarPalette::turboOrange() : baseColor_;
    TransactionScope quiet(true);
    for (const auto& half : {leftHalf_, rightHalf_}) {
        half->setFillColor(shown);
        half->setStrokeColor(shown);
    }
}

// Fades from the colour on screen to the given one and leaves baseColor_ untouched. The layers'
// own colours are set as well, so the new colour stays once the animations are gone.
void QXPlayPauseButton::animateColor(const Color& colour, double duration) {
    for (const auto& half : {leftHalf_, rightHalf_}) {
        for (const char* key : {"fillColor", "strokeColor"}) {
            BasicAnimation a(key);
            a.fromValue = half->presentationValue(key);
            a.toValue = colour;
            a.duration = duration;
            a.timingFunction = TimingFunction::easeIn();
            half->addAnimation(a, key);
        }
    }
    TransactionScope quiet(true);
    for (const auto& half : {leftHalf_, rightHalf_}) {
        half->setFillColor(colour);
        half->setStrokeColor(colour);
    }
}

double QXPlayPauseButton::currentRotation() const {
    const double r = numberOf(iconContainer_->presentationValue("transform.rotation.z"));
    return std::isnan(r) ? 0 : r;
}

QXPlayPauseButton::Shape QXPlayPauseButton::currentShape() const {
    // Charging keeps the play or pause outline; only the active phase changes it.
    if (turboPhase_ == QXTurboPhase::active) return Shape::turbo;
    return showsPause ? Shape::pause : Shape::play;
}

void QXPlayPauseButton::applyShape(bool animated) {
    const QXPlayPauseShapeGeometry target = playPauseShapeGeometry(currentShape());
    // The outlines and the angle on screen are read before the layers get their new values, so a
    // morph interrupted halfway continues from where it is seen.
    const Value oldLeft = leftHalf_->presentationValue("path");
    const Value oldRight = rightHalf_->presentationValue("path");
    const double current = currentRotation();
    {
        TransactionScope quiet(true);
        leftHalf_->setPath(target.left);
        rightHalf_->setPath(target.right);
        iconContainer_->setTransform(Transform::makeRotation(target.angle));
    }
    if (!animated) return;
    const std::pair<Layer*, const Value*> halves[] = {{leftHalf_.get(), &oldLeft}, {rightHalf_.get(), &oldRight}};
    const Path* newPaths[] = {&target.left, &target.right};
    for (int i = 0; i < 2; ++i) {
        // Without a presented path there is nothing to morph from, and this half simply jumps to
        // its new outline.
        if (!std::holds_alternative<Path>(*halves[i].second)) continue;
        BasicAnimation morph("path");
        morph.fromValue = *halves[i].second;
        morph.toValue = *newPaths[i];
        morph.duration = kMorphDuration;
        morph.timingFunction = kMorphCurve;
        halves[i].first->addAnimation(morph, "morph");
    }
    // The turn overshoots its target by 8 % before it settles.
    KeyframeAnimation turn("transform.rotation.z");
    // From play to pause the angles are 0, about −1.696 and −1.571, with the overshoot at 0.72 ×
    // 0.22 ≈ 0.158 s. If the angle does not change, all three are equal and the container stays
    // still.
    turn.values = {current, target.angle + (target.angle - current) * 0.08, target.angle};
    turn.keyTimes = {0, 0.72, 1};
    turn.timingFunctions = {TimingFunction::easeOut(), TimingFunction::easeInEaseOut()};
    turn.duration = kMorphDuration;
    iconContainer_->addAnimation(turn, "spin");
}

// The duration is used by the charging phase only; the other two have fixed timings.
void QXPlayPauseButton::playTurboCoil(QXTurboPhase phase, double duration) {
    if (phase == turboPhase_) return;
    // Kept because the idle case needs to know which phase it is leaving after turboPhase_ is
    // overwritten.
    const QXTurboPhase previous = turboPhase_;
    turboPhase_ = phase;
    // Reduced motion drops the coil, tremble, springs and whip, while colour and outline changes
    // still run.
    const bool reduceMotion = InterfaceSettings::reduceMotion();
    Layer& c = *iconContainer_;
    switch (phase) {
    case QXTurboPhase::charging: {
        animateColor(ControlBarPalette::turboOrange(), duration);
        if (reduceMotion) break;
        BasicAnimation coil("transform.scale");
        coil.fromValue = 1.0;
        coil.toValue = 0.7;
        coil.duration = duration;
        coil.timingFunction = TimingFunction::easeIn();
        // Holds the icon at scale 0.7 after the coil has run out, until the next phase removes the
        // animation. The layer's own scale never changes.
        coil.fillMode = FillMode::forwards;
        coil.removedOnCompletion = false;
        c.addAnimation(coil, "turboCoil");
        KeyframeAnimation tremble("transform.rotation.z");
        for (double v : {0.0, 0.04, -0.06, 0.08, -0.1, 0.13, -0.15, 0.17, -0.17, 0.0}) tremble.values.push_back(v);
        tremble.duration = duration;
        // Adding to the current angle lets the same values work for play at 0 and pause at −π/2.
        // They start and end at 0, so the tremble joins without a jump.
        tremble.additive = true;
        tremble.calculationMode = CalculationMode::linear;
        tremble.fillMode = FillMode::forwards;
        tremble.removedOnCompletion = false;
        c.addAnimation(tremble, "turboTremble");
        break;
    }
    case QXTurboPhase::active: {
        // The coil is held and would not go away by itself. The spring below takes over at 0.7,
        // the scale where a finished coil stands.
        c.removeAnimation("turboCoil");
        c.removeAnimation("turboTremble");
        applyShape(true);
        // Passing the stored colour again changes nothing in baseColor_; it makes the halves show
        // turboOrange for the phase just set.
        setBaseColor(baseColor_);
        if (reduceMotion) break;
        SpringAnimation spring("transform.scale");
        spring.fromValue = 0.7;
        spring.toValue = 1.0;
        spring.mass = 1;
        spring.stiffness = 260;
        // Critical damping would be 2 × √260 ≈ 32, so 8 lets the icon swing past full size several
        // times.
        spring.damping = 8;
        spring.initialVelocity = 14;
        c.addAnimation(spring, "turboSpring");
        KeyframeAnimation whip("transform.translation.x");
        whip.values = {-4.0, 5.0, -2.0, 0.0};
        whip.keyTimes = {0, 0.35, 0.7, 1};
        whip.duration = 0.4;
        whip.additive = true;
        whip.timingFunctions = {TimingFunction::easeOut(), TimingFunction::easeInEaseOut(), TimingFunction::easeOut()};
        c.addAnimation(whip, "turboWhip");
        break;
    }
    case QXTurboPhase::idle: {
        c.removeAnimation("turboCoil");
        c.removeAnimation("turboTremble");
        animateColor(baseColor_, 0.15);
        applyShape(true);
        if (reduceMotion) break;
        const bool fromCharging = previous == QXTurboPhase::charging;
        SpringAnimation spring("transform.scale");
        // Leaving the charge, the icon grows back from the coiled 0.7 with a push; leaving the
        // active phase, it settles down from a slight swell of 1.12.
        spring.fromValue = fromCharging ? 0.7 : 1.12;
        spring.toValue = 1.0;
        spring.mass = 1;
        spring.stiffness = 240;
        spring.damping = 11;
        spring.initialVelocity = fromCharging ? 8 : 0;
        c.addAnimation(spring, "turboSpring");
        break;
    }
    }
}

void QXPlayPauseButton::updateTrackingAreas() { replaceHoverArea(*this, hoverArea_); }

void QXPlayPauseButton::mouseEntered(const MouseEvent&) {
    reportButtonHover(*this, onHoverChanged, true);
    setBaseColor(ControlBarPalette::primaryText());
}

void QXPlayPauseButton::mouseExited(const MouseEvent&) {
    reportButtonHover(*this, onHoverChanged, false);
    setBaseColor(ControlBarPalette::iconTint());
}

// The shape layers are made by hand, so they are given the display's scale here to keep their
// edges sharp.
void QXPlayPauseButton::viewDidChangeBackingProperties() {
    const double scale = backingScaleFactor();
    leftHalf_->setContentsScale(scale);
    rightHalf_->setContentsScale(scale);
}
