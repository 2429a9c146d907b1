/*
 * Builds the preview's control row, lays it out and turns presses into calls of the owner's
 * closures. A press on the slider runs through trackTo and setValue to onAction, then
 * sliderChanged, which passes the time on as an absolute seek. Playback reports come the other way
 * through update, which leaves the position alone while sliderDragging_ is set or a seek hasn't
 * settled. A new duration text or container size goes through place, which sizes the bar and has
 * layout share out the row. Bars come from make, because build needs an object already owned by a
 * shared_ptr.
 */
#include "PreviewControlsView.hpp"

#include "player/PlaybackTime.hpp"

#include <algorithm>
#include <cmath>

using platform::ui::Color;
using platform::ui::Font;
using platform::ui::FontWeight;
using platform::ui::Layer;
using platform::ui::LayerKind;
using platform::ui::MouseEvent;
using platform::ui::Rect;
using platform::ui::Size;

namespace {

// The dark appearance's label colours and the bar's heads-up material.
const Color kLabelColor = Color::white(1, 0.85);
const Color kSecondaryLabelColor = Color::white(1, 0.55);
const Color kBarMaterial = Color::rgb(0.11, 0.11, 0.12, 0.78);

constexpr double kPlaySymbolSize = 24;
constexpr double kSkipSymbolSize = 20;
constexpr double kSkipSeconds = 10;
constexpr double kTrackHeight = 4;

// With implicit animations off, a new frame shows at once instead of gliding after the pointer.
std::shared_ptr<Layer> quietLayer(LayerKind kind) {
    auto layer = Layer::make(kind);
    layer->setImplicitAnimationsEnabled(false);
    layer->setAnchorPoint({0, 0});
    return layer;
}

}  // namespace

// ---- FirstMouseButton -----------------------------------------------------------

void FirstMouseButton::setHighlighted(bool highlighted) {
    Button::setHighlighted(highlighted);
    setAlphaValue(highlighted ? 0.6 : 1.0);
}

// ---- FirstMouseSlider -----------------------------------------------------------

FirstMouseSlider::FirstMouseSlider()
    : track_(quietLayer(LayerKind::plain)), played_(quietLayer(LayerKind::plain)), knob_(quietLayer(LayerKind::plain)) {
    accessibilityElement = true;
    accessibilityRole = platform::ui::AccessibilityRole::slider;
    track_->setBackgroundColor(Color::white(1, 0.25));
    track_->setCornerRadius(kTrackHeight / 2);
    played_->setBackgroundColor(kLabelColor);
    played_->setCornerRadius(kTrackHeight / 2);
    knob_->setBackgroundColor(Color::white(0.95));
    knob_->setCornerRadius(kKnobDiameter / 2);
    layer().addSublayer(track_);
    layer().addSublayer(played_);
    layer().addSublayer(knob_);
    applyGeometry();
}

// Values that aren't finite are dropped, since NaN would pass through std::clamp into the
// geometry. onAction isn't called here, so moving the knob from a playback report never triggers a
// seek.
void FirstMouseSlider::setValue(double value) {
    if (!std::isfinite(value)) return;
    value_ = std::clamp(value, min_, max_);
    applyGeometry();
}

// A maximum under the minimum is refused because std::clamp needs ordered bounds. Lowering the
// maximum pulls the value along: 90 becomes 60 when the maximum drops to 60.
void FirstMouseSlider::setMaxValue(double max) {
    if (!std::isfinite(max) || max < min_) return;
    max_ = max;
    value_ = std::clamp(value_, min_, max_);
    applyGeometry();
}

// Blocks new presses only. A drag already under way goes on, because mouseDragged and mouseUp test
// tracking_ instead.
void FirstMouseSlider::setEnabled(bool enabled) {
    enabled_ = enabled;
    layer().setOpacity(enabled ? 1.0 : 0.45);
}

void FirstMouseSlider::setFrame(const Rect& frame) {
    View::setFrame(frame);
    applyGeometry();
}

// The knob's centre travels between points one radius in from either end, so the knob never sticks
// out of a wide enough slider. At width 296 the usable length is 280; value 30 of 120 gives
// fraction 0.25, puts the centre at 8 + 70 = 78 and makes the played part 70 wide. An empty range
// counts as fraction 0, which avoids dividing by zero.
void FirstMouseSlider::applyGeometry() {
    const Rect b = bounds();
    const double radius = kKnobDiameter / 2;
    const double usable = std::max(0.0, b.width() - kKnobDiameter);
    const double fraction = max_ > min_ ? (value_ - min_) / (max_ - min_) : 0;
    const double knobX = radius + fraction * usable;
    const double midY = b.midY();
    track_->setFrame({radius, midY - kTrackHeight / 2, usable, kTrackHeight});
    played_->setFrame({radius, midY - kTrackHeight / 2, knobX - radius, kTrackHeight});
    knob_->setFrame({knobX - radius, midY - radius, kKnobDiameter, kKnobDiameter});
    accessibilityValue = formatPlaybackTime(value_);
}

