/*
 * Combines the facts given to the setters with the probe's answers into one decision in update(),
 * and calls setCursorHidden_ only when that decision differs from ownsHiddenCursor_. The setters,
 * the application's state signal and the window events seen by eventFilter() lead there. With the
 * default closure a second flag, blankCursorSet_, tells whether the view carries the blank cursor.
 * A mouse movement clears that flag alone, so the pointer hides again only after an update has
 * first found that it should be shown.
 */
#include "ui/QXPlaybackCursorController.hpp"

#include "platform/Log.hpp"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QWindow>

namespace {

bool qtApplicationActive() { return QGuiApplication::applicationState() == Qt::ApplicationActive; }
// An open menu (the menu bar's or a context menu) is the active popup.
bool qtMenuOpen() { return QApplication::activePopupWidget() != nullptr; }
bool qtModalWindowOpen() { return QApplication::activeModalWidget() != nullptr; }
bool qtMouseButtonPressed() { return QGuiApplication::mouseButtons() != Qt::NoButton; }

bool qtWindowActiveAndVisible(QWidget& view) {
    QWidget* window = view.window();
    if (!window || !window->isActiveWindow() || !window->isVisible() || window->isMinimized()) return false;
    // The native handle is null until the window has been created on the platform; that counts as
    // not visible.
    const QWindow* handle = window->windowHandle();
    return handle && handle->isExposed();
}

bool qtPointerInView(QWidget& view) {
    const QPoint global = QCursor::pos();
    // Null when the pointer is over the desktop or another program's window, which gives false
    // below.
    QWidget* top = QApplication::widgetAt(global);
    // The view's own children (the notice pill) count as the view.
    if (!top || (top != &view && !view.isAncestorOf(top))) return false;
    // The visible region is in the view's own coordinates, hence the mapping from the global
    // position.
    return view.visibleRegion().contains(view.mapFromGlobal(global));
}

}  // namespace

QXPlaybackCursorController::QXPlaybackCursorController(QWidget* view, std::function<void(bool hidden)> setCursorHidden,
                                                       Probe probe)
    : view_(view), setCursorHidden_(std::move(setCursorHidden)), probe_(std::move(probe)) {
    // Each empty member is filled on its own, so a caller can replace one answer and keep Qt's for
    // the rest. The calls below need no null checks after this; calling an empty std::function
    // would throw.
    if (!probe_.applicationActive) probe_.applicationActive = qtApplicationActive;
    if (!probe_.menuOpen) probe_.menuOpen = qtMenuOpen;
    if (!probe_.modalWindowOpen) probe_.modalWindowOpen = qtModalWindowOpen;
    if (!probe_.mouseButtonPressed) probe_.mouseButtonPressed = qtMouseButtonPressed;
    if (!probe_.windowActiveAndVisible) probe_.windowActiveAndVisible = qtWindowActiveAndVisible;
    if (!probe_.pointerInView) probe_.pointerInView = qtPointerInView;
    if (!setCursorHidden_) {
        setCursorHidden_ = [this](bool hidden) {
            if (!view_) return;
            if (hidden) {
                view_->setCursor(Qt::BlankCursor);
                blankCursorSet_ = true;
            } else if (blankCursorSet_) {
                // Only a blank cursor set by this closure is removed, so a cursor set elsewhere is
                // left alone when nothing was hidden.
                view_->unsetCursor();
                blankCursorSet_ = false;
            }
        };
    }
    if (view_) {
        view_->setMouseTracking(true);  // movements without a button bring the pointer back
        view_->installEventFilter(this);
        // A view in no window yet is only driven through the setters.
        if (QWidget* window = view_->window(); window != view_) {
            window_ = window;
            window_->installEventFilter(this);
        }
    }
    // The cast gives null without a QApplication; the controller then hears of no application
    // state changes.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        applicationStateConnection_ =
            QObject::connect(app, &QGuiApplication::applicationStateChanged, this, [this] { update(); });
    }
}

