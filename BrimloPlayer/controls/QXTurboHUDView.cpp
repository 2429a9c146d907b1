/*
 * Shows a rate pill with streaming chevrons, opened from a thin line that grows first. phase_
 * steers it: beginCharging grows the line, unfold opens the pill and rolls the digits, retract and
 * vent take the line or the pill away again. The completion blocks and the delayed digit roll
 * check phase_ first, so one that finds another phase than its own does nothing. beginCharging and
 * unfold measure the text, and placePill does nothing before a width is known. With reduced motion
 * the changes happen without animation.
 */
#include "controls/QXTurboHUDView.hpp"

#include "controls/ControlBarPalette.hpp"
#include "controls/QXRollingDigitLabel.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/ui/Animation.hpp"
#include "platform/ui/InterfaceSettings.hpp"
#include "platform/ui/Path.hpp"
#include "platform/ui/Transaction.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

using namespace platform::ui;

namespace {

// Margin, chevron field, gap and right margin of the pill around the readout.
constexpr double kLeadingField = 12 + 30 + 8;
constexpr double kTrailingMargin = 14;
constexpr double kFlowWidth = 30;
constexpr double kChevronTravel = 41;   // from x -5.5 to 35.5
constexpr double kChevronSpacing = 11;  // points between neighbouring chevrons

void quiet(Layer& l) {
    l.disableActions({"bounds", "position", "transform", "opacity", "hidden", "contents", "sublayers", "path"});
}

bool reduceMotion() { return InterfaceSettings::reduceMotion(); }

}  // namespace

std::shared_ptr<QXTurboHUDView> QXTurboHUDView::make() {
    return std::shared_ptr<QXTurboHUDView>(new QXTurboHUDView());
}

// Everything starts invisible: the view is hidden, and pill, line and chevrons have opacity 0. The
// readout has five slots, so a longer rate text would lose its tail.
QXTurboHUDView::QXTurboHUDView()
    : pill_(Layer::make(LayerKind::plain)),
      line_(Layer::make(LayerKind::plain)),
      flow_(Layer::make(LayerKind::plain)),
      digits_(QXRollingDigitLabel::make(5, 16, FontWeight::semibold)) {
    quiet(layer());
    for (Layer* l : {pill_.get(), line_.get(), flow_.get(), static_cast<Layer*>(digits_.get())}) quiet(*l);
    pill_->setBackgroundColor(Color::white(0, 0.58));
    pill_->setCornerRadius(16);
    pill_->setOpacity(0);
    line_->setBackgroundColor(ControlBarPalette::turboOrange());
    line_->setCornerRadius(1);
    line_->setOpacity(0);
    Path chevronPath;
    chevronPath.moveTo({0, 2}).lineTo({5.5, 10}).lineTo({0, 18});
    for (auto& c : chevrons_) {
        c = Layer::make(LayerKind::shape);
        quiet(*c);
        c->setPath(chevronPath);
        c->setFillColor(std::nullopt);
        c->setStrokeColor(ControlBarPalette::turboOrange());
        c->setLineWidth(2.4);
        c->setLineCap(LineCap::round);
        c->setLineJoin(LineJoin::round);
        c->setBounds({0, 0, 6, 20});
        c->setAnchorPoint({0, 0});
        c->setOpacity(0);
        flow_->addSublayer(c);
    }
    pill_->addSublayer(flow_);
    pill_->addSublayer(digits_);
    layer().addSublayer(pill_);
    layer().addSublayer(line_);
    setHidden(true);
    accessibilityRole = AccessibilityRole::staticText;
    viewDidChangeBackingProperties();
}

// Points per second: 18 per unit of rate, so rate 2 gives 36. Rates below 1 count as 1, which also
// keeps the speed positive for the divisions in startFlow.
double QXTurboHUDView::chevronSpeed(double rate) { return std::max(rate, 1.0) * 0.5 * 36; }

void QXTurboHUDView::measure(double rate) {
    textWidth_ = std::ceil(digits_->textWidth(rateText(rate)));
    pillWidth_ = std::ceil(textWidth_ + kLeadingField + kTrailingMargin);
}

// The line gets its full width and opacity as resting values, while the animation holds it at 0
// for the first 60% of kChargeDuration, so a charge broken off before that shows no line. The
// line's position comes from placePill, not from here.
void QXTurboHUDView::beginCharging(double rate) {
    phase_ = Phase::charging;
    measure(rate);
    setHidden(false);
    resetLayers();
    if (reduceMotion()) return;
    line_->removeAllAnimations();
    {
        TransactionScope still(true);
        line_->setBounds({0, 0, pillWidth_, 2});
        line_->setOpacity(1);
    }
    TransactionScope scope;
    auto width = std::make_shared<KeyframeAnimation>("bounds.size.width");
    width->values = {0.0, 0.0, pillWidth_};
    width->keyTimes = {0, 0.6, 1};
    width->timingFunctions = {TimingFunction::linear(), TimingFunction::easeOut()};
    width->duration = kChargeDuration;
    auto alpha = std::make_shared<KeyframeAnimation>("opacity");
    alpha->values = {0.0, 0.0, 1.0, 1.0};
    alpha->keyTimes = {0, 0.6, 0.92, 1};
    alpha->timingFunctions = {TimingFunction::linear(), TimingFunction::easeInEaseOut(), TimingFunction::linear()};
    alpha->duration = kChargeDuration;
    AnimationGroup charge;
    charge.animations = {width, alpha};
    charge.duration = kChargeDuration;
    line_->addAnimation(charge, "charge");
}

