// The control bar's chips and HDR tag: the Motion+, XDR and rate chips' looks
// from the presentation, and the prepared "HDR"/"SDR" titles.
#include "controls/ControlBarDrawing.hpp"
#include "controls/ControlBarPalette.hpp"
#include "controls/QXChromeView.hpp"
#include "support/LocalizedText.hpp"
#include "platform/ui/InterfaceSettings.hpp"
#include "platform/ui/Transaction.hpp"

#include <cmath>
#include <cstdio>

using namespace platform::ui;

namespace {
const Color kAccent = Color::rgb(0.0, 0.478, 1.0);
const Color kSystemGreen = Color::rgb(0.204, 0.780, 0.349);
const Color kSystemOrange = Color::rgb(1.0, 0.584, 0.0);
const Color kSystemRed = Color::rgb(1.0, 0.231, 0.188);

// Digits of equal width keep a title from changing width when its rate goes from 59 to 60.
Font chipFont() { return Font::monospacedDigitSystem(11, FontWeight::semibold); }

// Turns a colour into text for use in a title key. Components are rounded to three decimals, so
// two colours that differ by less than that can share a key.
std::string colourKey(const Color& c) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3f %.3f %.3f %.3f", c.red, c.green, c.blue, c.alpha);
    return buf;
}

// Whole frames per second: 59.94 gives "60". A value that is not finite prints as "0", and the cap
// of one million keeps the text to seven digits.
std::string fpsDigits(double fps) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", std::isfinite(fps) ? std::min(fps, 1e6) : 0.0);
    return buf;
}
}  // namespace

// Builds both titles and measures them in turn. The loop ends with the HDR title in the label,
// which is why renderedHDRKind_ is set to true afterwards; a different loop order would make that
// record wrong.
void QXChromeView::prepareChipMetrics() {
    for (bool kind : {false, true}) {
        AttributedString title;
        title.append(kind ? "HDR" : "SDR", Font::system(10.5, FontWeight::semibold), Color::white(1, kind ? 0.6 : 0.4), 1.0);
        hdrTitles_[kind] = title;
        hdrLabel_->setAttributedText(title);
        const Size fit = hdrLabel_->fittingSize();
        // The larger of the two fitting sizes is kept, so swapping "HDR" for "SDR" later needs no
        // new layout.
        hdrLabelSize_ = {std::max(hdrLabelSize_.width, std::ceil(fit.width)),
                         std::max(hdrLabelSize_.height, std::ceil(fit.height))};
    }
    renderedHDRKind_ = true;
    regularXDRWidth_ = xdrChip_->fittingWidth(48, 240);
    // The sample text ends in the multiplication sign, written as UTF-8 bytes. Since digits share
    // one width, "5.00" stands for other rates with two decimals. A measured width of 33.2 becomes
    // 34 + 16 = 50 points, and the result is at least 48.
    const double fiveWidth = textMeasurer().measure(AttributedString("5.00\xC3\x97", chipFont())).width;
    regularRateWidth_ = std::max(std::ceil(fiveWidth) + 16, 48.0);
}

// Records the new values even while the bar is hidden and leaves the label alone then, so a later
// renderHDRLabel() finds them.
void QXChromeView::renderHDR(const std::optional<std::string>& description, const std::optional<std::string>& detail) {
    if (description == latestHDRDescription_ && detail == latestHDRDetail_) return;
    latestHDRDescription_ = description;
    latestHDRDetail_ = detail;
    if (!isHidden()) renderHDRLabel();
}

// No description hides the tag. Otherwise the text "SDR" selects the SDR title and every other
// description selects the HDR one.
void QXChromeView::renderHDRLabel() {
    if (!latestHDRDescription_) {
        hdrLabel_->setHidden(true);
        return;
    }
    const bool isHDR = *latestHDRDescription_ != "SDR";
    // The title changes only when the kind does, and only if prepareChipMetrics() has stored one
    // for it. Before that call the label keeps what it has.
    if ((!renderedHDRKind_ || *renderedHDRKind_ != isHDR) && hdrTitles_.count(isHDR)) {
        hdrLabel_->setAttributedText(hdrTitles_[isHDR]);
        renderedHDRKind_ = isHDR;
    }
    const std::string text = latestHDRDetail_ ? *latestHDRDetail_ : *latestHDRDescription_;
    if (!renderedHDRDetail_ || *renderedHDRDetail_ != text) {
        hdrLabel_->toolTip = text;
        hdrLabel_->accessibilityValue = text;
        hdrLabel_->accessibilityHelp = text;
        renderedHDRDetail_ = text;
    }
    // The compact layout hides the tag even when there is a description to show.
    hdrLabel_->setHidden(motionCompact_);
}

