/*
 * Keeps a chip's title and the layers drawn over it in step. Whichever route a new title takes,
 * the base Button receives it first; positionLamp and layoutReadout then place lamp and readout
 * from textStart, which relies on measuredTextWidth_. So the setters that measure a title store
 * its width before they lay anything out. Hover, hiding and host changes are passed on to the lamp
 * driver. Hover tracking and the press effect do nothing until attachLamp has run.
 */
#include "controls/QXChipButton.hpp"

#include "controls/ControlBarDrawing.hpp"
#include "controls/ControlBarPalette.hpp"
#include "controls/HoverTracking.hpp"
#include "platform/ui/InterfaceSettings.hpp"

#include <charconv>
#include <cmath>

using namespace platform::ui;

namespace {
constexpr double kTitleInset = 8;
constexpr double kHeight = 20;
constexpr double kCornerRadius = 5;

double widthOf(const AttributedString& s) { return textMeasurer().measure(s).width; }

// The whole text as a decimal number in the C locale; anything else is 0.
double readoutNumber(const std::string& text) {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // The number must use up the whole text: "2.50" gives 2.5, while "2.50x" and an empty text
    // give 0.
    if (ec != std::errc() || ptr != end) return 0;
    return v;
}
}  // namespace

Font QXChipButton::titleFont() { return Font::monospacedDigitSystem(11, FontWeight::semibold); }

double QXChipButton::lampDotWidth() {
    static const double width = widthOf(AttributedString("\u25cf", lampPlaceholderFont()));
    return width;
}

QXChipButton::QXChipButton(double width) {
    // Runs this class's setFrame while lamp, readout and shade are still null, so only the base
    // frame changes.
    setFrame({0, 0, width, kHeight});
    layer().setBackgroundColor(ControlBarPalette::chipFill());
    layer().setCornerRadius(kCornerRadius);
}

Rect QXChipButton::titleRect() const { return bounds().insetBy(kTitleInset, 0); }

// Centres text that fits and starts longer text at the left edge. In a 60-point chip the title
// rect runs from 8 to 52: a text 30 wide starts at 8 + (44 - 30) / 2 = 15, one 50 wide at 8. Lamp
// and readout both build on this value, so they move together.
double QXChipButton::textStart(const Rect& r) const {
    return measuredTextWidth_ <= r.width() ? r.minX() + (r.width() - measuredTextWidth_) / 2 : r.minX();
}

// ---- Titles -------------------------------------------------------------------------

void QXChipButton::setTitle(const std::string& text, const Color& colour) {
    if (text == lastText_ && colour == textColor_) return;
    const bool textUnchanged = text == lastText_;
    // Without variants refreshTitleVariant returns at once, so a later width check cannot put an
    // old attributed title over this plain one.
    variants_.reset();
    usingCompact_.reset();
    lastText_ = text;
    textColor_ = colour;
    const AttributedString title(text, titleFont(), colour);
    // A new text is measured before the lamp and readout are placed against it;
    // a change of colour alone keeps the width.
    if (!textUnchanged) measuredTextWidth_ = std::ceil(widthOf(title));
    // The qualified call goes past this class's override, which would lay out lamp and readout a
    // second time.
    Button::setAttributedTitle(title);
    positionLamp();
    layoutReadout();
}

void QXChipButton::setAttributedTitles(const AttributedString& full, const std::string& changeKey,
                                       const std::optional<AttributedString>& compact) {
    if (changeKey == lastText_) return;
    lastText_ = changeKey;
    textColor_ = Color::clear();
    AttributedTitleVariants v;
    v.full = full;
    v.compact = compact ? *compact : full;
    // Both widths are measured once here and rounded up; later width changes then only compare
    // numbers.
    v.fullWidth = std::ceil(widthOf(v.full));
    v.compactWidth = std::ceil(widthOf(v.compact));
    variants_ = std::move(v);
    // An empty choice makes refreshTitleVariant install the new title even when it picks the same
    // variant as before.
    usingCompact_.reset();
    refreshTitleVariant();
}

// Picks the variant for the present title rect and does nothing if that variant is already
// showing. setFrame does not call this, so code that changes the width must do so itself for the
// choice to follow.
void QXChipButton::refreshTitleVariant() {
    if (!variants_) return;
    const double available = titleRect().width();
    // The space is rounded down and the text width up, so a fraction of a point never counts as
    // room. A chip 60 wide leaves 44 and takes a full title of 44; at 59.6 the 43.6 left counts as
    // 43 and the compact title is chosen.
    const bool wantCompact = std::floor(available) < variants_->fullWidth;
    if (usingCompact_ && *usingCompact_ == wantCompact) return;
    usingCompact_ = wantCompact;
    measuredTextWidth_ = wantCompact ? variants_->compactWidth : variants_->fullWidth;
    Button::setAttributedTitle(wantCompact ? variants_->compact : variants_->full);
    positionLamp();
    layoutReadout();
}

