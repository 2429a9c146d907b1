/*
 * Builds a player window's control bar, decides when it shows and hides, and turns scrubbing and
 * hovering on its seek track into spaced-out engine requests. Installation is delayed and makes
 * either a QXChromeView or a ClassicControlBar; both are driven through presenter_. Commands such
 * as play, rate and volume go out through env_.perform, while the seek track calls the transport
 * and thumbnails directly. A deadline and one timer run the idle hide, and scrubbing_ holds it
 * off. Posted work and the bar's callbacks hold this object weakly, so a shared_ptr must own it
 * before anything is scheduled.
 */
#include "ui/PlayerControlBar.hpp"

#include "controls/QXChromeView.hpp"
#include "player/LegacyChromeAdapter.hpp"
#include "player/PlayerEnvironment.hpp"
#include "player/QXTrailingPreviewRequest.hpp"
#include "ui/ClassicControlBar.hpp"
#include "ui/PlayerView.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/ui/InterfaceSettings.hpp"
#include "platform/ui/ViewHost.hpp"

#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

namespace pc = player_command;

namespace {
constexpr double kInstallDelaySeconds = 0.3;
constexpr double kIdleHideSeconds = 2.5;
// How soon the idle hide looks again when a scrub or a resting pointer kept the bar.
constexpr double kHideRecheckSeconds = 1.0;
constexpr double kCoarseSeekSpacingSeconds = 0.05;
constexpr double kHoverHintSpacingSeconds = 0.12;
// Seconds of media, not of waiting: how far the hovered time must move before another prefetch
// hint.
constexpr double kHoverHintDistanceSeconds = 2.0;
constexpr double kThumbRequestSpacingSeconds = 0.09;
// A press whose pointer travels further is a drag, not a click.
constexpr double kClickSlopPoints = 4;

// Rounds up so that a timer does not fire before its time: 0.4 µs becomes 1. Negative delays
// become 0.
std::chrono::microseconds micros(double seconds) {
    return std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(std::max(seconds, 0.0) * 1e6)));
}

double now() { return platform::clock::uptimeSeconds(); }

}  // namespace

// weak_from_this gives an empty pointer until a shared_ptr owns the object, and then the delayed
// steps would silently do nothing; hence creation through here.
std::shared_ptr<PlayerControlBar> PlayerControlBar::create(Environment environment) {
    return std::shared_ptr<PlayerControlBar>(new PlayerControlBar(std::move(environment)));
}

PlayerControlBar::PlayerControlBar(Environment environment) : env_(std::move(environment)) {}

// The view also holds the new chrome, so it must be taken out of there explicitly. The classic bar
// is a child widget of the view; if the view has already deleted it, the pointer reads null and
// the delete does nothing.
PlayerControlBar::~PlayerControlBar() {
    if (chrome_) chrome_->removeFromSuperview();
    delete classic_.data();
}

void PlayerControlBar::after(double seconds, void (PlayerControlBar::*step)()) {
    if (!env_.executor) return;
    std::weak_ptr<PlayerControlBar> weak = weak_from_this();
    auto work = [weak, step] {
        if (auto self = weak.lock()) ((*self).*step)();
    };
    // No delay: the next turn of the loop, in posting order.
    if (seconds > 0) env_.executor->postAfter(micros(seconds), std::move(work));
    else env_.executor->post(std::move(work));
}

platform::MainTimer* PlayerControlBar::timer(std::unique_ptr<platform::MainTimer>& slot,
                                             void (PlayerControlBar::*fire)()) {
    // Each slot gets its timer once and is then armed and parked again; on later calls `fire` is
    // ignored. The result is null without an executor, so callers test it.
    if (slot || !env_.executor) return slot.get();
    std::weak_ptr<PlayerControlBar> weak = weak_from_this();
    slot = env_.executor->createTimer([weak, fire] {
        if (auto self = weak.lock()) ((*self).*fire)();
    });
    return slot.get();
}

// ---- Installation ------------------------------------------------------------------