void QXTurboHUDView::retract() {
    if (phase_ != Phase::charging) return;
    phase_ = Phase::idle;
    if (reduceMotion()) {
        setHidden(true);
        return;
    }
    // Read before the charge animation is removed; afterwards only the resting full width would be
    // found, and the line would jump to it before shrinking.
    const LayerState shown = line_->presentation();
    const double width = shown.bounds.size.width;
    const double alpha = shown.opacity;
    line_->removeAnimation("charge");
    {
        TransactionScope still(true);
        line_->setBounds({0, 0, 0, 2});
        line_->setOpacity(0);
    }
    // Weak, so the pending block does not keep the view alive; weak_from_this needs a shared
    // owner, which make() provides.
    std::weak_ptr<View> weak = weak_from_this();
    TransactionScope scope;
    Transaction::setCompletionBlock([weak] {
        auto self = std::static_pointer_cast<QXTurboHUDView>(weak.lock());
        if (self && self->phase_ == Phase::idle) self->setHidden(true);
    });
    BasicAnimation shrink("bounds.size.width");
    shrink.fromValue = width;
    shrink.toValue = 0.0;
    shrink.duration = kRetractDuration;
    shrink.timingFunction = TimingFunction::easeIn();
    line_->addAnimation(shrink, "retractW");
    BasicAnimation fade("opacity");
    fade.fromValue = alpha;
    fade.toValue = 0.0;
    fade.duration = kRetractDuration;
    fade.timingFunction = TimingFunction::easeIn();
    line_->addAnimation(fade, "retractA");
}

// The order matters: measure has to come before placePill, and resetLayers before startFlow, since
// it strips the chevrons' animations.
void QXTurboHUDView::unfold(double from, double to) {
    phase_ = Phase::active;
    measure(to);
    setHidden(false);
    accessibilityValue = rateText(to);
    resetLayers();
    line_->removeAllAnimations();
    pill_->removeAllAnimations();
    {
        TransactionScope still(true);
        line_->setOpacity(0);
        pill_->setOpacity(1);
        pill_->setTransform(Transform::identity());
    }
    if (const View* parent = superview()) placePill(parent->bounds(), topInset_);
    const Color white = Color::white(1, 1);
    if (reduceMotion()) {
        digits_->setText(rateText(to), white, true, false);
        TransactionScope still(true);
        for (std::size_t i = 0; i < 2; ++i) {
            chevrons_[i]->setPosition({4.0 + 10.0 * static_cast<double>(i), 0});
            chevrons_[i]->setOpacity(1);
        }
        return;
    }
    {
        TransactionScope scope;
        SpringAnimation spring("transform.scale.y");
        spring.fromValue = 0.0625;
        spring.toValue = 1.0;
        spring.mass = 1;
        spring.stiffness = 320;
        // Critical damping for this mass and stiffness would be 2·√320, about 35.8; at 11 the
        // spring is well below it and overshoots full height before settling.
        spring.damping = 11;
        spring.initialVelocity = 10;
        pill_->addAnimation(spring, "unfold");
        KeyframeAnimation whip("transform.translation.x");
        whip.values = {-14.0, 3.0, 0.0};
        whip.keyTimes = {0, 0.6, 1};
        whip.duration = 0.3;
        whip.timingFunctions = {TimingFunction::easeOut(), TimingFunction::easeOut()};
        flow_->addAnimation(whip, "whip");
        startFlow(to);
    }
    // The pill is already sized for the final text; the starting rate is shown in that width
    // first, and the roll to the final one follows after kDigitsDelay.
    digits_->setText(rateText(from), white, true, false);
    std::weak_ptr<View> weak = weak_from_this();
    platform::mainQueue()->asyncAfter(
        std::chrono::microseconds(static_cast<long long>(kDigitsDelay * 1e6)), [weak, from, to, white] {
            auto self = std::static_pointer_cast<QXTurboHUDView>(weak.lock());
            if (!self || self->phase_ != Phase::active) return;
            self->digits_->setText(rateText(to), white, to >= from, true);
        });
}

