// The preview's control bar: a dark translucent bar with rounded corners
// (radius 12) that floats over the bottom of the picture, holding in one row
// a play/pause button, back and forward buttons (10 s each), the position, a
// seek slider and the duration.
//
// The bar holds no playback logic: it reports the user's intents through its
// three closures and shows what the preview controller pushes into it
// (update, setPlaying). While the user holds the slider's knob, position
// reports move neither the knob nor the position label, so the knob follows
// the hand and the label shows the knob's time.
//
// The bar places itself in its container (centred, 16 points above the
// bottom, at least 16 points from either side) whenever its size or the
// container's changes.
//
// Main thread only.
#pragma once

#include "platform/ui/Controls.hpp"
#include "platform/ui/View.hpp"

#include <functional>
#include <memory>

// A push button of the bar. Its press acts at once, also in a window that is
// not the active one (every press of the interface model does).
class FirstMouseButton : public platform::ui::Button {
protected:
    void setHighlighted(bool highlighted) override;
};

// The bar's seek slider: a track, the part played and a round knob. Pressing
// the knob or the track starts a drag that sends the value continuously.
class FirstMouseSlider : public platform::ui::View {
public:
    FirstMouseSlider();

    // True when the user presses the slider, false when the drag ends.
    std::function<void(bool)> onTrackingChanged;
    // Sent for every value the user's drag sets.
    std::function<void(FirstMouseSlider&)> onAction;

    double value() const { return value_; }
    void setValue(double value);
    double maxValue() const { return max_; }
    void setMaxValue(double max);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);

    void mouseDown(const platform::ui::MouseEvent& e) override;
    void mouseDragged(const platform::ui::MouseEvent& e) override;
    void mouseUp(const platform::ui::MouseEvent& e) override;
    void setFrame(const platform::ui::Rect& frame) override;

    static constexpr double kKnobDiameter = 16;

private:
    void trackTo(const platform::ui::MouseEvent& e);
    void applyGeometry();

    double value_ = 0;
    double min_ = 0;
    double max_ = 1;
    bool enabled_ = true;
    bool tracking_ = false;
    std::shared_ptr<platform::ui::Layer> track_;
    std::shared_ptr<platform::ui::Layer> played_;
    std::shared_ptr<platform::ui::Layer> knob_;
};

class PreviewControlsView : public platform::ui::View {
public:
    static std::shared_ptr<PreviewControlsView> make();

    std::function<void()> onTogglePlay;
    std::function<void(double)> onSeekBy;  // seconds, relative
    std::function<void(double)> onSeekTo;  // seconds, absolute

    // A position report (seconds); positionSettled false while a seek has not landed.
    void update(double position, double duration, bool positionSettled);
    void setPlaying(bool playing);

    // The actions of the controls.
    void togglePlay();
    void seekBack();
    void seekForward();
    void sliderChanged();

    FirstMouseButton& playButton() const { return *playButton_; }
    FirstMouseButton& backButton() const { return *backButton_; }
    FirstMouseButton& forwardButton() const { return *forwardButton_; }
    platform::ui::Label& positionLabel() const { return *positionLabel_; }
    platform::ui::Label& durationLabel() const { return *durationLabel_; }
    FirstMouseSlider& slider() const { return *slider_; }
    bool sliderDragging() const { return sliderDragging_; }

    // The container the bar floats in (its bounds size); the bar places itself.
    void setContainerSize(platform::ui::Size size);
    // The size the row needs with the slider at its minimum width.
    platform::ui::Size fittingSize() const;

    void layout() override;

    static constexpr double kCornerRadius = 12;
    static constexpr double kSpacing = 14;
    static constexpr double kInsetTop = 10, kInsetLeft = 20, kInsetBottom = 10, kInsetRight = 20;
    static constexpr double kMinSliderWidth = 280;
    static constexpr double kMinButtonSide = 36;
    static constexpr double kMinHeight = 48;
    static constexpr double kMarginInContainer = 16;

private:
    PreviewControlsView();
    void build();
    void place();
    double labelWidth() const;

    std::shared_ptr<FirstMouseButton> playButton_;
    std::shared_ptr<FirstMouseButton> backButton_;
    std::shared_ptr<FirstMouseButton> forwardButton_;
    std::shared_ptr<platform::ui::Label> positionLabel_;
    std::shared_ptr<platform::ui::Label> durationLabel_;
    std::shared_ptr<FirstMouseSlider> slider_;
    bool sliderDragging_ = false;
    platform::ui::Size container_;
};