void PlayerControlBar::scheduleInstall() {
    if (installed_) return;
    // The flag, not the posted work, decides whether the install still happens. Several scheduled
    // steps may arrive, but the first clears the flag and the others return.
    installPending_ = true;
    after(kInstallDelaySeconds, &PlayerControlBar::completePendingInstall);
}

void PlayerControlBar::flushInstall() {
    // Brings the install forward to the next turn of the loop. The 0.3 s step scheduled earlier
    // still fires and finds nothing pending.
    if (installPending_) after(0, &PlayerControlBar::completePendingInstall);
}

void PlayerControlBar::completePendingInstall() {
    if (!installPending_) return;
    installPending_ = false;
    installIfNeeded();
    // The main menu comes with the first control bar if the launch has not installed it yet.
    if (env_.installMainMenu) env_.installMainMenu();
}

void PlayerControlBar::installIfNeeded() {
    if (installed_ || !env_.view) return;
    if (!env_.window || !env_.window()) return;  // in no window yet: possible later
    // Set only after the window check, so an attempt made while the view is in no window can be
    // repeated later.
    installed_ = true;
    const double start = now();
    if (player_environment::newControlBar()) install();
    else installClassic();
    if (env_.installed) env_.installed();
    // A bar asked to show before its chrome existed (a pointer moved at
    // launch) is shown now: show() would find it visible already and leave
    // the new chrome hidden for good.
    if (visible_ && presenter_) presenter_->show();
    else if (env_.hasMediaSession && env_.hasMediaSession()) show();
    // Reports the state even if it did not change, so the listener hears it once the chrome
    // exists. When show() has just run, the same value may arrive twice.
    if (env_.visibilityChanged) env_.visibilityChanged(visible_);
    if (platform::log::debugEnabled())
        platform::log::debug("[UI] chrome 延迟安装耗时 %.1fms", (now() - start) * 1000.0);
}

