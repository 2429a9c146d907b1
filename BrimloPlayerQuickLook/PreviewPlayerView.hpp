// The preview's picture: the player's own view (the engine's layer, its scale
// and drawable size kept in step with the window, the picture shown, the
// controls' host above it), plus what the preview controller needs of it:
// a call when the view leaves its window, and the pointer's moves and entries
// over it, which bring the control bar back.
//
// Main thread only.
#pragma once

#include "ui/PlayerView.hpp"

#include <functional>

class PreviewPlayerView : public PlayerView {
    Q_OBJECT
public:
    explicit PreviewPlayerView(QWidget* parent = nullptr);

    // Called before the view leaves the window it is in (never when it moves
    // into one). Set by the controller, which captures itself weakly.
    std::function<void()> onWindowDetach;
    // The pointer moved over the view or entered it.
    std::function<void()> onMouseMoved;
    std::function<void()> onMouseEntered;
    // The view's size changed (the controller places its bar and label).
    std::function<void()> onLayout;

    // Whether the view sits in a window of the host (a parentless view is no
    // window of its own here), and whether that window is on screen.
    bool hasWindow() const { return parentWidget() != nullptr; }
    bool windowIsVisible() const;

protected:
    bool event(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};
