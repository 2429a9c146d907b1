/*
 * Draws a divider and two captions as layers over a picture split into halves. The constructor
 * builds the layers and keeps the caption texts; layoutIn() measures those texts and places
 * everything, so nothing has a useful frame before its first call. Each caption is a plate whose
 * first sublayer is the text line, and both the layout and the scale update reach the text through
 * that position.
 */
#include "controls/QXCompareOverlayView.hpp"

#include "platform/ui/Text.hpp"
#include "platform/ui/Transaction.hpp"

#include <cmath>

using namespace platform::ui;

namespace {

// Shared by drawing and measuring, so the plate fits the text it holds.
const Font& captionFont() {
    static const Font font = Font::system(13, FontWeight::semibold);
    return font;
}

// A rounded dark plate holding one line of text, centred.
std::shared_ptr<Layer> makeCaption(const std::string& text) {
    auto plate = Layer::make(LayerKind::plain);
    auto line = Layer::make(LayerKind::text);
    for (Layer* l : {plate.get(), line.get()}) l->disableActions({"bounds", "position", "opacity", "hidden", "contents"});
    line->setString(text);
    line->setFont(captionFont());
    line->setForegroundColor(Color::white());
    line->setAlignment(TextAlignment::center);
    plate->setBackgroundColor(Color::black(0.55));
    plate->setCornerRadius(6);
    // The text must remain the plate's first sublayer, because the methods below fetch it with
    // front().
    plate->addSublayer(line);
    return plate;
}

}  // namespace

QXCompareOverlayView::QXCompareOverlayView(const std::string& leftCaption, const std::string& rightCaption)
    : divider_(Layer::make(LayerKind::plain)),
      left_(makeCaption(leftCaption)),
      right_(makeCaption(rightCaption)),
      leftText_(leftCaption),
      rightText_(rightCaption) {
    divider_->disableActions({"bounds", "position", "opacity", "hidden"});
    divider_->setBackgroundColor(Color::white(1, 0.85));
    layer().disableActions({"bounds", "position", "opacity", "hidden", "sublayers"});
    layer().addSublayer(divider_);
    layer().addSublayer(left_);
    layer().addSublayer(right_);
    accessibilityRole = AccessibilityRole::group;
    // Gives the text layers a scale at once, without waiting for a change. In a constructor this
    // call reaches this class's own version.
    viewDidChangeBackingProperties();
}

// Positions are relative to the overlay, so only the size of b counts after setFrame(). At a width
// of 800 the divider starts at 398.5 and the captions centre on 200 and 600.
void QXCompareOverlayView::layoutIn(const Rect& b, double topInset) {
    setFrame(b);
    TransactionScope still(true);
    const double w = b.size.width;
    const double h = b.size.height;
    divider_->setFrame({w / 2 - kDividerWidth / 2, 0, kDividerWidth, h});
    struct Caption {
        Layer* plate;
        const std::string* text;
        double centre;  // fraction of the width
    };
    for (const Caption& c : {Caption{left_.get(), &leftText_, 0.25}, Caption{right_.get(), &rightText_, 0.75}}) {
        const Size fit = textMeasurer().measure(AttributedString(*c.text, captionFont()));
        const double cw = std::ceil(fit.width) + 20;
        const double ch = std::ceil(fit.height) + 8;
        // y counts upwards: with a height of 450, a plate of 24 and no inset, the plate starts at
        // 450 - 24 - 24 = 402.
        c.plate->setFrame({std::round(w * c.centre - cw / 2), std::round(h - ch - kCaptionGap - topInset), cw, ch});
        // The 4 points are half of the 8 added to the height; the full width lets the text centre
        // itself.
        c.plate->sublayers().front()->setFrame({0, 4, cw, std::ceil(fit.height)});
    }
}

void QXCompareOverlayView::viewDidChangeBackingProperties() {
    const double scale = backingScaleFactor();
    for (Layer* l : {left_.get(), right_.get()}) l->sublayers().front()->setContentsScale(scale);
}
