/*
 * Builds a player window around its view controller's view and handles its size, place, showing
 * and closing. Sizes here are of the content below the menu bar, so the bar's height is added or
 * taken off wherever a size meets the widget's own. Close and show events reach the controller
 * through the widget, which passes them on to the application's handler or to the view controller.
 * Sizing for a file applies only while the window is hidden; bringing the window back goes through
 * a separate path that leaves a window with a media session at its size.
 */
#include "ui/PlayerWindowController.hpp"

#include "shell/DefaultPlayerFormats.hpp"
#include "shell/LaunchMilestones.hpp"
#include "ui/WindowMenuBar.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Still null when there is no screen at all, so callers check the result before using it.
QScreen* screenOf(const QWidget& window) {
    if (QScreen* screen = window.screen()) return screen;
    return QGuiApplication::primaryScreen();
}

WindowRect rectOf(const QRect& r) {
    return {static_cast<double>(r.x()), static_cast<double>(r.y()), static_cast<double>(r.width()),
            static_cast<double>(r.height())};
}

}  // namespace

PlayerWindow::PlayerWindow(PlayerWindowController& owner) : owner_(owner) {}

// The controller is told before the event is accepted, while the window is still on screen.
void PlayerWindow::closeEvent(QCloseEvent* event) {
    owner_.windowWillClose();
    event->accept();  // hidden, not deleted: the controller keeps the window
}

void PlayerWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    owner_.windowDidShow();
}

std::shared_ptr<PlayerWindowController> PlayerWindowController::create(
    bool deferCoreCreation, bool sizeForScreen, PlayerViewController::Dependencies dependencies) {
    // Plain new rather than make_shared, because the constructor is private.
    std::shared_ptr<PlayerWindowController> controller(new PlayerWindowController);

    WindowSize initial = kSmallContentSize;
    if (sizeForScreen) {
        QScreen* main = QGuiApplication::primaryScreen();
        // Without a screen the rectangle is empty and the default size is worked out from 0 by 0.
        const QRect visible = main ? main->availableGeometry() : QRect();
        initial = defaultContentSize(visible.width(), visible.height());
    }

    controller->playerVC_ = PlayerViewController::create(deferCoreCreation, initial, std::move(dependencies));

    auto window = std::make_unique<PlayerWindow>(*controller);
    logLaunchMilestone("窗口对象已创建");
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->resize(static_cast<int>(initial.width), static_cast<int>(initial.height));
    window->setMouseTracking(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Qt::black);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    // The window has to be stored before center() runs, which works on window_.
    controller->window_ = std::move(window);
    controller->center();
    controller->window_->setWindowTitle(kWindowTitle);
    controller->window_->setMinimumSize(static_cast<int>(kMinimumContentSize.width),
                                        static_cast<int>(kMinimumContentSize.height));
    logLaunchMilestone("窗口属性已设置");

    // The view controller's view fills the window.
    auto* layout = new QVBoxLayout(controller->window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(controller->playerVC_->view());
    logLaunchMilestone("内容视图控制器已挂接");
    return controller;
}

PlayerWindowController::~PlayerWindowController() {
    // The view belongs to the view controller, whose core draws into it: take it
    // out of the window first, so a view controller that outlives this window
    // (held elsewhere for a moment) never keeps a core pointing at a deleted view.
    if (playerVC_ && playerVC_->isViewLoaded()) playerVC_->view()->setParent(nullptr);
    playerVC_.reset();
    window_.reset();
}

// The widget's height includes the menu bar: a widget 624 high with a bar of 24 has a content
// height of 600.
WindowSize PlayerWindowController::contentSize() const {
    return {static_cast<double>(window_->width()),
            static_cast<double>(window_->height() - windowMenuBarHeight(window_.get()))};
}

void PlayerWindowController::setContentSize(WindowSize size) {
    window_->resize(static_cast<int>(std::lround(size.width)),
                    static_cast<int>(std::lround(size.height)) + windowMenuBarHeight(window_.get()));
}

// Measures with the decorated frame, since move() places a top-level window by its frame's corner
// and not by its client area.
void PlayerWindowController::center() {
    QScreen* screen = screenOf(*window_);
    if (!screen) return;
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
}

bool PlayerWindowController::anotherWindowVisible() const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Counts every visible top-level widget of the process, not just player windows, so an
        // open dialog counts too.
        if (widget != window_.get() && widget->isWindow() && widget->isVisible()) return true;
    }
    return false;
}

void PlayerWindowController::prepareToShow(const platform::Url& url) {
    if (!window_ || window_->isVisible() || window_->isFullScreen()) return;

    // Kept only when the file is not audio and no screen is found.
    WindowSize target = kFallbackContentSize;
    if (defaultPlayerAudioExtensions().count(url.lowercasePathExtension())) {
        target = kSmallContentSize;
    } else if (QScreen* screen = screenOf(*window_)) {
        const QRect visible = screen->availableGeometry();
        target = defaultContentSize(visible.width(), visible.height());
    }
    // When the size is close enough already, the place is left alone as well.
    if (!contentSizeNeedsChange(contentSize(), target)) return;

    // Beside another visible window this one grows or shrinks around its own centre; alone, it
    // goes to the middle of the screen.
    if (anotherWindowVisible()) {
        resizeKeepingCentre(target);
        return;
    }
    setContentSize(target);
    center();
}

void PlayerWindowController::resizeKeepingCentre(WindowSize target) {
    // Read before the resize, since afterwards the frame reports the new size and the old centre
    // is lost.
    const WindowRect oldFrame = rectOf(window_->frameGeometry());
    setContentSize(target);
    const QRect newFrame = window_->frameGeometry();
    const WindowSize newSize{static_cast<double>(newFrame.width()), static_cast<double>(newFrame.height())};
    QScreen* screen = screenOf(*window_);
    WindowRect visible;
    if (screen) visible = rectOf(screen->availableGeometry());
    const WindowOrigin origin = originKeepingCentre(oldFrame, newSize, screen ? &visible : nullptr);
    window_->move(static_cast<int>(origin.x), static_cast<int>(origin.y));
}

void PlayerWindowController::reopenAndShow() {
    if (!window_) return;
    const double startedAt = platform::clock::uptimeSeconds();
    if (!playerVC_->hasMediaSession() && !window_->isFullScreen()) {
        // An exact comparison, unlike the one in prepareToShow: any difference brings the small
        // size back.
        if (contentSize() != kSmallContentSize) setContentSize(kSmallContentSize);
        center();
    }
    // Decided before show(), whose show event already runs windowDidShow, so nothing done there
    // can change the choice.
    const bool welcomeSized = !playerVC_->hasMediaSession() && !window_->isFullScreen();
    window_->show();
    // The frame's margins are known only once the window is on screen: centre again.
    if (welcomeSized) center();
    window_->raise();
    window_->activateWindow();
    // Runs even if the window was visible all along, when show() sends no show event and
    // viewDidAppear is not called.
    playerVC_->windowDidShowAgain();
    if (platform::log::debugEnabled()) {
        platform::log::debug("[UI] 热重开亮相耗时 %.1fms（进程常驻，Dock 点击→窗口上屏）",
                             (platform::clock::uptimeSeconds() - startedAt) * 1000.0);
    }
}

void PlayerWindowController::windowWillClose() {
    // A handler takes over the whole closing: the session is closed here only when none is set.
    if (onWillClose) {
        onWillClose(*this);
        return;
    }
    playerVC_->closeSession(false);
}

// Reached from each show event, so a window that was hidden and comes back calls viewDidAppear
// again.
void PlayerWindowController::windowDidShow() { playerVC_->viewDidAppear(); }