void PlayerControlBar::install() {
    auto bar = QXChromeView::make();
    // This object keeps the bar, and the bar keeps these callbacks; a strong capture would be a
    // cycle that never frees either.
    std::weak_ptr<PlayerControlBar> weak = weak_from_this();
    auto weakly = [weak](void (PlayerControlBar::*method)(double)) {
        return [weak, method](double seconds) {
            if (auto self = weak.lock()) ((*self).*method)(seconds);
        };
    };
    // Wraps a fixed command for a control that carries no value; `valued` below builds the command
    // from the value the control reports.
    auto command = [weak](PlayerCommand c) {
        return [weak, c] {
            auto self = weak.lock();
            if (self && self->env_.perform) self->env_.perform(c);
        };
    };
    auto valued = [weak](auto make) {
        return [weak, make](double value) {
            auto self = weak.lock();
            if (self && self->env_.perform) self->env_.perform(make(value));
        };
    };
    ChromeControlActions& a = bar->actions;
    a.onPlayPause = command(pc::Simple{PlayerSimpleCommand::playPause});
    a.onSeekRelative = valued([](double seconds) { return PlayerCommand{pc::SeekBy{seconds}}; });
    a.onScrubBegan = weakly(&PlayerControlBar::scrubBegan);
    a.onScrubCoarse = weakly(&PlayerControlBar::scrubCoarse);
    a.onHoverTime = weakly(&PlayerControlBar::hoverTime);
    // The engine's cached timeline thumbnail nearest the time, and whether it
    // was taken exactly there.
    a.previewImageProvider =
        [weak](double seconds) -> std::optional<std::pair<std::shared_ptr<const PresentedImage>, bool>> {
        auto self = weak.lock();
        // The role is asked for at each call instead of being kept, because the window's engine
        // can come and go while the bar stays.
        PlayerThumbnails* thumbnails = self && self->env_.thumbnails ? self->env_.thumbnails() : nullptr;
        if (!thumbnails) return std::nullopt;
        bool exact = false;
        auto image = thumbnails->timelinePreviewImageAt(seconds, &exact);
        if (!image) return std::nullopt;
        return std::make_pair(std::move(image), exact);
    };
    a.onHoverPreviewRequest = weakly(&PlayerControlBar::hoverPreviewRequest);
    a.onHoverPreviewCommit = weakly(&PlayerControlBar::hoverPreviewCommit);
    a.onHoverExit = [weak] {
        if (auto self = weak.lock()) self->hoverExit();
    };
    a.onScrubEnded = [weak](double seconds, bool moved) {
        if (auto self = weak.lock()) self->scrubEnded(seconds, moved);
    };
    a.onVolume = valued([](double percent) { return PlayerCommand{pc::SetVolume{percent}}; });
    a.onVolumeBoostIntent = [weak] {
        auto self = weak.lock();
        if (self && self->env_.volumeBoostIntent) self->env_.volumeBoostIntent();
    };
    a.onMute = command(pc::Simple{PlayerSimpleCommand::toggleMute});
    a.onFullscreen = command(pc::Simple{PlayerSimpleCommand::toggleFullScreen});
    a.onRateSelected = valued([](double rate) { return PlayerCommand{pc::SetRate{rate}}; });
    a.onMotionSmoothingToggle = command(pc::Simple{PlayerSimpleCommand::toggleInterpolation});
    a.onXDRToggle = command(pc::Simple{PlayerSimpleCommand::toggleXDR});
    a.durationProvider = [weak] {
        auto self = weak.lock();
        return self ? self->duration() : 0.0;
    };
    a.dustSnapshotProvider = [weak]() -> std::shared_ptr<const QXThumbDustSnapshot> {
        auto self = weak.lock();
        PlayerThumbnails* thumbnails = self && self->env_.thumbnails ? self->env_.thumbnails() : nullptr;
        return thumbnails ? thumbnails->timelineDustSnapshot() : nullptr;
    };
    a.damageSnapshotProvider = [weak]() -> std::shared_ptr<const QXDamageSnapshot> {
        auto self = weak.lock();
        PlayerMediaStatus* media = self && self->env_.media ? self->env_.media() : nullptr;
        return media ? media->damageSnapshot() : nullptr;
    };
    // The rate menu opens upwards from the chip.
    QPointer<PlayerView> view = env_.view;
    // Weak because the bar itself stores this presenter; a shared pointer here would keep the bar
    // alive through its own callback.
    std::weak_ptr<QXChromeView> weakBar = bar;
    bar->rateMenuPresenter = [view, weakBar](const std::vector<QXChromeView::RateMenuItem>& items,
                                             platform::ui::Rect chip) {
        if (!view) return;
        auto* menu = new QMenu(view);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (const auto& item : items) {
            QAction* action = menu->addAction(QString::fromStdString(item.title));
            action->setCheckable(true);
            action->setChecked(item.on);
            // Copied out because the action fires after this call has returned, when `items` may
            // no longer exist.
            const int tag = item.tag;
            QObject::connect(action, &QAction::triggered, menu, [weakBar, tag] {
                if (auto b = weakBar.lock()) b->rateMenuPicked(tag);
            });
        }
        const QWidget& host = view->controlsHost();
        // The chrome measures y upwards from the bottom, Qt downwards from the top. With a host
        // 600 high and a chip whose maxY is 40, the chip's top is at Qt y 560; a menu 200 high is
        // then moved up to start at 360, so that it ends where the chip begins.
        const QPoint chipTopLeft(static_cast<int>(chip.minX()), static_cast<int>(host.height() - chip.maxY()));
        QPoint at = host.mapToGlobal(chipTopLeft);
        at.ry() -= menu->sizeHint().height();
        menu->popup(at);
    };

    platform::ui::View& content = env_.view->controlsHost().contentView();
    content.addSubview(bar);
    // Starts hidden and fully transparent; installIfNeeded shows it through the presenter if it
    // should be seen.
    bar->setHidden(true);
    bar->setAlphaValue(0);
    chrome_ = bar;
    presenter_ = bar.get();
    layout();
    startSelfTests(PlayerWindowSelfTests::requestsFromEnvironment());
}