// The presentation is stored before the two early returns, so an update that arrives while the bar
// is hidden or the chip is frozen is kept. Passing the same value again returns at the first line,
// so catching up later takes a direct renderMotionChip() call.
void QXChromeView::renderMotion(const MotionPresentation& m) {
    if (m == motionPresentation_) return;
    motionPresentation_ = m;
    if (isHidden()) return;
    if (turboFrozenMotion_) return;
    renderMotionChip();
    // The title may have changed width, so the trailing controls are laid out again.
    layoutTrailingControls(false);
}

void QXChromeView::renderMotionChip() {
    if (!fullFeatureTier_) return;
    // A frozen presentation takes precedence over the latest one for the whole chip.
    const MotionPresentation& m = turboFrozenMotion_ ? *turboFrozenMotion_ : motionPresentation_;
    ChipAppearance a;
    a.title = "Motion+";
    // The accent look needs all four conditions, while a.on further down follows visualState
    // alone. Bypassed content can thus have its state on and still be drawn in the plain look.
    const bool onLook = !m.contentBypassed && m.hasMedia && m.isAvailable && m.visualState == MotionPresentation::VisualState::on;
    if (onLook) {
        a.textColor = Color::white();
        a.fill = kAccent.withAlpha(0.9);
        a.border = Color::white(1, 0.24);
        a.borderWidth = 0.5;
    } else {
        a.textColor = ControlBarPalette::secondaryText();
        a.fill = ControlBarPalette::chipFill();
        a.border = std::nullopt;
        a.borderWidth = 0;
    }
    if (m.contentBypassed) a.title = "Motion+ \xC2\xB7 " + localizedText("chrome.blocked.title");

    // No media leaves the lamp without a colour. With media, an active chip at coverage 0.85 is
    // orange, at 0.9 green; content that is bypassed or unavailable gives red, and a feature not
    // requested gives a dim white.
    OptionalColor lampColour;
    if (m.hasMedia) {
        if (!m.requested) lampColour = Color::white(1, 0.32);
        else if (m.isAvailable && !m.contentBypassed && m.isActive && m.coverage >= 0.9) lampColour = kSystemGreen;
        else if (m.isAvailable && !m.contentBypassed) lampColour = kSystemOrange;
        else lampColour = kSystemRed;
    }

    // The rate is laid out in the title in a clear colour to hold its place, and the digits with
    // their range go to setReadout(), separately from the title.
    std::optional<std::string> digits;
    QXChipButton::Range readout;
    Color readoutColour = a.textColor;
    if (m.hasMedia) {
        const Font F = chipFont();
        AttributedString title = lampPlaceholder();
        title.append("  " + a.title, F, a.textColor);
        // The source rate stands in when there is no positive output rate; if neither is positive,
        // the title carries no rate at all.
        const double fps = m.outputFPS > 0 ? m.outputFPS : m.sourceFPS;
        if (fps > 0) {
            // Taken before the rate is appended, so the compact title ends after the name.
            a.compactTitleAttributed = title;
            title.append(" \xC2\xB7 ", F, a.textColor.withAlpha(0.85));
            // The position must be read before the digits are appended, or the range would start
            // behind them.
            readout.location = title.length();
            digits = fpsDigits(fps);
            title.append(*digits, F, Color::clear());
            readout.length = utf8Length(*digits);
            title.append("fps", Font::monospacedDigitSystem(9, FontWeight::semibold), a.textColor.withAlpha(0.7));
            // Clear zeros pad the title to the longest rate. With a longest length of 3 and the
            // digits "60", one zero follows "fps", so the chip is as wide as it would be with
            // "120".
            const std::size_t longest = m.rateLabelLength();
            if (longest > utf8Length(*digits))
                title.append(std::string(longest - utf8Length(*digits), '0'), F, Color::clear());
            readoutColour = a.textColor.withAlpha(0.85);
        }
        // The key joins text and colour; the fainter shades in the title derive from that same
        // colour.
        a.titleAttributedKey = title.plainText() + "|" + colourKey(a.textColor);
        a.titleAttributed = title;
    }
    a.tip = m.tooltip();
    a.a11yValue = m.accessibilityValue();
    a.enabled = m.hasMedia && m.isAvailable && !m.contentBypassed;
    a.on = m.visualState == MotionPresentation::VisualState::on;
    a.lockable = true;
    a.lamp = ChipLamp{a.on, lampColour, m.hasMedia};
    applyChipAppearance(a, *motionChip_);
    motionChip_->setReadout(digits, readout, readoutColour,
                            !lampTransitionsSuppressed_ && !isHidden() && isInWindow());
}

