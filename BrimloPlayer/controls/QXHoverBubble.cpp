/*
 * Shows a playback time, with a damage suffix where one applies, in a bubble sized by its caller.
 * update rebuilds and measures the label only when the whole second or the class changes, then
 * answers a width; the caller passes that width back through setFrame, which centres the label
 * again.
 */
#include "controls/QXHoverBubble.hpp"

#include "controls/ControlBarPalette.hpp"
#include "controls/QXDamageBand.hpp"
#include "player/PlaybackTime.hpp"

#include <algorithm>
#include <cmath>

using namespace platform::ui;

namespace {
constexpr double kHeight = 24;
constexpr double kMinWidth = 56;
constexpr double kPadding = 22;

Color colourFor(std::int32_t cls) {
    if (cls == QXDamageBand::kPartial) return ControlBarPalette::damagePartial().withAlpha(1.0);
    if (cls == QXDamageBand::kNone) return ControlBarPalette::damageNone().withAlpha(1.0);
    return Color::white(1, 0.72);
}
}  // namespace

QXHoverBubble::QXHoverBubble() : label_(std::make_shared<Label>()) {
    identifier = "hoverBubble";
    View::setFrame({0, 0, 76, kHeight});
    layer().setBackgroundColor(ControlBarPalette::bubbleBackground());
    layer().setCornerRadius(12);
    layer().setBorderColor(ControlBarPalette::bubbleBorder());
    layer().setBorderWidth(0.5);
    label_->setFont(Font::monospacedDigitSystem(12, FontWeight::medium));
    // Must equal colourFor(0): lastState_ starts at 0, so update sets no colour until the class
    // first changes.
    label_->setTextColor(Color::white(1, 0.72));
    label_->setAlignment(TextAlignment::center);
    addSubview(label_);
    setHidden(true);
}

double QXHoverBubble::update(std::int32_t cls, double t) {
    // Negative and non-finite times count as second 0. Not-a-number never equals itself, so as a
    // key it would force a rebuild on each call.
    const double s = t > 0 && std::isfinite(t) ? std::trunc(t) : 0;
    if (!(lastSecond_ && *lastSecond_ == s && cls == lastState_)) {
        lastSecond_ = s;
        if (cls != lastState_) {
            lastState_ = cls;
            label_->setTextColor(colourFor(cls));
        }
        std::string text = formatPlaybackTime(t);
        const std::string& suffix = cls == QXDamageBand::kPartial ? stateLabels.partial
                                    : cls == QXDamageBand::kNone  ? stateLabels.none
                                                                  : std::string();
        if ((cls == QXDamageBand::kPartial || cls == QXDamageBand::kNone) && !suffix.empty())
            text += " \xC2\xB7 " + suffix;
        if (text != lastText_) {
            lastText_ = text;
            label_->setText(text);
            label_->setFrameSize(label_->fittingSize());
            // Needed even though setFrame centres too: a new text may leave the bubble at its
            // minimum width, and then setFrame sees no change of size.
            centreLabel();
        }
    }
    // A label 30 wide gives 52 and is raised to 56; one 50 wide gives 72.
    return std::max(label_->frame().size.width + kPadding, kMinWidth);
}

void QXHoverBubble::setFrame(const Rect& frame) {
    // Compared before the base call, which replaces the old frame.
    const bool resized = frame.size != this->frame().size;
    View::setFrame(frame);
    if (resized) centreLabel();
}

void QXHoverBubble::centreLabel() {
    const Size b = frame().size;
    const Size l = label_->frame().size;
    label_->setFrameOrigin({std::round((b.width - l.width) / 2), std::round((b.height - l.height) / 2)});
}