void PlayerControlBar::startSelfTests(const PlayerWindowSelfTests::Requests& requests) {
    // The tests drive the new chrome, so with the classic bar, where chrome_ stays null, nothing
    // starts.
    if (!requests.any() || !chrome_) return;
    PlayerWindowSelfTests::Environment tests;
    tests.executor = env_.executor;
    std::weak_ptr<PlayerControlBar> weak = weak_from_this();
    tests.bar = [weak]() -> QXChromeView* {
        auto self = weak.lock();
        return self ? self->chrome_.get() : nullptr;
    };
    tests.duration = [weak] {
        auto self = weak.lock();
        return self ? self->duration() : 0.0;
    };
    selfTests_ = PlayerWindowSelfTests::create(std::move(tests));
    selfTests_->start(requests);
}

void PlayerControlBar::installClassic() {
    std::weak_ptr<PlayerControlBar> weak = weak_from_this();
    auto command = [weak](PlayerCommand c) {
        return [weak, c] {
            auto self = weak.lock();
            if (self && self->env_.perform) self->env_.perform(c);
        };
    };
    ClassicControlBar::Actions actions;
    actions.playPause = command(pc::Simple{PlayerSimpleCommand::playPause});
    actions.rewind = command(pc::SeekBy{-5});
    actions.forward = command(pc::SeekBy{5});
    actions.mute = command(pc::Simple{PlayerSimpleCommand::toggleMute});
    actions.volume = [weak](double percent) {
        auto self = weak.lock();
        if (self && self->env_.perform) self->env_.perform(PlayerCommand{pc::SetVolume{percent}});
    };
    actions.sliderPressed = [weak] {
        if (auto self = weak.lock()) self->classicSliderPressed();
    };
    actions.sliderChanged = [weak](double fraction) {
        if (auto self = weak.lock()) self->classicSliderChanged(fraction);
    };
    actions.sliderReleased = [weak] {
        if (auto self = weak.lock()) self->classicSliderReleased();
    };
    actions.duration = [weak] {
        auto self = weak.lock();
        return self ? self->duration() : 0.0;
    };
    classic_ = new ClassicControlBar(std::move(actions), env_.view);

    // The handlers use a guarded pointer because the view owns the widget and may delete it before
    // the adapter goes.
    QPointer<ClassicControlBar> bar = classic_;
    LegacyChromeAdapter::Handlers handlers;
    handlers.renderPlaying = [bar](bool playing) {
        if (bar) bar->renderPlaying(playing);
    };
    handlers.renderTimeline = [bar](double position, double duration, double rate) {
        if (bar) bar->renderTimeline(position, duration, rate);
    };
    handlers.renderVolume = [bar](double percent, bool muted, VolumeBoostPresentation boost) {
        if (bar) bar->renderVolume(percent, muted, boost);
    };
    handlers.show = [bar] {
        if (bar) bar->fadeIn();
    };
    handlers.hide = [bar] {
        if (bar) bar->fadeOut();
    };
    // The bar keeps to the bottom of the view whatever the bounds say.
    handlers.layout = [bar, view = env_.view](const ChromeBounds&) {
        if (bar && view) bar->layoutIn(view->width(), view->height());
    };
    // The adapter gives the classic widget the same presenter interface as the new chrome, so
    // show, hide and layout need not know which bar is installed.
    classicAdapter_ = std::make_unique<LegacyChromeAdapter>(std::move(handlers));
    presenter_ = classicAdapter_.get();
    layout();
}

void PlayerControlBar::classicSliderPressed() {
    if (env_.interaction) env_.interaction();
    scrubbing_ = true;
    // Nothing on the classic slider's path sets this to true, so a drag there does not mute the
    // sound.
    scrubMuteAllowed_ = false;
    // No real place is near -1, so the first place of the drag passes the repeat check in
    // issueCoarseScrubSeek, even at 0 s.
    lastCoarseTarget_ = -1;
}

void PlayerControlBar::classicSliderChanged(double fraction) {
    const double duration = this->duration();
    // Written as a negated comparison so that a NaN duration is refused along with 0. Otherwise a
    // fraction of 0.25 in a 7200 s file gives a target of 1800 s.
    if (!(duration > 0)) return;
    const double target = fraction * duration;
    if (platform::log::debugEnabled())
        platform::log::debug("[UI] sliderChanged value=%.4f target=%.2fs", fraction, target);
    if (classic_) classic_->showScrubTime(target, duration);
    // At most one seek per 0.05 s; the last place of a drag is always sought.
    issueCoarseScrubSeek(target);
}

