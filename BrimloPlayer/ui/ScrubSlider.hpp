// The classic control bar's seek slider: a plain horizontal slider whose
// press and release are told around the drag it tracks (the value changes in
// between come through valueChanged). A press off the handle jumps the handle
// to the pointer first, as a click on a seek track does. The pointer resting
// over it is told as its fraction of the track, for the hover time label.
// Main thread.
#pragma once

#include <QSlider>

#include <functional>
#include <optional>

class ScrubSlider : public QSlider {
public:
    // The slider's whole range; values are read as fractions of it.
    static constexpr int kSteps = 10000;

    explicit ScrubSlider(QWidget* parent = nullptr);

    std::function<void()> onTrackBegan;
    std::function<void()> onTrackEnded;
    // The pointer over the track at this fraction and x (the slider's
    // points); none: it left.
    std::function<void(std::optional<double> fraction, int x)> onHover;

    double fraction() const { return double(value()) / kSteps; }
    // Sets the handle without telling anyone.
    void setFraction(double fraction);
    double fractionAt(int x) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool tracking_ = false;
};