// The inverse of applyGeometry: a press at x 78 in a slider 296 wide gives 70 / 280 = 0.25, so 30
// of 120. Positions beyond the ends clamp to the minimum or maximum.
void FirstMouseSlider::trackTo(const MouseEvent& e) {
    const double usable = bounds().width() - kKnobDiameter;
    const double x = e.locationIn(*this).x - kKnobDiameter / 2;
    const double fraction = usable > 0 ? std::clamp(x / usable, 0.0, 1.0) : 0;
    const double next = min_ + fraction * (max_ - min_);
    // An unchanged value sends nothing, so releasing the button where the drag stopped doesn't
    // seek a second time.
    if (next == value_) return;
    setValue(next);
    if (onAction) onAction(*this);
}

void FirstMouseSlider::mouseDown(const MouseEvent& e) {
    if (!enabled_) return;
    tracking_ = true;
    // Told before trackTo sends the first value, so the bar already ignores position reports when
    // that first seek goes out. mouseUp mirrors this: the last value is sent before the drag is
    // declared over.
    if (onTrackingChanged) onTrackingChanged(true);
    trackTo(e);
}

void FirstMouseSlider::mouseDragged(const MouseEvent& e) {
    if (tracking_) trackTo(e);
}

void FirstMouseSlider::mouseUp(const MouseEvent& e) {
    if (!tracking_) return;
    trackTo(e);
    tracking_ = false;
    if (onTrackingChanged) onTrackingChanged(false);
}

// ---- PreviewControlsView --------------------------------------------------------

std::shared_ptr<PreviewControlsView> PreviewControlsView::make() {
    // The constructor is private, so std::make_shared can't reach it. build runs as a second step
    // because shared_from_this works only once a shared_ptr owns the bar.
    std::shared_ptr<PreviewControlsView> bar(new PreviewControlsView());
    bar->build();
    return bar;
}

PreviewControlsView::PreviewControlsView()
    : playButton_(std::make_shared<FirstMouseButton>()),
      backButton_(std::make_shared<FirstMouseButton>()),
      forwardButton_(std::make_shared<FirstMouseButton>()),
      positionLabel_(std::make_shared<platform::ui::Label>()),
      durationLabel_(std::make_shared<platform::ui::Label>()),
      slider_(std::make_shared<FirstMouseSlider>()) {}

void PreviewControlsView::build() {
    layer().setBackgroundColor(kBarMaterial);
    layer().setCornerRadius(kCornerRadius);

    struct ButtonSetup {
        FirstMouseButton& button;
        const char* symbol;
        double pointSize;
        void (PreviewControlsView::*action)();
    };
    const ButtonSetup setups[] = {{*playButton_, "play.fill", kPlaySymbolSize, &PreviewControlsView::togglePlay},
                          {*backButton_, "gobackward.10", kSkipSymbolSize, &PreviewControlsView::seekBack},
                          {*forwardButton_, "goforward.10", kSkipSymbolSize, &PreviewControlsView::seekForward}};
    // The bar owns its controls, so a strong pointer in their closures would form a cycle and keep
    // the bar alive for good.
    std::weak_ptr<PreviewControlsView> weak = std::static_pointer_cast<PreviewControlsView>(shared_from_this());
    for (const ButtonSetup& setup : setups) {
        setup.button.setSymbol(setup.symbol, setup.pointSize, FontWeight::medium);
        setup.button.setContentTintColor(kLabelColor);
        // The member pointer is copied into the closure, since setups is gone when build returns.
        setup.button.onAction = [weak, action = setup.action](platform::ui::Button&) {
            if (auto bar = weak.lock()) ((*bar).*action)();
        };
    }
    for (auto* label : {positionLabel_.get(), durationLabel_.get()}) {
        label->setFont(Font::monospacedDigitSystem(13, FontWeight::regular));
        label->setTextColor(kSecondaryLabelColor);
        label->setText("0:00");
        label->setAlignment(platform::ui::TextAlignment::center);
    }
    // Stays disabled until update brings a duration above zero; before that there is no range to
    // seek in.
    slider_->setEnabled(false);
    slider_->onAction = [weak](FirstMouseSlider&) {
        if (auto bar = weak.lock()) bar->sliderChanged();
    };
    slider_->onTrackingChanged = [weak](bool tracking) {
        if (auto bar = weak.lock()) bar->sliderDragging_ = tracking;
    };

    addSubview(playButton_);
    addSubview(backButton_);
    addSubview(forwardButton_);
    addSubview(positionLabel_);
    addSubview(slider_);
    addSubview(durationLabel_);
    setFrameSize(fittingSize());
    layout();
}