void PlayerControlBar::classicSliderReleased() {
    // No precise seek: the last coarse seek stands.
    scrubbing_ = false;
    if (env_.scrubEnded) env_.scrubEnded();
    show();
}

void PlayerControlBar::layout() {
    if (!presenter_ || !env_.view) return;
    presenter_->layout({0, 0, double(env_.view->width()), double(env_.view->height())});
}

// ---- Visibility ------------------------------------------------------------------

void PlayerControlBar::show() {
    // Without a media session the bar is not brought up, whoever asks.
    if (!env_.hasMediaSession || !env_.hasMediaSession()) return;
    // Moved on every call, even when the bar is already visible; the running timer is left alone
    // and reads the new deadline when it fires. That keeps frequent pointer moves cheap.
    hideDeadline_ = now() + kIdleHideSeconds;
    if (visible_) return;
    // Set even when no presenter exists yet; installIfNeeded relies on this to show a bar that was
    // asked for too early.
    visible_ = true;
    if (platform::log::debugEnabled()) platform::log::debug("[Chrome] 显示");
    if (presenter_) presenter_->show();
    if (env_.visibilityChanged) env_.visibilityChanged(true);
    armHideTimer(kIdleHideSeconds);
}

void PlayerControlBar::armHideTimer(double seconds) {
    if (hideTimer_) hideTimer_->park();
    // With pinned controls the timer is parked and not armed again, so the idle hide does not
    // come.
    if (player_environment::pinnedControls()) return;
    if (platform::MainTimer* t = timer(hideTimer_, &PlayerControlBar::hideTimerFired)) t->arm(micros(seconds));
}

void PlayerControlBar::hideTimerFired() {
    // Example: shown at 10.0 s, the deadline is 12.5. A move at 11.5 sets it to 14.0. The timer
    // fires at 12.5, finds 1.5 s left and arms itself for that. A rest of 0.05 s or less counts as
    // over.
    const double remaining = hideDeadline_ - now();
    if (remaining > 0.05) {
        armHideTimer(remaining);
        return;
    }
    hideIfIdle();
}

void PlayerControlBar::hideIfIdle() {
    if (!visible_) return;
    // A drag may stand still for longer than the idle time; the bar must not vanish under it, so
    // the check is put off by a second.
    if (scrubbing_) {
        armHideTimer(kHideRecheckSeconds);
        return;
    }
    if (chrome_ && !chrome_->isHidden() && env_.view && env_.window && env_.window()) {
        // The bar stays while the pointer rests on one of its controls.
        const QWidget& host = env_.view->controlsHost();
        const QPoint p = host.mapFromGlobal(QCursor::pos());
        if (host.rect().contains(p)) {
            // Flips y for the chrome's coordinates: in a host 600 high, Qt y 580 becomes 20.
            const platform::ui::Point inHost{double(p.x()), double(host.height() - p.y())};
            const platform::ui::Point inBar = chrome_->convertPointFromView(inHost, nullptr);
            // The qualified call runs View's own hit test, whatever QXChromeView may override. The
            // point is handed over in the superview's coordinates.
            platform::ui::View* hit = chrome_->View::hitTest(chrome_->convertPointToView(inBar, chrome_->superview()));
            // The bar itself does not count as a hit: a pointer on its empty background lets it
            // hide, while one on a control inside it holds it.
            if (hit && hit != chrome_.get() && hit->isDescendantOf(chrome_.get())) {
                armHideTimer(kHideRecheckSeconds);
                return;
            }
        }
    }
    // For the classic bar the whole rectangle counts, background included.
    if (classic_ && classic_->isVisible() && classic_->rect().contains(classic_->mapFromGlobal(QCursor::pos()))) {
        armHideTimer(kHideRecheckSeconds);
        return;
    }
    visible_ = false;
    if (platform::log::debugEnabled()) platform::log::debug("[Chrome] 空闲隐藏");
    if (presenter_) presenter_->hide();
    if (env_.visibilityChanged) env_.visibilityChanged(false);
}

