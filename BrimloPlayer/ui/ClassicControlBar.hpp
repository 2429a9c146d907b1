// The classic control bar (QX_UI=legacy): plain toolkit controls on a dark
// translucent panel along the bottom of the picture, laid out at fixed
// places: play/pause, back and forward 5 s, the time, the seek slider, the
// rate, the volume slider with its percentage, and mute. A label above the
// slider shows the time under the pointer. Each control reports through one
// closure; the bar shows only what it is told (through LegacyChromeAdapter).
//
// A child of the player view, made and owned by the window's control bar.
// Main thread.
#pragma once

#include "player/VolumeBoostPresentation.hpp"

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>

class QPushButton;
class QSlider;
class QVariantAnimation;
class ScrubSlider;

class ClassicControlBar : public QWidget {
public:
    // The bar's height, along the bottom of its parent.
    static constexpr int kHeight = 48;

    struct Actions {
        std::function<void()> playPause;
        std::function<void()> rewind;
        std::function<void()> forward;
        std::function<void()> mute;
        std::function<void(double percent)> volume;
        std::function<void()> sliderPressed;
        std::function<void(double fraction)> sliderChanged;
        std::function<void()> sliderReleased;
        // The duration, for the time under the pointer; 0: no label.
        std::function<double()> duration;
    };

    // Made hidden (transparent); `parent` is the picture's view.
    ClassicControlBar(Actions actions, QWidget* parent);
    ~ClassicControlBar() override;

    // The bar along the bottom of `width` × `height` and its controls at their places.
    void layoutIn(int width, int height);
    void layoutControls();

    void renderPlaying(bool playing);
    void renderTimeline(double position, double duration, double rate);
    void renderVolume(double percent, bool muted, VolumeBoostPresentation boost);
    // The time label while the slider is dragged.
    void showScrubTime(double target, double duration);

    // Fades in over 0.15 s, out over 0.25 s.
    void fadeIn();
    void fadeOut();
    double opacity() const { return opacity_; }

    QPushButton& playButton() const { return *playButton_; }
    QPushButton& rewindButton() const { return *rewindButton_; }
    QPushButton& forwardButton() const { return *forwardButton_; }
    QPushButton& muteButton() const { return *muteButton_; }
    ScrubSlider& slider() const { return *slider_; }
    QSlider& volumeSlider() const { return *volumeSlider_; }
    QLabel& timeLabel() const { return *timeLabel_; }
    QLabel& rateLabel() const { return *rateLabel_; }
    QLabel& volumeLabel() const { return *volumeLabel_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void fadeTo(double opacity, int milliseconds);
    void applyOpacity(double opacity);
    void hover(std::optional<double> fraction, int x);

    const Actions actions_;
    QPushButton* playButton_ = nullptr;
    QPushButton* rewindButton_ = nullptr;
    QPushButton* forwardButton_ = nullptr;
    QPushButton* muteButton_ = nullptr;
    ScrubSlider* slider_ = nullptr;
    QSlider* volumeSlider_ = nullptr;
    QLabel* timeLabel_ = nullptr;
    QLabel* rateLabel_ = nullptr;
    QLabel* volumeLabel_ = nullptr;
    QPointer<QLabel> hoverTimeLabel_;  // a sibling above the bar, in the same parent
    QVariantAnimation* fade_ = nullptr;
    double opacity_ = 0;
};
