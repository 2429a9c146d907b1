// The control bar's volume slider: 0 to 100 %, and beyond it a boost range up
// to 500 % that is locked at first. Pushing past the end at 100 % asks for the
// boost (onBoostIntent); the window answers the first ask by prompting and the
// second by unlocking, and the control bar carries that back here. Unlocked,
// a second, heat-tinted track opens to the right of the normal one. A small
// rolling percentage shows while the pointer is over the control, while
// dragging, while the boost is in use and for 0.9 s after each change.
//
// User changes (pointer, accessibility) run onAction; the receiver reads
// volumePercent. Every value change goes through setVolumePercent, which
// clamps it (a value that is not a number counts as 0). Delayed work (readout
// idle, readout steps, collapse) runs on the main queue, holds the control
// weakly and is cancelled when superseded. Main thread only.
#pragma once

#include "controls/QXRollingDigitLabel.hpp"
#include "platform/MainWorkItem.hpp"
#include "platform/ui/View.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QXVolumeControl : public platform::ui::View {
public:
    QXVolumeControl();
    // The bar's size for it: 152 × 28 (116 wide when compact).
    static constexpr double kHeight = 28;
    static constexpr double kWidth = 152;
    static constexpr double kCompactWidth = 116;

    std::function<void()> onBoostIntent;
    std::function<void(bool expanded, bool animated)> onExpansionChanged;
    // The action, after every change made with the send-action flag.
    std::function<void(QXVolumeControl&)> onAction;

    double volumePercent() const { return volumePercent_; }
    // The one way the value changes. sendAction runs onAction; quiet expands
    // the boost track without animation (unless dragging) and collapses it sooner.
    void setVolumePercent(double percent, bool sendAction, bool quiet);

    bool isBoostUnlocked() const { return boostUnlocked_; }
    void setBoostUnlocked(bool unlocked);
    bool isBoostPrompted() const { return boostPrompted_; }
    // Written by the control bar; refreshes the hints and the readout.
    void setBoostPrompted(bool prompted);
    void clearBoostPrompt();
    bool isCompact() const { return compact_; }
    void setCompact(bool compact);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    void updateBoostHints(bool animated, bool cascade);
    void updateStatusVisibility(bool animated, bool flash);
    void updateAccessibility();
    // Ends a drag without a final value.
    void cancelDrag();
    // A light band sweeps once across the boost track.
    void playBoostHint();

    bool isVisuallyExpanded() const { return isVisuallyExpanded_; }
    bool isDragging() const { return dragging_; }
    bool isHovering() const { return hovering_; }
    const std::string& statusText() const { return statusText_; }
    double accessibilityMaximum() const { return boostUnlocked_ ? 500 : 100; }
    static constexpr double kAccessibilityMinimum = 0;

    // The layers, bottom to top.
    platform::ui::Layer& hintSweepLayer() const { return *hintSweep_; }
    platform::ui::Layer& boostFillLayer() const { return *boostFill_; }
    platform::ui::Layer& knobLayer() const { return *knob_; }
    platform::ui::Layer& statusContainer() const { return *statusContainer_; }
    QXRollingDigitLabel& statusLabel() const { return *statusLabel_; }
    platform::ui::Layer& hintChevronLow() const { return *chevronLow_; }
    platform::ui::Layer& hintChevronHigh() const { return *chevronHigh_; }

    // The percent under x (bounds space) without the drag rules.
    double percentAt(double x) const;

    void layout() override;
    void mouseDown(const platform::ui::MouseEvent& e) override;
    void mouseDragged(const platform::ui::MouseEvent& e) override;
    void mouseUp(const platform::ui::MouseEvent& e) override;
    void mouseEntered(const platform::ui::MouseEvent& e) override;
    void mouseExited(const platform::ui::MouseEvent& e) override;
    void updateTrackingAreas() override;
    void viewDidChangeBackingProperties() override;
    void accessibilityPerformIncrement() override;
    void accessibilityPerformDecrement() override;
    bool isAccessibilityEnabled() const override { return enabled_; }

private:
    double trackWidth() const { return compact_ ? 44 : 80; }
    bool engaged() const { return hovering_ || dragging_ || volumePercent_ > 100 || boostPrompted_; }
    void dragUpdate(double x);
    void sendBoostIntent();
    void updateExpansion(bool quiet);
    void scheduleCollapse(double delaySeconds);
    void setExpanded(bool expanded, bool animated);
    void updateBoostVisibility(bool animated);
    void refreshLevelAppearance();
    void setStatus(int value, const platform::ui::Color& colour);
    void playStatusSteps(int from, int to, const platform::ui::Color& colour);
    void cancelStatusSteps();
    void endDrag();
    template <class F>
    std::shared_ptr<platform::MainWorkItem> later(double seconds, F f);

    std::shared_ptr<platform::ui::Layer> normalRemain_, normalFill_, boostRemain_, hintSweep_, boostFill_, boundary_, knob_,
        statusContainer_;
    std::shared_ptr<QXRollingDigitLabel> statusLabel_;
    std::shared_ptr<platform::ui::Layer> chevronLow_, chevronHigh_;
    int statusValue_ = 100;
    std::string statusText_;
    std::shared_ptr<platform::MainWorkItem> statusIdleWorkItem_;
    std::vector<std::shared_ptr<platform::MainWorkItem>> statusTweenWorkItems_;
    bool dragJustStarted_ = false;
    double volumePercent_ = 100;
    bool boostUnlocked_ = false;
    bool isVisuallyExpanded_ = false;
    bool boostPrompted_ = false;
    bool compact_ = false;
    bool hovering_ = false;
    bool dragging_ = false;
    bool boostIntentSentForDrag_ = false;
    bool enabled_ = true;
    std::optional<double> boostDragAnchorX_;
    double boostDragAnchorValue_ = 100;
    std::optional<double> boostExitReleaseX_;
    std::shared_ptr<platform::ui::TrackingArea> trackingArea_;
    std::shared_ptr<platform::MainWorkItem> collapseWorkItem_;
};