void PlayerControlBar::hide() {
    // Unlike the idle hide, this looks at neither the scrub nor the pointer; callers such as
    // pointerLeft check those first. Pinned controls refuse it.
    if (!visible_ || player_environment::pinnedControls()) return;
    if (hideTimer_) hideTimer_->park();
    visible_ = false;
    if (presenter_) presenter_->hide();
    if (env_.visibilityChanged) env_.visibilityChanged(false);
}

// ---- Click on the picture ---------------------------------------------------------------

void PlayerControlBar::mouseDown(const QMouseEvent& event) {
    // Cleared before the tests, so any press that does not qualify also cancels an earlier
    // candidate. Qt reports the second press of a double click as its own event type, so its
    // release makes no click here.
    clickCandidate_.reset();
    QWidget* window = env_.window ? env_.window() : nullptr;
    if (event.type() != QEvent::MouseButtonPress || event.button() != Qt::LeftButton ||
        (event.modifiers() & Qt::ControlModifier) || !env_.hasMediaSession || !env_.hasMediaSession() || !window) {
        return;
    }
    clickCandidate_ = ClickCandidate{window->pos(), event.globalPosition()};
}

void PlayerControlBar::mouseUp(const QMouseEvent& event) {
    // Takes the candidate out, so one press gives at most one click.
    const std::optional<ClickCandidate> candidate = std::exchange(clickCandidate_, std::nullopt);
    if (!candidate) return;
    QWidget* window = env_.window ? env_.window() : nullptr;
    if (!window) return;
    const QPointF travel = event.globalPosition() - candidate->pointer;
    const double distance = std::hypot(travel.x(), travel.y());
    // The window's own movement is checked as well as the pointer's. Travel of (3, 2) is about 3.6
    // and still a click; (3, 3) is about 4.2 and a drag.
    const bool windowMoved = window->pos() != candidate->origin;
    if (!windowMoved && distance <= kClickSlopPoints) {
        // Posted rather than called, so the toggle runs after the release has been handled and
        // acts on the visibility at that moment.
        after(0, &PlayerControlBar::singleClick);
        return;
    }
    if (platform::log::debugEnabled())
        platform::log::debug("[Chrome] 松开=拖动 位移=%.1fpt 窗口动=%d", distance, windowMoved ? 1 : 0);
}

void PlayerControlBar::singleClick() {
    if (platform::log::debugEnabled()) platform::log::debug("[Chrome] 单击 → %s", visible_ ? "隐藏" : "唤出");
    if (visible_) hide();
    else show();
}

void PlayerControlBar::pointerLeft() {
    QWidget* window = env_.window ? env_.window() : nullptr;
    // A scrub may lead the pointer out of the window; the bar has to stay until it ends.
    if (!visible_ || scrubbing_ || !window) return;
    // Leaving the picture for the title bar keeps the bar.
    if (window->frameGeometry().contains(QCursor::pos())) return;
    if (platform::log::debugEnabled()) platform::log::debug("[Chrome] 指针离开窗口");
    hide();
}

// ---- Seek track ------------------------------------------------------------------

double PlayerControlBar::duration() const {
    PlayerTransport* transport = env_.transport ? env_.transport() : nullptr;
    return transport ? transport->duration() : 0;
}

void PlayerControlBar::scrubBegan(double seconds) {
    // Refused as a whole while a turbo gesture runs: scrubbing_ stays false and no seek goes out.
    if (env_.turboIdle && !env_.turboIdle()) return;
    if (env_.interaction) env_.interaction();
    // A hover preview still waiting to be sent would otherwise go out in the middle of the scrub.
    if (thumbTrailingRequest_) thumbTrailingRequest_->cancel();
    scrubbing_ = true;
    // Pressing the track does not mute yet; scrubCoarse allows it once the drag moves, so a plain
    // click on the track keeps its sound.
    scrubMuteAllowed_ = false;
    lastCoarseTarget_ = -1;
    issueCoarseScrubSeek(seconds);
}

void PlayerControlBar::scrubCoarse(double seconds) {
    if (env_.turboIdle && !env_.turboIdle()) return;
    scrubMuteAllowed_ = true;
    issueCoarseScrubSeek(seconds);
}