void PreviewControlsView::update(double position, double duration, bool positionSettled) {
    const std::string durationText = formatPlaybackTime(duration);
    // Placing again only when the text changes spares a layout on every report; a longer text
    // widens both labels and so the bar.
    if (durationText != durationLabel_->text()) {
        durationLabel_->setText(durationText);
        place();
    }
    // The maximum must be raised before the value is set below. With the initial maximum of 1, a
    // position of 30 would be clamped to 1.
    if (duration > 0) {
        slider_->setEnabled(true);
        slider_->setMaxValue(duration);
    }
    // The duration above is still taken during a drag; only the position is held back.
    if (sliderDragging_ || !positionSettled) return;
    positionLabel_->setText(formatPlaybackTime(position));
    if (duration > 0) slider_->setValue(position);
}

void PreviewControlsView::setPlaying(bool playing) {
    playButton_->setSymbol(playing ? "pause.fill" : "play.fill", kPlaySymbolSize, FontWeight::medium);
}

void PreviewControlsView::togglePlay() {
    if (onTogglePlay) onTogglePlay();
}

void PreviewControlsView::seekBack() {
    if (onSeekBy) onSeekBy(-kSkipSeconds);
}

void PreviewControlsView::seekForward() {
    if (onSeekBy) onSeekBy(kSkipSeconds);
}

void PreviewControlsView::sliderChanged() {
    // update leaves this label alone during a drag, so the knob's time is written here.
    positionLabel_->setText(formatPlaybackTime(slider_->value()));
    if (onSeekTo) onSeekTo(slider_->value());
}

double PreviewControlsView::labelWidth() const {
    // Both labels take the width of the wider text, so the slider keeps its
    // place while the position counts up to the duration.
    return std::max({positionLabel_->fittingSize().width, durationLabel_->fittingSize().width, 1.0});
}

Size PreviewControlsView::fittingSize() const {
    // Six controls have five gaps. With labels 40 wide this gives 20 + 108 + 80 + 280 + 70 + 20 =
    // 578. The height comes to 10 + 36 + 10 = 56, above the minimum of 48.
    const double width = kInsetLeft + 3 * kMinButtonSide + 2 * labelWidth() + kMinSliderWidth + 5 * kSpacing + kInsetRight;
    const double height = std::max(kMinHeight, kInsetTop + kMinButtonSide + kInsetBottom);
    return {width, height};
}

void PreviewControlsView::setContainerSize(Size size) {
    container_ = size;
    place();
}

void PreviewControlsView::place() {
    Size size = fittingSize();
    // Narrow containers take the slider's width first; the bar stays inside
    // the side margins.
    if (container_.width > 0) size.width = std::min(size.width, std::max(0.0, container_.width - 2 * kMarginInContainer));
    // For a fitting width of 578, a container of 800 gives x 111, while one of 500 cuts the bar to
    // 468 and gives x 16.
    const double x = std::round((container_.width - size.width) / 2);
    setFrame({x, kMarginInContainer, size.width, size.height});
    layout();
}

void PreviewControlsView::layout() {
    const Rect b = bounds();
    const double rowHeight = b.height() - kInsetTop - kInsetBottom;
    const double label = labelWidth();
    const double fixed = kInsetLeft + 3 * kMinButtonSide + 2 * label + 5 * kSpacing + kInsetRight;
    // The slider gets whatever the fixed parts leave: 468 - 298 = 170 with labels 40 wide. It may
    // fall below kMinSliderWidth, down to zero.
    const double sliderWidth = std::max(0.0, b.width() - fixed);
    double x = kInsetLeft;
    // Places the controls from left to right, each centred in the row's height; the order of the
    // calls is the order on screen.
    auto put = [&](View& view, double width, double height) {
        view.setFrame({x, std::round(kInsetBottom + (rowHeight - height) / 2), width, height});
        x += width + kSpacing;
    };
    put(*playButton_, kMinButtonSide, kMinButtonSide);
    put(*backButton_, kMinButtonSide, kMinButtonSide);
    put(*forwardButton_, kMinButtonSide, kMinButtonSide);
    const double labelHeight = positionLabel_->fittingSize().height;
    put(*positionLabel_, label, labelHeight);
    // The extra 8 points widen the pressable area by 4 above and below the knob.
    put(*slider_, sliderWidth, FirstMouseSlider::kKnobDiameter + 8);
    put(*durationLabel_, label, labelHeight);
}
