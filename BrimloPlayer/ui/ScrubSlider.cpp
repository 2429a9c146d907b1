/*
 * Turns pointer positions into fractions of the track and brackets a left-button drag between
 * onTrackBegan and onTrackEnded. A press opens the bracket before it moves the handle, so the
 * value change of that jump already falls inside it. Hover reports go through the same fractionAt,
 * whether or not a button is down.
 */
#include "ui/ScrubSlider.hpp"

#include <QMouseEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cmath>

ScrubSlider::ScrubSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setRange(0, kSteps);
    setTracking(true);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
}

// Rounds to the nearest step, so 0.25 becomes 2500. NaN and both infinities give 0; other values
// are clamped to 0 to 1.
void ScrubSlider::setFraction(double fraction) {
    const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    const QSignalBlocker blocker(this);
    setValue(static_cast<int>(std::lround(f * kSteps)));
}

double ScrubSlider::fractionAt(int x) const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    // The handle's centre travels the groove less one handle width. With a groove at 0, 210 wide,
    // and a handle 10 wide, x = 105 is 100 of 200, so 0.5.
    const int span = std::max(1, groove.width() - handle.width());
    const int value =
        QStyle::sliderValueFromPosition(minimum(), maximum(), x - groove.x() - handle.width() / 2, span, false);
    return double(value) / kSteps;
}

void ScrubSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QSlider::mousePressEvent(event);
        return;
    }
    tracking_ = true;
    if (onTrackBegan) onTrackBegan();
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    // Off the handle the handle jumps to the pointer (and the value change is told).
    if (!handle.contains(event->position().toPoint()))
        setValue(static_cast<int>(std::lround(fractionAt(event->position().toPoint().x()) * kSteps)));
    // Comes after the jump, so that the base class can find the handle under the pointer and start
    // a drag instead of a page step.
    QSlider::mousePressEvent(event);
}

void ScrubSlider::mouseReleaseEvent(QMouseEvent* event) {
    QSlider::mouseReleaseEvent(event);
    // Releasing another button leaves the drag open.
    if (event->button() != Qt::LeftButton || !tracking_) return;
    tracking_ = false;
    if (onTrackEnded) onTrackEnded();
}

void ScrubSlider::mouseMoveEvent(QMouseEvent* event) {
    QSlider::mouseMoveEvent(event);
    const int x = event->position().toPoint().x();
    if (onHover) onHover(fractionAt(x), x);
}

void ScrubSlider::leaveEvent(QEvent* event) {
    QSlider::leaveEvent(event);
    if (onHover) onHover(std::nullopt, 0);
}