void PlayerControlBar::issueCoarseScrubSeek(double seconds) {
    PlayerTransport* transport = env_.transport ? env_.transport() : nullptr;
    if (!transport || !(transport->duration() > 0)) return;
    if (env_.interaction) env_.interaction();
    if (env_.coarseSeekIssued) env_.coarseSeekIssued();
    // Mutes once per scrub, and only if the sound was on. Someone who had muted the player leaves
    // scrubMuteEngaged_ false, and scrubEnded then does not unmute.
    if (scrubbing_ && scrubMuteAllowed_ && !scrubMuteEngaged_ && !transport->isMuted()) {
        scrubMuteEngaged_ = true;
        transport->setMuted(true);
    }
    // Repeats of nearly the same place stop here, leaving a pending target and its timer as they
    // are.
    if (std::fabs(seconds - lastCoarseTarget_) < 0.0005) return;
    lastCoarseTarget_ = seconds;
    const double t = now();
    // Example: places arrive at 0, 20, 40 and 60 ms. The first is sought at once, the second
    // waits, the third replaces it, and the fourth is sought at once because 50 ms have passed.
    if (t - lastCoarseSeekAt_ >= kCoarseSeekSpacingSeconds) {
        lastCoarseSeekAt_ = t;
        // An older waiting place must be dropped here, or the timer would later seek back to it.
        if (scrubTimer_) scrubTimer_->park();
        pendingScrubTarget_.reset();
        transport->seekTo(seconds, false, false);
        return;
    }
    pendingScrubTarget_ = seconds;
    if (platform::MainTimer* t2 = timer(scrubTimer_, &PlayerControlBar::flushPendingScrubSeek))
        t2->arm(micros(kCoarseSeekSpacingSeconds));
}

// Shared by the timer and scrubEnded. The target is cleared as it is sent, so whichever comes
// second finds nothing to do.
void PlayerControlBar::flushPendingScrubSeek() {
    if (scrubTimer_) scrubTimer_->park();
    PlayerTransport* transport = env_.transport ? env_.transport() : nullptr;
    if (!transport || !pendingScrubTarget_) return;
    const double target = *pendingScrubTarget_;
    pendingScrubTarget_.reset();
    lastCoarseSeekAt_ = now();
    if (env_.interaction) env_.interaction();
    transport->seekTo(target, false, false);
}

void PlayerControlBar::scrubEnded(double, bool) {
    // Sends the last waiting place at once instead of leaving it to the timer. The position passed
    // to this method is not used: the last coarse seek is the final one.
    flushPendingScrubSeek();
    scrubbing_ = false;
    if (env_.scrubEnded) env_.scrubEnded();
    if (scrubMuteEngaged_) {
        // Undoes only a mute made by the scrub itself, then reports it so the volume display can
        // follow.
        scrubMuteEngaged_ = false;
        if (PlayerTransport* transport = env_.transport ? env_.transport() : nullptr) transport->setMuted(false);
        if (env_.volumeChanged) env_.volumeChanged();
    }
    show();
}

void PlayerControlBar::hoverTime(double seconds) {
    PlayerThumbnails* thumbnails = env_.thumbnails ? env_.thumbnails() : nullptr;
    if (!thumbnails) return;
    if (env_.interaction) env_.interaction();
    const double t = now();
    // Both limits must be met. After a hint at 100 s, hovering at 101.5 s asks for nothing however
    // long it takes; 102 s does, once 0.12 s have passed.
    if (t - lastHoverHintAt_ >= kHoverHintSpacingSeconds &&
        std::fabs(seconds - lastHoverHintSec_) >= kHoverHintDistanceSeconds) {
        lastHoverHintAt_ = t;
        lastHoverHintSec_ = seconds;
        thumbnails->prefetchScrubHintAt(seconds);
    }
}