// Decides which variant could be shown at the maximum width, by the same rounding as
// refreshTitleVariant, and asks for room for that one. With preferred 50 and maximum 80 the title
// may take 64: a full width of 60 gives 76, while a full width of 70 falls back to a compact 40
// and gives 56. A text too long even then is held to the maximum.
double QXChipButton::fittingWidth(double preferred, double maximum) const {
    double text = measuredTextWidth_;
    if (variants_) {
        const double titleWidthAtMaximum = std::floor(maximum - 2 * kTitleInset);
        text = variants_->fullWidth <= titleWidthAtMaximum ? variants_->fullWidth : variants_->compactWidth;
    }
    return std::min(maximum, std::max(preferred, text + 2 * kTitleInset));
}

void QXChipButton::setAttributedTitle(const AttributedString& title) {
    Button::setAttributedTitle(title);
    positionLamp();
    layoutReadout();
}

void QXChipButton::setFrame(const Rect& frame) {
    Button::setFrame(frame);
    // The centred title starts elsewhere once the width changes, so everything placed against it
    // moves too.
    positionLamp();
    layoutReadout();
    if (pressShade_) {
        TransactionScope quiet(true);
        pressShade_->setFrame(bounds());
    }
}

// ---- Lamp -------------------------------------------------------------------------------

void QXChipButton::attachLamp(QXChipLampModel::Kind kind) {
    // A second call is ignored, even with another kind.
    if (lamp_) return;
    // The driver keeps only a weak reference taken from the chip. Before a shared pointer owns the
    // chip that reference would be empty, and the lamp could not start its display link.
    lamp_ = QXChipLampDriver::make(kind, *this);
    layer().addSublayer(lamp_->layerPtr());
    // updateTrackingAreas does nothing without a lamp, so the hover area has to be made now that
    // lamp_ is set.
    updateTrackingAreas();
    positionLamp();
}

void QXChipButton::positionLamp() {
    if (!lamp_) return;
    const Rect r = titleRect();
    // Centres the lamp on the place of the title's leading dot: with the text starting at 15 and a
    // dot 7 wide, x is 18.5.
    const Point p{textStart(r) + lampDotWidth() / 2, bounds().midY()};
    if (lamp_->layer().position() == p) return;
    TransactionScope quiet(true);
    lamp_->layer().setPosition(p);
}

void QXChipButton::updateTrackingAreas() {
    if (!lamp_) return;
    replaceHoverArea(*this, lampHoverArea_);
}

void QXChipButton::mouseEntered(const MouseEvent& e) {
    // Only events from the chip's own hover area count; those of another tracking area must not
    // change the lamp.
    if (!lamp_ || !lampHoverArea_ || e.trackingArea != lampHoverArea_.get()) return;
    const double now = currentMediaTime();
    lamp_->model().isHovered = true;
    // The model changes before refresh, which asks it whether the display link has to run.
    lamp_->model().update(true, false, now);
    lamp_->refresh(now);
}

void QXChipButton::mouseExited(const MouseEvent& e) {
    if (!lamp_ || !lampHoverArea_ || e.trackingArea != lampHoverArea_.get()) return;
    const double now = currentMediaTime();
    lamp_->model().isHovered = false;
    lamp_->model().update(true, false, now);
    lamp_->refresh(now);
}

void QXChipButton::viewDidChangeBackingProperties() {
    const double scale = backingScaleFactor();
    if (lamp_ && lamp_->layer().contentsScale() != scale) {
        lamp_->layer().setContentsScale(scale);
        // Asks the layer itself to redraw, because the driver's draw skips a frame equal to the
        // last one and would leave the old scale on screen.
        lamp_->layer().setNeedsDisplay();
    }
    setReadoutScale(scale);
}

void QXChipButton::viewDidMoveToHost() {
    if (!lamp_) return;
    lamp_->layer().setContentsScale(backingScaleFactor());
    // A chip taken out of its host has nothing to animate in: rest drops the hover, ends the
    // transitions and pauses the link.
    if (!isInHost()) lamp_->rest();
}

void QXChipButton::viewDidHide() {
    if (lamp_) lamp_->rest();
}

// ---- Readout ------------------------------------------------------------------------

void QXChipButton::setReadoutScale(double scale) {
    if (!readoutLabel_) return;
    for (const auto& slot : readoutLabel_->digitSlots()) {
        slot.a->setContentsScale(scale);
        slot.b->setContentsScale(scale);
    }
}

