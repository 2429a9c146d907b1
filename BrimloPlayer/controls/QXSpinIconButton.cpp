/*
 * A button that draws a named symbol as a fill shape and a stroke shape inside one icon layer,
 * tinted by the hover state. renderSymbol is where the paths, colours and scale are set; the
 * constructor, the hover handlers and a backing scale change all go through it. spin turns only
 * the icon layer, and setFrame keeps that layer centred.
 */
#include "controls/QXSpinIconButton.hpp"

#include "controls/ControlBarPalette.hpp"
#include "controls/HoverTracking.hpp"
#include "controls/QXIconButton.hpp"

#include <numbers>

using namespace platform::ui;

QXSpinIconButton::QXSpinIconButton(const std::string& symbolName, const std::string& label, double pointSize, double side)
    : iconLayer_(Layer::make()), iconFill_(Layer::make(LayerKind::shape)), iconStroke_(Layer::make(LayerKind::shape)),
      symbolName_(symbolName), symbolSize_(pointSize) {
    setFrame({0, 0, side, side});
    layer().setCornerRadius(8);
    iconLayer_->disableActions({"contents", "transform", "position", "bounds"});
    for (const auto& part : {iconFill_, iconStroke_}) {
        part->setImplicitAnimationsEnabled(false);
        part->setAnchorPoint({0, 0});
        iconLayer_->addSublayer(part);
    }
    iconStroke_->setFillColor(std::nullopt);
    iconStroke_->setLineCap(LineCap::round);
    iconStroke_->setLineJoin(LineJoin::round);
    layer().addSublayer(iconLayer_);
    accessibilityLabel = label;
    renderSymbol();
}

void QXSpinIconButton::renderSymbol() {
    const double scale = backingScaleFactor();
    const Color colour = hovered_ ? ControlBarPalette::primaryText() : ControlBarPalette::iconTint();
    const std::optional<Symbol> symbol = symbolNamed(symbolName_, symbolSize_, FontWeight::medium);
    if (!symbol) return;
    TransactionScope quiet(true);
    iconFill_->setPath(symbol->fill);
    iconFill_->setFillColor(colour);
    iconStroke_->setPath(symbol->stroke);
    iconStroke_->setStrokeColor(colour);
    iconStroke_->setLineWidth(symbol->strokeWidth);
    // Both parts share the symbol's box and are anchored at its corner, so fill and stroke stay
    // aligned; the icon layer as a whole is placed at the button's centre.
    const Rect box{0, 0, symbol->size.width, symbol->size.height};
    iconFill_->setFrame(box);
    iconStroke_->setFrame(box);
    iconLayer_->setContentsScale(scale);
    iconLayer_->setBounds(box);
    iconLayer_->setPosition(bounds().center());
}

void QXSpinIconButton::spin(bool forward) {
    BasicAnimation turn("transform.rotation.z");
    // Additive and added without a key, so a second tap joins a running turn instead of replacing
    // it. The end value is a whole turn, which looks the same as no rotation, so nothing jumps
    // when the animation ends.
    turn.additive = true;
    turn.fromValue = 0.0;
    turn.toValue = (forward ? 2 : -2) * std::numbers::pi;
    turn.duration = kSpinDuration;
    turn.timingFunction = TimingFunction::easeInEaseOut();
    iconLayer_->addAnimation(turn);
}

void QXSpinIconButton::setFrame(const Rect& frame) {
    Button::setFrame(frame);
    if (iconLayer_) {
        TransactionScope quiet(true);
        iconLayer_->setPosition(bounds().center());
    }
}

void QXSpinIconButton::updateTrackingAreas() { replaceHoverArea(*this, hoverArea_); }

void QXSpinIconButton::mouseEntered(const MouseEvent&) {
    reportButtonHover(*this, onHoverChanged, true);
    // Must change before renderSymbol, which picks the tint from it.
    hovered_ = true;
    renderSymbol();
}

void QXSpinIconButton::mouseExited(const MouseEvent&) {
    reportButtonHover(*this, onHoverChanged, false);
    hovered_ = false;
    renderSymbol();
}

void QXSpinIconButton::viewDidChangeBackingProperties() { renderSymbol(); }
