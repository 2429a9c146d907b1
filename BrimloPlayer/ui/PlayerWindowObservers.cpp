/*
 * Turns window, screen and recent-plays events into calls on the engine's picture and thumbnails
 * roles and on the environment's closures. watchRoot and install put this object as an event
 * filter on the root view, the top-level window and its native QWindow, and eventFilter tells them
 * apart by the watched object. Activation, restoring from minimised and exposure all end in
 * visibleForRendering; the screen signals end in screenChanged. The roles are asked for at each
 * event, so an engine that comes or goes later needs no new registration here.
 */
#include "ui/PlayerWindowObservers.hpp"

#include "support/AppNotificationNames.hpp"
#include "ui/PlayerView.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

std::shared_ptr<PlayerWindowObservers> PlayerWindowObservers::create(Environment environment) {
    return std::shared_ptr<PlayerWindowObservers>(new PlayerWindowObservers(std::move(environment)));
}

PlayerWindowObservers::~PlayerWindowObservers() {
    for (auto& connection : connections_) QObject::disconnect(connection);
    recentPlaysObserver_.reset();
    // Both widgets are held by QPointer, so one that was destroyed earlier reads as null and is
    // skipped.
    if (root_) root_->removeEventFilter(this);
    if (window_) {
        window_->removeEventFilter(this);
        if (QWindow* handle = window_->windowHandle()) handle->removeEventFilter(this);
    }
}

void PlayerWindowObservers::watchRoot(QWidget* root) {
    if (root_) root_->removeEventFilter(this);
    root_ = root;
    if (root) root->installEventFilter(this);
}

void PlayerWindowObservers::install(QWidget* window, PlayerView* view) {
    // A null window does not use up the one installation: a later call can still succeed. After
    // that, even a different window is ignored.
    if (installed_ || !window) return;
    installed_ = true;
    window_ = window;
    window->installEventFilter(this);
    window->winId();  // the native window exists from here on
    // Expose events go to the QWindow and not to the widget, hence a second filter. Without
    // winId() above, a widget not shown yet could have no handle to put it on.
    if (QWindow* handle = window->windowHandle()) handle->installEventFilter(this);

    std::weak_ptr<PlayerWindowObservers> weak = weak_from_this();
    auto screenChanged = [weak] {
        if (auto self = weak.lock()) self->screenChanged();
    };
    // Activation, state and exposure arrive through the event filter; screens by signal.
    if (view) connections_.push_back(QObject::connect(view, &PlayerView::windowScreenChanged, this, screenChanged));
    auto* app = qGuiApp;
    connections_.push_back(QObject::connect(app, &QGuiApplication::screenAdded, this, screenChanged));
    connections_.push_back(QObject::connect(app, &QGuiApplication::screenRemoved, this, screenChanged));
    connections_.push_back(QObject::connect(app, &QGuiApplication::primaryScreenChanged, this, screenChanged));
    recentPlaysObserver_ = platform::NotificationCenter::defaultCenter().observe(
        kRecentPlaysChangedNotification, nullptr, platform::mainQueue(), [weak](const platform::Notification&) {
            auto self = weak.lock();
            if (self && self->env_.recentPlaysChanged) {
                self->env_.recentPlaysChanged(self->window_ && self->window_->isVisible());
            }
        });
    // The signals report only changes, so the screen the window starts on is told here.
    screenChanged();
}

std::size_t PlayerWindowObservers::count() const {
    // After install with a view this is four connections plus the recent plays observer, 5;
    // without a view it is 4.
    return connections_.size() + (recentPlaysObserver_.token() != 0 ? 1 : 0);
}

bool PlayerWindowObservers::eventFilter(QObject* watched, QEvent* event) {
    if (watched == root_ && event->type() == QEvent::Resize) {
        // The views inside are laid out first, so the picture is told after they have the new
        // size.
        if (env_.resized) env_.resized();
        // A picture that stands still is drawn again at the new size (the render tick follows it while playing).
        if (PlayerPicture* p = picture()) p->notePausedLayoutChange();
    } else if (watched == window_) {
        switch (event->type()) {
        case QEvent::WindowActivate: becameKey(); break;
        case QEvent::WindowDeactivate: resignedKey(); break;
        case QEvent::WindowStateChange: {
            auto* change = static_cast<QWindowStateChangeEvent*>(event);
            const bool wasMinimized = change->oldState() & Qt::WindowMinimized;
            // Only the step out of the minimised state counts; going from normal to maximised, for
            // example, passes without effect.
            if (wasMinimized && !(window_->windowState() & Qt::WindowMinimized)) visibleForRendering(true);
            break;
        }
        default: break;
        }
    } else if (window_ && watched == window_->windowHandle() && event->type() == QEvent::Expose) {
        // Exposure is this platform's occlusion state.
        visibleForRendering(window_->windowHandle()->isExposed());
    }
    // The base filter returns false, so every event still reaches its target: this object observes
    // and consumes nothing.
    return QObject::eventFilter(watched, event);
}

void PlayerWindowObservers::becameKey() {
    postTimelinePreviewSuspension();
    visibleForRendering(true);
}

// Rendering stays on here, because a window that lost activation can still be in view; only
// exposure turns it off.
void PlayerWindowObservers::resignedKey() {
    if (env_.resignedKey) env_.resignedKey();
    postTimelinePreviewSuspension();
}

void PlayerWindowObservers::visibleForRendering(bool visible) {
    if (PlayerPicture* p = picture()) p->setWindowVisibleForRendering(visible);
    // Runs at each true report, not only on a change: activation and exposure may both call it for
    // one appearance, so the closure has to bear repeats.
    if (visible && env_.shown) env_.shown();
}

void PlayerWindowObservers::screenChanged() {
    if (PlayerPicture* p = picture()) p->displayScreenChanged();
}

void PlayerWindowObservers::postTimelinePreviewSuspension() {
    // On the next turn: the activation has settled by then.
    if (!env_.executor) return;
    std::weak_ptr<PlayerWindowObservers> weak = weak_from_this();
    env_.executor->post([weak] {
        auto self = weak.lock();
        if (!self || !self->window_) return;
        PlayerThumbnails* thumbnails = self->env_.thumbnails ? self->env_.thumbnails() : nullptr;
        if (!thumbnails) return;
        QWidget* active = QApplication::activeWindow();
        // With another window of the program active the previews pause; with this one active, or
        // none because a different program is in front, they run.
        thumbnails->setTimelinePreviewSuspended(active != nullptr && active != self->window_);
    });
}
