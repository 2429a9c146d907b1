// Hides the mouse pointer together with the control bar while a video plays in
// the active player window, and shows it again as soon as hiding is out of
// place: a menu or a modal window is open, the window is not the active one or
// not exposed, the application is inactive, full screen is being entered or
// left, a mouse button is held, or the pointer is not over the video. It never
// hides on its own: it follows the control bar and re-evaluates whenever one of
// its conditions may have changed. A hidden pointer comes back by itself on
// the next mouse movement over the view.
//
// Main thread only. One per player window, kept by its controller; it watches
// the view and its window through Qt event filters and the application's state.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class QXPlaybackCursorController final : public QObject {
public:
    // What the rules read of the desktop; each defaults to Qt's answer.
    struct Probe {
        std::function<bool()> applicationActive;
        std::function<bool()> menuOpen;
        std::function<bool()> modalWindowOpen;
        std::function<bool()> mouseButtonPressed;
        // The view's window is the active one, shown and exposed (not covered
        // whole, not minimized).
        std::function<bool(QWidget& view)> windowActiveAndVisible;
        // The topmost widget under the pointer is the view (or inside it) and
        // the pointer lies in its visible part.
        std::function<bool(QWidget& view)> pointerInView;
    };

    // setCursorHidden: null hides with a blank cursor on the view, shown again
    // by the next mouse movement over it.
    QXPlaybackCursorController(QWidget* view, std::function<void(bool hidden)> setCursorHidden = {}, Probe probe = {});
    // Shows the pointer when this controller hid it.
    ~QXPlaybackCursorController() override;
    QXPlaybackCursorController(const QXPlaybackCursorController&) = delete;
    QXPlaybackCursorController& operator=(const QXPlaybackCursorController&) = delete;

    // The player window's facts; each setter re-evaluates.
    void setHasVideo(bool hasVideo);
    void setChromeHidden(bool hidden);
    void setTransitioningFullscreen(bool transitioning);

    // Hides or shows the pointer when the answer changed; repeated calls are cheap.
    void update();
    bool isEligible() const;
    bool isPointerInView() const;

    bool hasVideo() const { return hasVideo_; }
    bool chromeHidden() const { return chromeHidden_; }
    bool transitioningFullscreen() const { return transitioningFullscreen_; }
    bool ownsHiddenCursor() const { return ownsHiddenCursor_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyHidden(bool hidden);

    QPointer<QWidget> view_;
    QPointer<QWidget> window_;  // the view's window when created; observed
    std::function<void(bool)> setCursorHidden_;
    Probe probe_;
    bool hasVideo_ = false;
    bool chromeHidden_ = false;
    bool transitioningFullscreen_ = false;
    bool ownsHiddenCursor_ = false;
    bool blankCursorSet_ = false;  // the default closure's blank cursor is on the view
    QMetaObject::Connection applicationStateConnection_;
};
