// The play/pause button: play and pause drawn as two filled four-point shapes
// that morph point by point into each other while their container turns (the
// pause bars are the play halves stood upright), a turbo look of two small
// chevrons in turboOrange, and the turbo charge (coil and tremble), engage
// (spring and whip) and release animations. Main thread only.
#pragma once

#include "controls/QXTurboPhase.hpp"
#include "platform/ui/Controls.hpp"

#include <functional>
#include <memory>

class QXPlayPauseButton : public platform::ui::Button {
public:
    enum class Shape { play, pause, turbo };

    explicit QXPlayPauseButton(double side);

    std::function<void(platform::ui::Button&, bool entered)> onHoverChanged;

    // Written by the control bar, which then calls applyShape while the turbo phase is idle.
    bool showsPause = false;
    QXTurboPhase turboPhase() const { return turboPhase_; }
    const platform::ui::Color& baseColor() const { return baseColor_; }

    // Stores the resting colour; turboOrange is shown instead while a turbo phase runs.
    void setBaseColor(const platform::ui::Color& colour);
    // Morphs (or jumps) to turbo while active, else pause or play.
    void applyShape(bool animated);
    void animateColor(const platform::ui::Color& colour, double duration);
    // The container's presented rotation about z (0 when it is not a number).
    double currentRotation() const;
    // Moves to a turbo phase; the same phase again does nothing.
    void playTurboCoil(QXTurboPhase phase, double duration);

    Shape currentShape() const;
    platform::ui::Layer& iconContainer() const { return *iconContainer_; }
    platform::ui::Layer& leftHalf() const { return *leftHalf_; }

    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::MouseEvent&) override;
    void mouseExited(const platform::ui::MouseEvent&) override;
    void viewDidChangeBackingProperties() override;
    void setFrame(const platform::ui::Rect& frame) override;

    static constexpr double kMorphDuration = 0.22;

private:
    std::shared_ptr<platform::ui::TrackingArea> hoverArea_;
    std::shared_ptr<platform::ui::Layer> iconContainer_;
    std::shared_ptr<platform::ui::Layer> leftHalf_;
    std::shared_ptr<platform::ui::Layer> rightHalf_;
    QXTurboPhase turboPhase_ = QXTurboPhase::idle;
    platform::ui::Color baseColor_;
};

// The two halves of a shape in the 16 × 19 icon box, and its container angle.
struct QXPlayPauseShapeGeometry {
    platform::ui::Path left;
    platform::ui::Path right;
    double angle = 0;
};
QXPlayPauseShapeGeometry playPauseShapeGeometry(QXPlayPauseButton::Shape shape);