QXPlaybackCursorController::~QXPlaybackCursorController() {
    // Runs while the closure and the fields it uses still exist. The QPointers are null if Qt has
    // already destroyed the widgets.
    if (ownsHiddenCursor_) applyHidden(false);
    QObject::disconnect(applicationStateConnection_);
    if (window_) window_->removeEventFilter(this);
    if (view_) view_->removeEventFilter(this);
}

void QXPlaybackCursorController::setHasVideo(bool hasVideo) {
    if (hasVideo_ == hasVideo) return;
    hasVideo_ = hasVideo;
    update();
}

void QXPlaybackCursorController::setChromeHidden(bool hidden) {
    // There is no early return for an equal value, so a repeated call still picks up probe answers
    // that have changed since.
    chromeHidden_ = hidden;
    update();
}

void QXPlaybackCursorController::setTransitioningFullscreen(bool transitioning) {
    transitioningFullscreen_ = transitioning;
    update();
}

bool QXPlaybackCursorController::isEligible() const {
    // The controller's own flags come first, so the desktop is not queried without a video.
    if (!hasVideo_ || transitioningFullscreen_) return false;
    if (probe_.menuOpen()) return false;
    if (!probe_.applicationActive()) return false;
    if (probe_.modalWindowOpen()) return false;
    // The probe takes a reference, so the view must exist here. A view that is its own window has
    // no player window around it and is not eligible.
    if (!view_ || !view_->window() || view_->window() == view_) return false;
    return probe_.windowActiveAndVisible(*view_);
}

bool QXPlaybackCursorController::isPointerInView() const {
    if (!view_ || !view_->window() || view_->window() == view_) return false;
    return probe_.pointerInView(*view_);
}

void QXPlaybackCursorController::update() {
    // The pointer lookup comes last and runs only if the other conditions hold. Example: with the
    // chrome hidden and every condition met, the first update hides the pointer and a second does
    // nothing; once a menu is open, isEligible() is false and the next update shows it.
    const bool shouldHide = chromeHidden_ && isEligible() && !probe_.mouseButtonPressed() && isPointerInView();
    if (shouldHide && !ownsHiddenCursor_) {
        // Set before the callback, so an update() reached from inside it does not hide a second
        // time.
        ownsHiddenCursor_ = true;
        setCursorHidden_(true);
        if (platform::log::debugEnabled()) platform::log::debug("[Cursor] pointer hidden with the controls");
    } else if (!shouldHide && ownsHiddenCursor_) {
        applyHidden(false);
    }
}

void QXPlaybackCursorController::applyHidden(bool hidden) {
    ownsHiddenCursor_ = hidden;
    setCursorHidden_(hidden);
    if (!hidden && platform::log::debugEnabled()) platform::log::debug("[Cursor] pointer shown again");
}

// Returns false on every path: the filter only observes, and the widgets still receive their
// events.
bool QXPlaybackCursorController::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (view_ && watched == view_ && type == QEvent::Leave) {
        // An opening menu takes the pointer from the view as well.
        update();
        return false;
    }
    if (view_ && watched == view_ && type == QEvent::MouseMove) {
        // As the system does for a pointer hidden until the mouse moves: it
        // shows at once; the controller still counts it hidden until the next
        // update (the movement brings the controls back).
        if (blankCursorSet_) {
            view_->unsetCursor();
            blankCursorSet_ = false;
        }
        return false;
    }
    if (window_ && watched == window_) {
        switch (type) {
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
        case QEvent::WindowStateChange:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ScreenChangeInternal:
        case QEvent::WindowBlocked:
        case QEvent::WindowUnblocked: update(); break;
        case QEvent::Close:
            // Both facts are dropped directly rather than through the setters, so one update()
            // covers them. Hiding then needs a new setHasVideo(true).
            hasVideo_ = false;
            transitioningFullscreen_ = false;
            update();
            break;
        default: break;
        }
    }
    return false;
}
