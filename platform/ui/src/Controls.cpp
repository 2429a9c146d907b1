/*
 * Builds a button and a text label out of sublayers: setters store the state and push it into the
 * layers, which do the drawing. A button centres its symbol whenever its frame, title or symbol
 * changes. Mouse presses are tracked from down to up, and both they and accessibility presses end
 * in performClick(), which is where onAction is called. A label passes its text, font and colour
 * on through apply(), which also updates the value that accessibility reads.
 */
#include "platform/ui/Controls.hpp"

#include <cmath>

namespace platform::ui {

namespace {
// With implicit animations off, changes to a control show at once instead of fading or sliding.
// The anchor at the origin makes a layer's position equal to its frame's origin.
std::shared_ptr<Layer> quietLayer(LayerKind kind) {
    auto l = Layer::make(kind);
    l->setImplicitAnimationsEnabled(false);
    l->setAnchorPoint({0, 0});
    return l;
}
}  // namespace

Button::Button() : titleLayer_(quietLayer(LayerKind::text)), imageLayer_(quietLayer(LayerKind::shape)), strokeLayer_(quietLayer(LayerKind::shape)) {
    accessibilityElement = true;
    accessibilityRole = AccessibilityRole::button;
    titleLayer_->setAlignment(TextAlignment::center);
    // No fill, so stroked symbol paths stay outlines; applyTint() sets just the stroke colour on
    // this layer.
    strokeLayer_->setFillColor(std::nullopt);
    strokeLayer_->setLineCap(LineCap::round);
    strokeLayer_->setLineJoin(LineJoin::round);
    layer().addSublayer(imageLayer_);
    layer().addSublayer(strokeLayer_);
    layer().addSublayer(titleLayer_);
    applyTint();
}

// Disabling in mid-press drops both the highlight and the press, so the later mouseUp() does not
// click, even if the button has been enabled again by then.
void Button::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    if (!enabled && highlighted_) setHighlighted(false);
    pressed_ = pressed_ && enabled;
}

// The text takes the font and tint in force at the time of this call.
void Button::setTitle(const std::string& title) { setAttributedTitle(AttributedString(title, font_, tint_)); }

void Button::setAttributedTitle(const AttributedString& title) {
    if (title == title_) return;
    title_ = title;
    titleLayer_->setAttributedString(title_);
    layoutTitleAndImage();
}

void Button::setFont(const Font& font) {
    font_ = font;
    titleLayer_->setFont(font);
}

void Button::setContentTintColor(OptionalColor color) {
    tint_ = color;
    applyTint();
}

void Button::applyTint() {
    imageLayer_->setFillColor(tint_);
    strokeLayer_->setStrokeColor(tint_);
    titleLayer_->setForegroundColor(tint_);
}

// For an unknown name both paths are cleared, so the previous symbol does not linger, and the
// result is false. The name is stored either way.
bool Button::setSymbol(const std::string& name, double pointSize, FontWeight weight) {
    symbolName_ = name;
    symbol_ = symbolNamed(name, pointSize, weight);
    if (!symbol_) {
        imageLayer_->setPath(std::nullopt);
        strokeLayer_->setPath(std::nullopt);
        return false;
    }
    imageLayer_->setPath(symbol_->fill);
    strokeLayer_->setPath(symbol_->stroke);
    strokeLayer_->setLineWidth(symbol_->strokeWidth);
    layoutTitleAndImage();
    return true;
}

double Button::titleWidth() const { return textMeasurer().measure(title_).width; }

// Places the layers at once rather than waiting for the next layout().
void Button::setFrame(const Rect& frame) {
    View::setFrame(frame);
    layoutTitleAndImage();
}

void Button::layout() { layoutTitleAndImage(); }

void Button::layoutTitleAndImage() {
    const Rect b = bounds();
    const Rect t = titleRect();
    titleLayer_->setFrame(t);
    if (symbol_) {
        // Rounding puts the origin on whole units: a symbol 17 wide in bounds 32 wide starts at 16
        // - 8.5 = 7.5, which becomes 8.
        const Rect box{std::round(b.midX() - symbol_->size.width / 2), std::round(b.midY() - symbol_->size.height / 2), symbol_->size.width,
                       symbol_->size.height};
        imageLayer_->setFrame(box);
        strokeLayer_->setFrame(box);
    }
}

void Button::setHighlighted(bool highlighted) { highlighted_ = highlighted; }

void Button::performClick() {
    // Checked here as well as in mouseDown(), because accessibility presses arrive without any
    // mouse event.
    if (!enabled_) return;
    if (onAction) onAction(*this);
}

void Button::accessibilityPerformPress() { performClick(); }

void Button::mouseDown(const MouseEvent&) {
    if (!enabled_) return;
    pressed_ = true;
    setHighlighted(true);
}

// The press survives leaving the button: the highlight goes off outside and comes back when the
// pointer returns.
void Button::mouseDragged(const MouseEvent& e) {
    if (!pressed_) return;
    const bool inside = bounds().contains(e.locationIn(*this));
    if (inside != highlighted_) setHighlighted(inside);
}

void Button::mouseUp(const MouseEvent& e) {
    if (!pressed_) return;
    // The press and the highlight are cleared before the action runs, so onAction sees the button
    // at rest. A release outside clears them without a click.
    pressed_ = false;
    const bool inside = bounds().contains(e.locationIn(*this));
    if (highlighted_) setHighlighted(false);
    if (inside) performClick();
}

Label::Label() : textLayer_(quietLayer(LayerKind::text)) {
    accessibilityElement = true;
    accessibilityRole = AccessibilityRole::staticText;
    layer().addSublayer(textLayer_);
    textLayer_->setMasksToBounds(true);
    apply();
}

void Label::setText(const std::string& text) { setAttributedText(AttributedString(text, font_)); }

void Label::setAttributedText(const AttributedString& text) {
    if (text == text_) return;
    text_ = text;
    apply();
}

// Every run takes the new font, including runs that had one of their own; colour, kerning and
// baseline offset are kept.
void Label::setFont(const Font& font) {
    if (font == font_) return;
    font_ = font;
    // Plain text follows the font.
    AttributedString restyled;
    for (const TextRun& r : text_.runs()) restyled.append(r.text, font, r.color, r.kern, r.baselineOffset);
    text_ = restyled;
    apply();
}

void Label::setTextColor(OptionalColor color) {
    color_ = color;
    textLayer_->setForegroundColor(color);
}

void Label::setAlignment(TextAlignment alignment) { textLayer_->setAlignment(alignment); }

Size Label::fittingSize() const {
    const Size s = textMeasurer().measure(text_);
    // Rounded up so that the text is not clipped by a fraction. The minimum line height keeps an
    // empty label from collapsing: a 13 point font gives 15.6, so 16.
    return {std::ceil(s.width), std::ceil(std::max(s.height, font_.pointSize * 1.2))};
}

void Label::setFrame(const Rect& frame) {
    View::setFrame(frame);
    textLayer_->setFrame(bounds());
}

// The font goes first because Layer::setFont() may restyle the text already in the layer; the
// string set after it has the final say.
void Label::apply() {
    textLayer_->setFont(font_);
    textLayer_->setAttributedString(text_);
    textLayer_->setForegroundColor(color_);
    accessibilityValue = text_.plainText();
}

}  // namespace platform::ui
