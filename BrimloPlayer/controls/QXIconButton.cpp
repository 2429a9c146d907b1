/*
 * Builds a square symbol button whose tint follows the pointer, and defines the hover feedback
 * routine that other buttons can call too. Pointer enter and exit first go through
 * reportButtonHover, which passes the event to an installed closure or else paints the button's
 * background, and then switch the tint.
 */
#include "controls/QXIconButton.hpp"

#include "controls/ControlBarPalette.hpp"
#include "controls/HoverTracking.hpp"

using namespace platform::ui;

void reportButtonHover(Button& button, const std::function<void(Button&, bool)>& onHoverChanged, bool entered) {
    if (onHoverChanged) {
        onHoverChanged(button, entered);
        return;
    }
    TransactionScope quiet(true);
    button.layer().setBackgroundColor(entered ? OptionalColor(ControlBarPalette::hoverGlow()) : std::nullopt);
}

QXIconButton::QXIconButton(const std::string& symbolName, double pointSize, double side) {
    setFrame({0, 0, side, side});
    setSymbol(symbolName, pointSize);
    setContentTintColor(ControlBarPalette::iconTint());
    layer().setCornerRadius(8);
}

void QXIconButton::setSymbol(const std::string& name, double pointSize) {
    // The key is stored whether or not the symbol has a drawing, so asking again for a name
    // without one returns here and leaves hasImage_ false.
    if (symbolKey_ && symbolKey_->first == name && symbolKey_->second == pointSize) return;
    symbolKey_ = std::make_pair(name, pointSize);
    hasImage_ = Button::setSymbol(name, pointSize, FontWeight::medium);
}

void QXIconButton::updateTrackingAreas() { replaceHoverArea(*this, hoverArea_); }

void QXIconButton::mouseEntered(const MouseEvent&) {
    reportButtonHover(*this, onHoverChanged, true);
    setContentTintColor(ControlBarPalette::primaryText());
}

void QXIconButton::mouseExited(const MouseEvent&) {
    reportButtonHover(*this, onHoverChanged, false);
    setContentTintColor(ControlBarPalette::iconTint());
}