// The chevrons run the same 41 point path in the same period, each 11/v seconds further along than
// the one before, which keeps them 11 points apart. At rate 2 the period is 41/36, about 1.14 s,
// and the step about 0.31 s.
void QXTurboHUDView::startFlow(double rate) {
    const double v = chevronSpeed(rate);
    const double period = kChevronTravel / v;
    for (std::size_t i = 0; i < chevrons_.size(); ++i) {
        const double offset = static_cast<double>(i) * kChevronSpacing / v;
        BasicAnimation x("position.x");
        x.fromValue = -5.5;
        x.toValue = 35.5;
        x.duration = period;
        x.repeatCount = kRepeatForever;
        x.timeOffset = offset;
        chevrons_[i]->addAnimation(x, "flowX");
        KeyframeAnimation a("opacity");
        a.values = {0.0, 0.0, 1.0, 1.0, 0.0, 0.0};
        // The key times are distances over the 41 point travel: opacity rises between x -3 and 5.4
        // and falls between 18.6 and 27, so the jump from the end back to the start is not seen.
        // Duration and offset must equal those of the position animation.
        a.keyTimes = {0, 2.5 / 41, 10.9 / 41, 24.1 / 41, 32.5 / 41, 1};
        a.duration = period;
        a.repeatCount = kRepeatForever;
        a.timeOffset = offset;
        chevrons_[i]->addAnimation(a, "flowA");
    }
}

// A charge that has not opened yet is retracted; calls while idle or dismissing are ignored, so a
// second vent does not restart the fade.
void QXTurboHUDView::vent() {
    if (phase_ == Phase::charging) {
        retract();
        return;
    }
    if (phase_ != Phase::active) return;
    phase_ = Phase::dismissing;
    if (reduceMotion()) {
        phase_ = Phase::idle;
        setHidden(true);
        return;
    }
    std::weak_ptr<View> weak = weak_from_this();
    TransactionScope scope;
    Transaction::setCompletionBlock([weak] {
        auto self = std::static_pointer_cast<QXTurboHUDView>(weak.lock());
        if (!self || self->phase_ != Phase::dismissing) return;
        self->phase_ = Phase::idle;
        self->setHidden(true);
        self->resetLayers();
        // The opening spring outlasts a short turbo; a hidden pill keeps no frames coming.
        self->pill_->removeAllAnimations();
    });
    for (Layer* l : {flow_.get(), static_cast<Layer*>(digits_.get())}) {
        BasicAnimation slide("transform.translation.x");
        slide.fromValue = 0.0;
        slide.toValue = 10.0;
        BasicAnimation fade("opacity");
        fade.fromValue = 1.0;
        fade.toValue = 0.0;
        for (BasicAnimation* a : {&slide, &fade}) {
            a->duration = kVentDuration;
            a->timingFunction = TimingFunction::easeIn();
            // Held at the end values after finishing, so the contents do not jump back while the
            // pill is still fading; resetLayers removes these animations later.
            a->fillMode = FillMode::forwards;
            a->removedOnCompletion = false;
        }
        l->addAnimation(slide, "ventX");
        l->addAnimation(fade, "ventA");
    }
    BasicAnimation fade("opacity");
    fade.fromValue = 1.0;
    fade.toValue = 0.0;
    fade.duration = kFadeDuration;
    pill_->addAnimation(fade, "turboFade");
    TransactionScope still(true);
    pill_->setOpacity(0);
}

void QXTurboHUDView::placePill(const Rect& b, double topInset) {
    topInset_ = topInset;
    if (pillWidth_ == 0) return;
    // y grows upward here, so the gap and the inset are taken off the top edge. In bounds 800 wide
    // a pill of 96 starts at x 352.
    setFrame(Rect{std::round((b.size.width - pillWidth_) / 2), std::round(b.size.height - kPillHeight - kTopGap - topInset),
                  pillWidth_, kPillHeight});
    TransactionScope still(true);
    pill_->setBounds({0, 0, pillWidth_, kPillHeight});
    pill_->setPosition({pillWidth_ / 2, kPillHeight / 2});
    line_->setPosition(pill_->position());
    flow_->setFrame({12, 6, kFlowWidth, 20});
    digits_->setFrame({kLeadingField, 6, textWidth_, 20});
    digits_->relayout();
}

// Clears what vent left on the chevron field and the digits, then hides and parks the chevrons.
// Pill and line are left to the callers.
void QXTurboHUDView::resetLayers() {
    TransactionScope still(true);
    for (Layer* l : {flow_.get(), static_cast<Layer*>(digits_.get())}) {
        l->removeAllAnimations();
        l->setTransform(Transform::identity());
        l->setOpacity(1);
    }
    for (auto& c : chevrons_) {
        c->removeAllAnimations();
        c->setOpacity(0);
        c->setPosition({0, 0});
    }
}

void QXTurboHUDView::viewDidChangeBackingProperties() {
    const double scale = backingScaleFactor();
    layer().setContentsScale(scale);
    // Both text layers of a slot get the scale, since either can become the visible one.
    for (const auto& slot : digits_->digitSlots()) {
        slot.a->setContentsScale(scale);
        slot.b->setContentsScale(scale);
    }
}