void PlayerControlBar::hoverPreviewRequest(double seconds) {
    PlayerThumbnails* thumbnails = env_.thumbnails ? env_.thumbnails() : nullptr;
    if (!thumbnails) return;
    const double t = now();
    // The first request goes out at once and later ones at least 0.09 s apart. Each place is also
    // submitted to the trailing request, so that the spot where the pointer stops is not lost
    // between two requests.
    if (t - lastThumbReqAt_ >= kThumbRequestSpacingSeconds) {
        lastThumbReqAt_ = t;
        thumbnails->requestTimelinePreviewAt(seconds);
    }
    if (!thumbTrailingRequest_) thumbTrailingRequest_ = makeTrailingPreviewRequest();
    thumbTrailingRequest_->submit(seconds);
}

std::shared_ptr<QXTrailingPreviewRequest> PlayerControlBar::makeTrailingPreviewRequest() {
    // A one-shot on the window's executor, voided by invalidate.
    class Shot final : public QXTrailingPreviewRequest::Timer {
    public:
        void invalidate() override { live->store(false); }
        // Posted work is not withdrawn from the executor; it shares this flag instead and does
        // nothing if the flag is false when it runs. The flag outlives the Shot because the work
        // holds it too.
        std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
    };
    auto schedule = [executor = env_.executor](double seconds,
                                               std::function<void()> fire) -> std::shared_ptr<QXTrailingPreviewRequest::Timer> {
        auto shot = std::make_shared<Shot>();
        if (executor) {
            executor->postAfter(micros(seconds), [live = shot->live, fire = std::move(fire)] {
                if (live->load()) fire();
            });
        }
        return shot;
    };
    // This object stores the request, so the request must not hold it strongly in return.
    std::weak_ptr<PlayerControlBar> weak = weak_from_this();
    auto send = [weak](double seconds) {
        if (auto self = weak.lock()) self->trailingPreviewSend(seconds);
    };
    return QXTrailingPreviewRequest::make(&now, std::move(schedule), std::move(send));
}

void PlayerControlBar::trailingPreviewSend(double seconds) {
    // Counts as a request for the spacing too, so a hover right after it does not send another at
    // once.
    lastThumbReqAt_ = now();
    if (PlayerThumbnails* thumbnails = env_.thumbnails ? env_.thumbnails() : nullptr)
        thumbnails->requestTimelinePreviewAt(seconds);
}

void PlayerControlBar::hoverPreviewCommit(double seconds) {
    if (env_.interaction) env_.interaction();
    // The committed place is requested without regard to the spacing. The waiting request goes
    // first, or it could replace this place with an older one.
    if (thumbTrailingRequest_) thumbTrailingRequest_->cancel();
    lastThumbReqAt_ = now();
    if (PlayerThumbnails* thumbnails = env_.thumbnails ? env_.thumbnails() : nullptr)
        thumbnails->requestTimelinePreviewAt(seconds);
}

void PlayerControlBar::hoverExit() {
    // Stops both sides: the request not yet sent, and the preview work already handed to the
    // thumbnails.
    if (thumbTrailingRequest_) thumbTrailingRequest_->cancel();
    if (PlayerThumbnails* thumbnails = env_.thumbnails ? env_.thumbnails() : nullptr) thumbnails->cancelTimelinePreview();
}

// ---- Session and engine reports ------------------------------------------------------------

void PlayerControlBar::cancelInteractions() {
    if (presenter_) presenter_->cancelInteractions();
    // Lets the idle hide go ahead; a scrub flag left over from the ended interaction would keep
    // the bar up for good.
    scrubbing_ = false;
}

void PlayerControlBar::refreshTimelinePreview() {
    if (!chrome_) return;
    // The card picks up a new thumbnail at the remembered place.
    if (chrome_->lastHoverX() && !chrome_->bubble().isHidden())
        chrome_->updateHover(chrome_->lastHoverX(), chrome_->lastHoverRatio(), false, QXChromeView::HoverRequest::none);
    // Dust and damage belong to the track itself, so they are refreshed even when no preview card
    // is open.
    chrome_->feedDustSnapshot();
    chrome_->refreshDamageBands();
}

void PlayerControlBar::playBoostHint() {
    // Skipped for people who asked for reduced motion, and with the classic bar, which has no
    // chrome_.
    if (chrome_ && !platform::ui::InterfaceSettings::reduceMotion()) chrome_->volSlider().playBoostHint();
}
