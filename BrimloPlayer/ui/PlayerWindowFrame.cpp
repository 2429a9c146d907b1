/*
 * Changes a player window's size, shape, full-screen state and title on behalf of its owner. The
 * window alternates between a fixed welcome size and a resizable one that is animated to the
 * video's shape, and a flag set by the welcome size marks the next fit as the first. A full-screen
 * change is reported as a transition that begins at the toggle and ends at the next resize or at a
 * timeout, whichever comes first. The window is looked up afresh in each method, because it may
 * not exist yet.
 */
#include "ui/PlayerWindowFrame.hpp"

#include "player/PlayerWindowGeometry.hpp"
#include "player/WindowVideoFit.hpp"
#include "support/LocalizedText.hpp"
#include "ui/WindowMenuBar.hpp"

#include "platform/Log.hpp"

#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <utility>

namespace {

// The fit of the window to the video's shape.
constexpr int kFitAnimationMilliseconds = 220;
// A window manager that never answers a full-screen request ends its transition here.
constexpr auto kFullscreenTransitionFallback = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<PlayerWindowFrame> PlayerWindowFrame::create(Environment environment) {
    // Shared ownership is required: toggleFullScreen takes a weak pointer to this object for its
    // timer.
    return std::shared_ptr<PlayerWindowFrame>(new PlayerWindowFrame(std::move(environment)));
}

// ---- Size ----------------------------------------------------------------------------

void PlayerWindowFrame::fixForWelcome(bool everStartedPlayback) {
    QWidget* window = this->window();
    if (!window || window->isFullScreen()) return;
    const int menuBar = windowMenuBarHeight(window);
    const WindowSize current{double(window->width()), double(window->height() - menuBar)};
    if (contentSizeNeedsChange(current, kSmallContentSize)) {
        // The old limits go first, because Qt clamps a resize to the minimum and maximum in force.
        window->setMinimumSize(0, 0);
        window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        window->resize(static_cast<int>(kSmallContentSize.width), static_cast<int>(kSmallContentSize.height) + menuBar);
        // A visible window that has played something keeps its place; a hidden one, or one that
        // never played, is centred.
        if (!window->isVisible() || !everStartedPlayback) {
            if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
                QRect frame = window->frameGeometry();
                frame.moveCenter(screen->availableGeometry().center());
                window->move(frame.topLeft());
            }
        }
    }
    // The welcome screen has its own shape.
    stopFitAnimation();
    // No aspect means no lock, so the last video's shape cannot act on the fixed size set next.
    aspectLock_.lock(window, std::nullopt, 0);
    // Fixed at the content size below the menu bar, as the resize above.
    window->setFixedSize(static_cast<int>(kSmallContentSize.width),
                         static_cast<int>(kSmallContentSize.height) + windowMenuBarHeight(window));
    // Set even when the size was already right, so the next fitToVideo counts as a first fit
    // either way.
    awaitingFirstMediaFit_ = true;
}