void QXChipButton::setReadout(const std::optional<std::string>& text, Range range, const Color& colour, bool animated) {
    if (!text || range.location == kNotFound) {
        // With the text cleared, the next readout finds no previous value and appears without
        // rolling.
        readoutText_.clear();
        readoutRange_ = {};
        if (readoutLabel_) {
            TransactionScope quiet(true);
            readoutLabel_->setHidden(true);
        }
        return;
    }
    if (!readoutLabel_) {
        // Same size and weight as titleFont, so the digits match the title characters they cover.
        readoutLabel_ = QXRollingDigitLabel::make(4, 11, FontWeight::semibold);
        readoutLabel_->disableActions({"position", "bounds", "hidden"});
        readoutLabel_->setAnchorPoint({0, 0});
        setReadoutScale(backingScaleFactor());
        layer().addSublayer(readoutLabel_);
    }
    const std::string previous = readoutText_;
    // Text and range are stored before layoutReadout, which reads both; the old text is kept aside
    // for the roll.
    readoutText_ = *text;
    readoutRange_ = range;
    layoutReadout();
    const bool roll = animated && !previous.empty() && *text != previous && !InterfaceSettings::reduceMotion();
    // The numeric values set the rolling direction: "1.25" to "1.5" counts as rising, "2.0" to
    // "1.5" as falling. Two texts that are not numbers both read as 0 and count as rising.
    const bool rising = readoutNumber(*text) >= readoutNumber(previous);
    readoutLabel_->setText(*text, colour, rising, roll);
}

void QXChipButton::layoutReadout() {
    if (!readoutLabel_) return;
    const AttributedString& title = attributedTitle();
    // Subtracting instead of adding location and length avoids an overflow, and the location test
    // before it keeps the difference from wrapping below zero. In a title of 8 characters,
    // location 5 allows a length of 3 but not 4.
    const bool fits = readoutRange_.location != kNotFound && readoutRange_.location <= title.length() &&
                      readoutRange_.length <= title.length() - readoutRange_.location;
    TransactionScope quiet(true);
    // The range is checked first, so substring is never asked for characters outside the title.
    // Title and readout may be set in either order: the label hides while they disagree, and the
    // later call lays it out again.
    if (readoutText_.empty() || !fits || title.substring(readoutRange_.location, readoutRange_.length) != readoutText_) {
        // A readout that does not sit on its own characters is hidden rather
        // than drawn in the wrong place.
        readoutLabel_->setHidden(true);
        return;
    }
    static const double height = [] {
        const TextMeasurer& m = textMeasurer();
        return std::ceil(m.ascender(titleFont()) - m.descender(titleFont()));
    }();
    const double start = textStart(titleRect());
    // The text before the range is measured in the title's own attributes; with the title starting
    // at 15 and a prefix 12 wide, the label starts at 27.
    const double prefix = widthOf(title.prefix(readoutRange_.location));
    const double width = readoutLabel_->textWidth(readoutText_);
    readoutLabel_->setHidden(false);
    readoutLabel_->setFrame({start + prefix, bounds().midY() - height / 2, width, height});
    readoutLabel_->relayout();
}

// ---- Press ----------------------------------------------------------------------------

void QXChipButton::setHighlighted(bool highlighted) {
    // Read before the base class changes it, so that only a real change starts the press effect.
    const bool was = isHighlighted();
    Button::setHighlighted(highlighted);
    if (was != highlighted) setPressedVisual(highlighted);
}

void QXChipButton::setPressedVisual(bool pressed) {
    if (!lamp_ || pressed == pressedVisual_) return;
    pressedVisual_ = pressed;
    if (!pressShade_) {
        pressShade_ = Layer::make();
        pressShade_->setBackgroundColor(Color::black());
        pressShade_->setCornerRadius(kCornerRadius);
        pressShade_->setOpacity(0);
        pressShade_->disableActions({"position", "bounds", "opacity"});
        {
            TransactionScope quiet(true);
            pressShade_->setFrame(bounds());
        }
        layer().addSublayer(pressShade_);
    }
    const auto curve = TimingFunction::easeOut();
    const double duration = pressed ? 0.08 : 0.12;
    // Taken before the opacity is set below: a release during the 0.08-second press then fades
    // from the shade on screen instead of jumping.
    const double shadeFrom = numberOf(pressShade_->presentationValue("opacity"));
    {
        TransactionScope quiet(true);
        pressShade_->setOpacity(pressed ? 0.14 : 0);
    }
    BasicAnimation shade("opacity");
    shade.fromValue = shadeFrom;
    shade.toValue = pressed ? 0.14 : 0.0;
    shade.duration = duration;
    shade.timingFunction = curve;
    pressShade_->addAnimation(shade, "opacity");
    // With reduced motion the shade still answers the press; only the shrink is left out.
    if (InterfaceSettings::reduceMotion()) return;
    const Rect b = bounds();
    // The scale's fixed point is given relative to the anchor. For a 60 × 20 chip, anchor (0, 0)
    // gives (30, 10) and anchor (0.5, 0.5) gives (0, 0).
    const Point anchor = layer().anchorPoint();
    const double s = pressed ? 0.96 : 1;
    // A scale about the centre of the bounds, whatever the anchor.
    const Transform target = Transform::makeScaleAbout(s, s, {b.width() * (0.5 - anchor.x), b.height() * (0.5 - anchor.y)});
    const Value from = layer().presentationValue("transform");
    {
        TransactionScope quiet(true);
        layer().setTransform(target);
    }
    BasicAnimation shrink("transform");
    shrink.fromValue = from;
    shrink.toValue = target;
    shrink.duration = duration;
    shrink.timingFunction = curve;
    layer().addAnimation(shrink, "press");
}