// The conditions are tested in order and the first that fails picks the tooltip. SDR content on a
// display that is not capable gets the noHeadroom text and the "unavailable" value; the chip is
// enabled only in the last two branches.
void QXChromeView::renderXDRChip() {
    const XDRPresentation& x = xdrPresentation_;
    ChipAppearance a;
    a.textColor = ControlBarPalette::secondaryText();
    a.fill = ControlBarPalette::chipFill();
    const char* tipKey = "chrome.xdr.tooltip.noMedia";
    const char* valueKey = "chrome.a11y.unavailable";
    // Left empty on purpose: the initial keys already describe the case without media.
    if (!x.hasMedia) {
    } else if (!x.contentSDR) {
        tipKey = "chrome.xdr.tooltip.contentHDR";
    } else if (!x.displayCapable) {
        tipKey = "chrome.xdr.tooltip.noHeadroom";
    } else if (x.requested) {
        a.textColor = Color::white();
        a.fill = kAccent.withAlpha(0.9);
        a.border = Color::white(1, 0.24);
        a.borderWidth = 0.5;
        tipKey = "chrome.xdr.tooltip.on";
        valueKey = "chrome.a11y.on";
        a.enabled = true;
        a.on = true;
    } else {
        tipKey = "chrome.xdr.tooltip.off";
        valueKey = "chrome.a11y.off";
        a.enabled = true;
    }
    a.title = "Brightness+";
    AttributedString title = lampPlaceholder();
    title.append("  Brightness+", chipFont(), a.textColor);
    a.titleAttributed = title;
    a.titleAttributedKey = "Brightness+|" + colourKey(a.textColor);
    a.tip = localizedText(tipKey);
    a.a11yValue = localizedText(valueKey);
    a.lockable = false;
    a.lamp = ChipLamp{a.on, std::nullopt, true};
    applyChipAppearance(a, *xdrChip_);
}

// Applies a finished look to one chip: enabled state, title, layer colours, lamp, then help texts.
// The turbo lock acts here, and only on chips marked lockable.
void QXChromeView::applyChipAppearance(const ChipAppearance& a, QXChipButton& c) {
    bool lampEnabled = a.enabled;
    if (a.lockable) {
        c.setEnabled(a.enabled && !turboLocked_);
        // The lock's 0.4 takes precedence over the 0.52 of a disabled chip.
        c.setAlphaValue(turboLocked_ ? 0.4 : a.enabled ? 1.0 : 0.52);
        lampEnabled = c.isEnabled();
    } else {
        c.setEnabled(a.enabled);
        c.setAlphaValue(a.enabled ? 1.0 : 0.52);
    }
    c.setState(a.on ? 1 : 0);
    if (a.titleAttributed) c.setAttributedTitles(*a.titleAttributed, a.titleAttributedKey, a.compactTitleAttributed);
    else c.setTitle(a.title, a.textColor);
    // Read before the new fill is set, so a change that interrupts a running fade starts from the
    // colour on screen. Without a presented colour the layer's own fill is used.
    const Value presentedFill = c.layer().presentationValue("backgroundColor");
    const Color* previous = std::get_if<Color>(&presentedFill);
    const OptionalColor previousFill = previous ? OptionalColor(*previous) : c.layer().backgroundColor();
    {
        TransactionScope scope(true);
        c.layer().setBackgroundColor(a.fill);
        c.layer().setBorderColor(a.border);
        c.layer().setBorderWidth(a.borderWidth);
    }
    if (a.lamp) {
        // Suppressed transitions, a hidden bar or a bar outside a window make both the lamp and
        // the fill change at once.
        const bool quiet = lampTransitionsSuppressed_ || isHidden() || !isInWindow();
        if (c.lamp()) {
            const bool animated = !quiet && !c.isHiddenOrHasHiddenAncestor() && c.isInHost();
            c.lamp()->apply(a.lamp->on, lampEnabled, a.lamp->color, a.lamp->visible, animated);
        }
        // A fade also needs a previous fill that differs from the new one, and it is skipped under
        // reduced motion.
        if (!quiet && !InterfaceSettings::reduceMotion() && previousFill && *previousFill != a.fill) {
            BasicAnimation fill("backgroundColor");
            fill.fromValue = Value{*previousFill};
            fill.toValue = Value{a.fill};
            fill.duration = 0.3;
            fill.timingFunction = TimingFunction::easeInEaseOut();
            c.layer().addAnimation(fill, "fill");
        }
    }
    c.toolTip = a.tip;
    c.accessibilityValue = a.a11yValue;
    c.accessibilityHelp = a.tip;
}