// Undoes the fixed size of the welcome screen, which had set minimum and maximum to the same
// value; QWIDGETSIZE_MAX is Qt's value for no limit.
void PlayerWindowFrame::makeResizable() {
    QWidget* window = this->window();
    if (!window) return;
    window->setMinimumSize(static_cast<int>(kMinimumContentSize.width), static_cast<int>(kMinimumContentSize.height));
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void PlayerWindowFrame::fitToVideo(double videoWidth, double videoHeight) {
    QWidget* window = this->window();
    if (!window || window->isFullScreen()) return;
    // The bar counts as a strip taken off the top of the window and of the screen.
    const int menuBar = windowMenuBarHeight(window);
    const QRect frameQ = window->frameGeometry();
    // With a frame at y 100 and 730 high and a menu bar of 24, the fit is given y 124 and height
    // 706.
    const WindowRect frame{double(frameQ.x()), double(frameQ.y() + menuBar), double(frameQ.width()),
                           double(frameQ.height() - menuBar)};
    const WindowSize content{double(window->width()), double(window->height() - menuBar)};
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    WindowRect visible;
    if (screen) {
        const QRect v = screen->availableGeometry();
        visible = {double(v.x()), double(v.y() + menuBar), double(v.width()), double(v.height() - menuBar)};
    }
    const bool firstFit = awaitingFirstMediaFit_;
    // Spent even if the fit below finds nothing to change, but kept when full screen returned
    // early above.
    awaitingFirstMediaFit_ = false;
    const auto fit = ::fitWindowToVideo(frame, content, firstFit, screen ? &visible : nullptr, videoWidth, videoHeight);
    if (!fit) return;
    if (platform::log::debugEnabled()) {
        platform::log::debug("[UI] 窗口贴合视频比例 %.0fx%.0f → %.0fx%.0f", content.width, content.height,
                             fit->content.width, fit->content.height);
    }
    // Geometry is of the client area: the frame's place moved by the decoration's offset.
    const QPoint decoration = window->geometry().topLeft() - frameQ.topLeft();
    // Undoes the shift made for the menu bar. With a bar of 24 and a title bar of 30, a fitted
    // frame y of 124 and content height of 676 give a client area at y 124 - 24 + 30 = 130, 676 +
    // 24 = 700 high.
    const QRect target(QPoint(static_cast<int>(fit->frame.x), static_cast<int>(fit->frame.y) - menuBar) + decoration,
                       QSize(static_cast<int>(fit->content.width), static_cast<int>(fit->content.height) + menuBar));
    // A fit in flight is retargeted from where the window stands now.
    stopFitAnimation();
    auto* animation = new QPropertyAnimation(window, "geometry", window);
    animation->setDuration(kFitAnimationMilliseconds);
    animation->setStartValue(window->geometry());
    animation->setEndValue(target);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    fitAnimation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QPropertyAnimation* PlayerWindowFrame::fitAnimation() const {
    // An ended animation lingers until its deferred deletion.
    return fitAnimation_ && fitAnimation_->state() == QAbstractAnimation::Running ? fitAnimation_.data() : nullptr;
}

// Stopping leaves the window at the geometry the animation had reached; it does not jump to the
// end value.
void PlayerWindowFrame::stopFitAnimation() {
    if (fitAnimation_) fitAnimation_->stop();  // deleted once stopped
    fitAnimation_.clear();
}

void PlayerWindowFrame::setContentAspectRatio(double width, double height) {
    // Written as a negated test so that NaN is refused along with sizes below 1.
    if (!(width >= 1 && height >= 1)) return;
    const QSize aspect(static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
    QWidget* window = this->window();
    // Compared after rounding, so 1919.6 by 1080 counts as 1920 by 1080 and does not lock again.
    if (aspectLock_.aspect() == aspect || !window) return;
    aspectLock_.lock(window, aspect, windowMenuBarHeight(window));
}

// ---- Full screen ------------------------------------------------------------------------

bool PlayerWindowFrame::isFullScreen() const {
    QWidget* window = this->window();
    return window && window->isFullScreen();
}

void PlayerWindowFrame::toggleFullScreen() {
    QWidget* window = this->window();
    if (!window) return;  // not in a window yet
    // The window manager answers with the new size; a window that keeps its
    // size (or a manager that never answers) ends the transition after a second.
    transition_ = true;
    // Each toggle takes a new number, so an older timer cannot end a newer transition. With
    // toggles at 0 and 0.6 seconds, the timer due at 1.0 finds the number changed and does
    // nothing; the one due at 1.6 may end it.
    const std::uint64_t seq = ++transitionSeq_;
    // Announced before the window changes, so a resize delivered during the call below already
    // finds the transition open. A second toggle before the end announces true again without a
    // false between.
    if (env_.fullScreenTransition) env_.fullScreenTransition(true);
    // Without an executor there is no timeout, and only resized() ends the transition.
    if (env_.executor) {
        std::weak_ptr<PlayerWindowFrame> weak = weak_from_this();
        env_.executor->postAfter(kFullscreenTransitionFallback, [weak, seq] {
            auto self = weak.lock();
            if (self && seq == self->transitionSeq_) self->endTransition();
        });
    }
    if (window->isFullScreen()) {
        window->showNormal();
    } else {
        // A fit still running would go on setting the window's geometry during full screen.
        stopFitAnimation();
        window->showFullScreen();
    }
}

void PlayerWindowFrame::resized() { endTransition(); }

void PlayerWindowFrame::endTransition() {
    // Whichever of resize and timeout comes second stops here, so the end is reported once;
    // ordinary resizes outside a transition stop here too.
    if (!transition_) return;
    transition_ = false;
    if (env_.fullScreenTransition) env_.fullScreenTransition(false);
}

// ---- Title ----------------------------------------------------------------------------

void PlayerWindowFrame::setTitle(const std::string& title) {
    // While hidden, a new title is only remembered, and appears when setTitleHidden(false) puts it
    // back.
    if (hiddenTitle_) {
        hiddenTitle_ = title;
        return;
    }
    if (QWidget* window = this->window()) window->setWindowTitle(QString::fromStdString(title));
}

std::string PlayerWindowFrame::title() const {
    // Asked first because the window's own title is empty while hidden.
    if (hiddenTitle_) return *hiddenTitle_;
    if (QWidget* window = this->window()) return window->windowTitle().toStdString();
    return localizedText("app.displayName");
}

void PlayerWindowFrame::setTitleHidden(bool hidden) {
    QWidget* window = this->window();
    // Hiding twice must do nothing: a second pass would save the emptied title over the real one.
    // Having a value is what marks the title as hidden, so an empty saved title still counts.
    if (!window || hidden == hiddenTitle_.has_value()) return;
    if (hidden) {
        hiddenTitle_ = window->windowTitle().toStdString();
        window->setWindowTitle(QString());
    } else {
        const std::string title = std::move(*hiddenTitle_);
        // Cleared before the window gets its title back, so title() reads from the window again.
        hiddenTitle_.reset();
        window->setWindowTitle(QString::fromStdString(title));
    }
}
