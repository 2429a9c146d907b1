// The player window's control bar: its deferred installation above the
// picture, the closures and providers it is wired to, the seek-track gestures
// (coarse seeks while scrubbing, the sound muted meanwhile), hover hints and
// the bar's visibility with its 2.5 s idle hide.
#include "ui/PlayerViewController.hpp"

#include "controls/QXChromeView.hpp"
#include "player/PlayerEnvironment.hpp"
#include "player/PresentationFromCore.hpp"
#include "player/QXTrailingPreviewRequest.hpp"
#include "ui/PlayerView.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/ui/ViewHost.hpp"

#include <QCursor>
#include <QMenu>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

namespace pc = player_command;

namespace {
constexpr double kChromeInstallDelaySeconds = 0.3;
constexpr double kIdleHideSeconds = 2.5;
constexpr double kHideRecheckSeconds = 1.0;
constexpr double kCoarseSeekSpacingSeconds = 0.05;
constexpr double kHoverHintSpacingSeconds = 0.12;
constexpr double kHoverHintDistanceSeconds = 2.0;
constexpr double kThumbRequestSpacingSeconds = 0.09;
constexpr double kBoostUnlockPercent = 105;

// Converts seconds for the timers and the executor. Negative input becomes 0, and a fraction of a
// microsecond rounds up so that a wait is not cut short: 0.0000012 s gives 2 µs, not 1.
std::chrono::microseconds micros(double seconds) {
    return std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(std::max(seconds, 0.0) * 1e6)));
}

double now() { return platform::clock::uptimeSeconds(); }

bool legacyBarAsked() {
    const auto value = platform::env::value("QX_UI");
    return value && *value == "legacy";
}
}  // namespace

// ---- Installation ------------------------------------------------------------------

void PlayerViewController::scheduleChromeInstall() {
    if (chromeInstalled_) return;
    chromeInstallPending_ = true;
    afterWeakly(kChromeInstallDelaySeconds, [](PlayerViewController& self) { self.completePendingChromeInstall(); });
}

// Brings a scheduled installation forward. The delayed call from scheduleChromeInstall still runs
// later, but it finds the pending flag cleared and does nothing.
void PlayerViewController::flushChromeInstall() {
    if (!chromeInstallPending_) return;
    postWeakly([](PlayerViewController& self) { self.completePendingChromeInstall(); });
}

void PlayerViewController::completePendingChromeInstall() {
    if (!chromeInstallPending_) return;
    // Cleared before the work, so whichever of the delayed and the flushed call comes second stops
    // at the check above. An installation refused below is not retried from here; it needs a new
    // schedule or a direct call.
    chromeInstallPending_ = false;
    installChromeIfNeeded();
    // The main menu comes with the first control bar if the launch has not installed it yet.
    if (deps_.installMainMenu) deps_.installMainMenu();
}

void PlayerViewController::installChromeIfNeeded() {
    if (chromeInstalled_ || !playerView_) return;
    // QWidget::window() returns the widget itself when it has no window above it, so equality
    // means the root view is not hosted yet. chromeInstalled_ stays false in that case, which
    // leaves a later call free to install.
    if (!rootView_ || rootView_->window() == rootView_) return;  // in no window yet: possible later
    chromeInstalled_ = true;
    const double start = now();
    // TODO(classic control bar): QX_UI=legacy chooses the classic platform
    // controls; until they exist the window uses this bar.
    if (legacyBarAsked()) platform::log::debug("[UI] the classic control bar is not available; using the control bar");
    installChrome();
    refreshChromeFromCore();
    if (!playbackCursor_) playbackCursor_ = std::make_unique<QXPlaybackCursorController>(playerView_.data());
    updateCursorHasVideo();
    if (hasMediaSession_) showControls();
    // showControls tells the cursor controller only when the visibility changes, and not at all
    // without a session. The new controller is therefore given the current state here in every
    // case.
    playbackCursor_->setChromeHidden(!isControlBarVisible_);
    if (platform::log::debugEnabled())
        platform::log::debug("[UI] chrome 延迟安装耗时 %.1fms", (now() - start) * 1000.0);
}

void PlayerViewController::installChrome() {
    auto bar = QXChromeView::make();
    // The bar is kept by this controller and stores these closures, so a strong capture would form
    // a cycle and neither would be released. Each closure locks the weak pointer for the length of
    // one call and does nothing, or returns an empty value, when the controller is gone.
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    // Adapts a member function taking seconds to a bar callback, adding the weak lock so that the
    // plain one-argument gestures need no closure of their own.
    auto weakly = [weak](void (PlayerViewController::*method)(double)) {
        return [weak, method](double seconds) {
            if (auto self = weak.lock()) ((*self).*method)(seconds);
        };
    };
    ChromeControlActions& a = bar->actions;
    a.onPlayPause = [weak] { performSimpleWeak(weak, static_cast<int>(PlayerSimpleCommand::playPause)); };
    a.onSeekRelative = [weak](double seconds) { performWeak(weak, 0, seconds); };
    a.onScrubBegan = weakly(&PlayerViewController::chromeScrubBegan);
    a.onScrubCoarse = weakly(&PlayerViewController::chromeScrubCoarse);
    a.onHoverTime = weakly(&PlayerViewController::chromeHoverTime);
    // The engine's cached timeline thumbnail nearest the time, and whether it
    // was taken exactly there.
    a.previewImageProvider =
        [weak](double seconds) -> std::optional<std::pair<std::shared_ptr<const PresentedImage>, bool>> {
        auto self = weak.lock();
        if (!self || !self->core_) return std::nullopt;
        bool exact = false;
        auto image = self->core_->timelinePreviewImageAt(seconds, &exact);
        if (!image) return std::nullopt;
        return std::make_pair(std::move(image), exact);
    };
    a.onHoverPreviewRequest = weakly(&PlayerViewController::chromeHoverPreviewRequest);
    a.onHoverPreviewCommit = weakly(&PlayerViewController::chromeHoverPreviewCommit);
    a.onHoverExit = [weak] {
        if (auto self = weak.lock()) self->chromeHoverExit();
    };
    a.onScrubEnded = [weak](double seconds, bool moved) {
        if (auto self = weak.lock()) self->chromeScrubEnded(seconds, moved);
    };
    a.onVolume = [weak](double percent) { performWeak(weak, 5, percent); };
    a.onVolumeBoostIntent = [weak] {
        if (auto self = weak.lock()) self->chromeVolumeBoostIntent();
    };
    a.onMute = [weak] { performSimpleWeak(weak, static_cast<int>(PlayerSimpleCommand::toggleMute)); };
    a.onFullscreen = [weak] { performSimpleWeak(weak, static_cast<int>(PlayerSimpleCommand::toggleFullScreen)); };
    a.onRateSelected = [weak](double rate) { performWeak(weak, 3, rate); };
    a.onMotionSmoothingToggle = [weak] {
        performSimpleWeak(weak, static_cast<int>(PlayerSimpleCommand::toggleInterpolation));
    };
    a.onXDRToggle = [weak] { performSimpleWeak(weak, static_cast<int>(PlayerSimpleCommand::toggleXDR)); };
    a.durationProvider = [weak] {
        auto self = weak.lock();
        return self ? self->chromeDuration() : 0.0;
    };
    a.dustSnapshotProvider = [weak]() -> std::shared_ptr<const QXThumbDustSnapshot> {
        auto self = weak.lock();
        return self && self->core_ ? self->core_->timelineDustSnapshot() : nullptr;
    };
    a.damageSnapshotProvider = [weak]() -> std::shared_ptr<const QXDamageSnapshot> {
        auto self = weak.lock();
        return self && self->core_ ? self->core_->damageSnapshot() : nullptr;
    };
    // The rate menu opens upwards from the chip.
    QPointer<PlayerView> view = playerView_;
    // The presenter is stored in the bar itself, so it must hold the bar weakly; a shared pointer
    // here would keep the bar alive for good.
    std::weak_ptr<QXChromeView> weakBar = bar;
    bar->rateMenuPresenter = [view, weakBar](const std::vector<QXChromeView::RateMenuItem>& items,
                                             platform::ui::Rect chip) {
        if (!view) return;
        auto* menu = new QMenu(view);
        // A new menu is built for each opening and deletes itself on closing. Without this
        // attribute the closed menus would pile up as children of the view until the view goes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (const auto& item : items) {
            QAction* action = menu->addAction(QString::fromStdString(item.title));
            action->setCheckable(true);
            action->setChecked(item.on);
            // Copied because popup() returns at once: the pick arrives after this function has
            // ended, when the caller's items may no longer exist.
            const int tag = item.tag;
            QObject::connect(action, &QAction::triggered, menu, [weakBar, tag] {
                if (auto b = weakBar.lock()) b->rateMenuPicked(tag);
            });
        }
        const QWidget& host = view->controlsHost();
        // The bar's coordinates grow upwards and Qt's grow downwards, so the chip's top edge is
        // the host height minus maxY. In a host 600 high, a chip with maxY 40 has its top at Qt y
        // 560; a menu 200 high is then moved up to 360 and ends where the chip begins.
        const QPoint chipTopLeft(static_cast<int>(chip.minX()), static_cast<int>(host.height() - chip.maxY()));
        QPoint at = host.mapToGlobal(chipTopLeft);
        at.ry() -= menu->sizeHint().height();
        menu->popup(at);
    };

    platform::ui::View& content = playerView_->controlsHost().contentView();
    content.addSubview(bar);
    // The bar starts hidden and fully transparent; it is revealed through the presenter's show(),
    // which showControls calls when there is a session.
    bar->setHidden(true);
    bar->setAlphaValue(0);
    chrome_ = bar;
    // Taken from the same object as chrome_, which keeps the bar alive; the two must be replaced
    // or cleared together.
    chromePresenter_ = bar.get();
    layoutChrome();
    // TODO(window self-tests): the hover, seek and timeline self-tests that
    // automation mode asks for start here.
}

void PlayerViewController::layoutChrome() {
    if (!chromePresenter_ || !playerView_) return;
    chromePresenter_->layout({0, 0, double(playerView_->width()), double(playerView_->height())});
}

// Rebuilds the presentation from the engine's present state, for a bar installed after the engine
// had already reported its changes. Without a session the lifecycle stays empty, except after a
// failure, which is still shown. For example, state 4 gives paused with a session and empty
// without one.
void PlayerViewController::refreshChromeFromCore() {
    if (!core_) return;
    const int state = static_cast<int>(core_->state());
    PlayerPresentationLifecycle lifecycle = PlayerPresentationLifecycle::empty;
    if (hasMediaSession_ || core_->state() == PlayerEngineState::failed) {
        // The cases rely on the numeric order of PlayerEngineState, so reordering that enum
        // changes this mapping without a compile error. States 2 and 4 both present as paused, and
        // an unknown value falls back to idle.
        switch (state) {
        case 0: lifecycle = PlayerPresentationLifecycle::idle; break;
        case 1: lifecycle = PlayerPresentationLifecycle::opening; break;
        case 2: lifecycle = PlayerPresentationLifecycle::paused; break;
        case 3: lifecycle = PlayerPresentationLifecycle::playing; break;
        case 4: lifecycle = PlayerPresentationLifecycle::paused; break;
        case 5: lifecycle = PlayerPresentationLifecycle::ended; break;
        case 6: lifecycle = PlayerPresentationLifecycle::failed; break;
        default: lifecycle = PlayerPresentationLifecycle::idle; break;
        }
    }
    applyPresentation(presentation_event::StateChanged{lifecycle, presentationSnapshot()});
}

// ---- Visibility ------------------------------------------------------------------

void PlayerViewController::showControls() {
    if (!hasMediaSession_) return;
    // Each call moves only the deadline when the bar is already visible; the running timer is left
    // alone and checks the deadline when it fires. Frequent pointer movement thus costs no timer
    // work.
    hideDeadline_ = now() + kIdleHideSeconds;
    if (isControlBarVisible_) return;
    isControlBarVisible_ = true;
    if (platform::log::debugEnabled()) platform::log::debug("[Chrome] 显示");
    if (chromePresenter_) chromePresenter_->show();
    if (playbackCursor_) playbackCursor_->setChromeHidden(false);
    armHideTimer(kIdleHideSeconds);
}

void PlayerViewController::armHideTimer(double seconds) {
    // Parked before the pinned check, so that pinned controls leave no earlier countdown running.
    if (hideControlsTimer_) hideControlsTimer_->park();
    if (player_environment::pinnedControls()) return;
    if (platform::MainTimer* timer = ensureTimer(hideControlsTimer_, &PlayerViewController::hideTimerFired))
        timer->arm(micros(seconds));
}

// Fires at the time first armed, which may be before the current deadline. Shown at 10.0 s, the
// timer fires at 12.5; if showControls ran again at 12.0, the deadline is 14.5, so 2.0 s remain
// and it is armed for those. A remainder of up to 0.05 s counts as due, which avoids a tiny extra
// wait.
void PlayerViewController::hideTimerFired() {
    const double remaining = hideDeadline_ - now();
    if (remaining > 0.05) {
        armHideTimer(remaining);
        return;
    }
    hideControlsIfIdle();
}

void PlayerViewController::hideControlsIfIdle() {
    if (!isControlBarVisible_) return;
    // A drag keeps the bar on screen however long it lasts. The recheck leaves the deadline in the
    // past, so each later firing comes straight back here until the drag ends or showControls sets
    // a new deadline.
    if (isScrubbing_) {
        armHideTimer(kHideRecheckSeconds);
        return;
    }
    if (chrome_ && !chrome_->isHidden() && playerView_ && rootView_ && rootView_->window() != rootView_) {
        // The bar stays while the pointer rests on one of its controls.
        const QWidget& host = playerView_->controlsHost();
        const QPoint p = host.mapFromGlobal(QCursor::pos());
        if (host.rect().contains(p)) {
            // Flips Qt's downward y into the upward y of the bar's views: in a host 600 high, a
            // pointer at y 580 becomes 20.
            const platform::ui::Point inHost{double(p.x()), double(host.height() - p.y())};
            const platform::ui::Point inBar = chrome_->convertPointFromView(inHost, nullptr);
            // hitTest is given a point in the superview's coordinates, hence the conversion back
            // out of the bar. The qualified call is not virtual, so View's own search runs even if
            // the bar's class overrides it.
            platform::ui::View* hit = chrome_->View::hitTest(chrome_->convertPointToView(inBar, chrome_->superview()));
            // A hit on the bar itself, meaning its empty background, does not hold it open; only a
            // view inside it does.
            if (hit && hit != chrome_.get() && hit->isDescendantOf(chrome_.get())) {
                armHideTimer(kHideRecheckSeconds);
                return;
            }
        }
    }
    isControlBarVisible_ = false;
    if (platform::log::debugEnabled()) platform::log::debug("[Chrome] 空闲隐藏");
    if (chromePresenter_) chromePresenter_->hide();
    if (playbackCursor_) playbackCursor_->setChromeHidden(true);
}

// Hides at once, without the scrubbing and pointer checks of the idle path. The countdown is
// parked as well, since it has nothing left to hide.
void PlayerViewController::hideControls() {
    if (!isControlBarVisible_ || player_environment::pinnedControls()) return;
    if (hideControlsTimer_) hideControlsTimer_->park();
    isControlBarVisible_ = false;
    if (chromePresenter_) chromePresenter_->hide();
    if (playbackCursor_) playbackCursor_->setChromeHidden(true);
}

// ---- Seek track ------------------------------------------------------------------

double PlayerViewController::chromeDuration() const { return core_ ? core_->duration() : 0; }

// Starts a drag with a seek to the pressed point. The trailing thumbnail request is cancelled so
// that an earlier hover position is not requested during the drag. While a turbo gesture is active
// the press is ignored.
void PlayerViewController::chromeScrubBegan(double seconds) {
    if (!keyboard_->turboIdle()) return;
    deferBackgroundWork();
    if (thumbTrailingRequest_) thumbTrailingRequest_->cancel();
    isScrubbing_ = true;
    // The press alone does not mute; the first chromeScrubCoarse allows it. A simple click on the
    // track therefore seeks without a gap in the sound caused by muting.
    scrubMuteAllowed_ = false;
    // No position on the track is near -1, so the first seek of a drag is not dropped as a repeat
    // of the last target of the previous one.
    lastCoarseTarget_ = -1;
    issueCoarseScrubSeek(seconds);
}

void PlayerViewController::chromeScrubCoarse(double seconds) {
    if (!keyboard_->turboIdle()) return;
    scrubMuteAllowed_ = true;
    issueCoarseScrubSeek(seconds);
}

// Limits drag seeks to one per 0.05 s while keeping the newest target. After a seek at 10.00 s, a
// target at 10.02 waits and one at 10.04 replaces it; one arriving at 10.06 is sent directly and
// discards what was waiting.
void PlayerViewController::issueCoarseScrubSeek(double seconds) {
    // Written as a negated comparison so that a NaN duration is refused along with zero and
    // negative ones.
    if (!core_ || !(core_->duration() > 0)) return;
    deferBackgroundWork();
    lastRelSeekTarget_ = -1;
    // Mutes once per drag, and only if the sound was on. scrubMuteEngaged_ records that the drag
    // did it, so the end of the drag does not unmute a sound the user had muted.
    if (isScrubbing_ && scrubMuteAllowed_ && !scrubMuteEngaged_ && !core_->isMuted()) {
        scrubMuteEngaged_ = true;
        core_->setMuted(true);
    }
    if (std::fabs(seconds - lastCoarseTarget_) < 0.0005) return;
    lastCoarseTarget_ = seconds;
    const double t = now();
    if (t - lastCoarseSeekAt_ >= kCoarseSeekSpacingSeconds) {
        lastCoarseSeekAt_ = t;
        if (scrubTimer_) scrubTimer_->park();
        pendingScrubTarget_.reset();
        core_->seekTo(seconds, false, false);
        return;
    }
    pendingScrubTarget_ = seconds;
    if (platform::MainTimer* timer = ensureTimer(scrubTimer_, &PlayerViewController::flushPendingScrubSeek))
        timer->arm(micros(kCoarseSeekSpacingSeconds));
}

// Sends the waiting target, if there is one. It runs from the timer and from the end of a drag,
// and clears the target first, so the same one is not sent twice.
void PlayerViewController::flushPendingScrubSeek() {
    if (scrubTimer_) scrubTimer_->park();
    if (!core_ || !pendingScrubTarget_) return;
    const double target = *pendingScrubTarget_;
    pendingScrubTarget_.reset();
    lastCoarseSeekAt_ = now();
    deferBackgroundWork();
    core_->seekTo(target, false, false);
}

void PlayerViewController::chromeScrubEnded(double, bool) {
    // Must come before the drag is closed: the last movement may still be waiting for the timer,
    // and the picture should end where the pointer was released.
    flushPendingScrubSeek();
    isScrubbing_ = false;
    if (core_) {
        applyPresentation(presentation_event::TimelineChanged{core_->position(), core_->duration(), core_->playbackRate()});
    }
    if (scrubMuteEngaged_) {
        scrubMuteEngaged_ = false;
        if (core_) core_->setMuted(false);
        refreshVolumePresentation();
    }
    showControls();
}

void PlayerViewController::chromeHoverTime(double seconds) {
    if (!core_) return;
    deferBackgroundWork();
    const double t = now();
    // Both limits must be passed: 0.12 s since the last hint and 2 s of media away from it. After
    // a hint at 100 s, hovering at 101 s asks for nothing, while 103 s does once the time has
    // elapsed.
    if (t - lastHoverHintAt_ >= kHoverHintSpacingSeconds && std::fabs(seconds - lastHoverHintSec_) >= kHoverHintDistanceSeconds) {
        lastHoverHintAt_ = t;
        lastHoverHintSec_ = seconds;
        core_->prefetchScrubHintAt(seconds);
    }
}

// Sends the first position at once and then at most one per 0.09 s from here. Each position also
// goes to the trailing request, so the place where the pointer comes to rest is not lost when it
// falls inside that interval.
void PlayerViewController::chromeHoverPreviewRequest(double seconds) {
    if (!core_) return;
    const double t = now();
    if (t - lastThumbReqAt_ >= kThumbRequestSpacingSeconds) {
        lastThumbReqAt_ = t;
        core_->requestTimelinePreviewAt(seconds);
    }
    if (!thumbTrailingRequest_) thumbTrailingRequest_ = makeTrailingPreviewRequest();
    thumbTrailingRequest_->submit(seconds);
}

std::shared_ptr<QXTrailingPreviewRequest> PlayerViewController::makeTrailingPreviewRequest() {
    // A one-shot on the window's executor, voided by invalidate.
    class Shot final : public QXTrailingPreviewRequest::Timer {
    public:
        void invalidate() override { live->store(false); }
        // Shared with the posted task, which cannot be taken back from the executor. invalidate()
        // clears the flag and the task then does nothing. The task holds the flag and not the
        // Shot, so merely releasing the Shot does not stop it.
        std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
    };
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    auto schedule = [weak](double seconds, std::function<void()> fire) -> std::shared_ptr<QXTrailingPreviewRequest::Timer> {
        auto shot = std::make_shared<Shot>();
        auto self = weak.lock();
        auto executor = self ? self->mainExecutor() : nullptr;
        // With the controller gone or no executor, nothing is posted; the caller still receives a
        // valid Shot that does not fire.
        if (executor) {
            executor->postAfter(micros(seconds), [live = shot->live, fire = std::move(fire)] {
                if (live->load()) fire();
            });
        }
        return shot;
    };
    auto send = [weak](double seconds) {
        if (auto self = weak.lock()) self->trailingPreviewSend(seconds);
    };
    return QXTrailingPreviewRequest::make(&now, std::move(schedule), std::move(send));
}

void PlayerViewController::trailingPreviewSend(double seconds) {
    // Counts as a request for the limit in chromeHoverPreviewRequest, so a hover right after a
    // trailing send does not ask again at once.
    lastThumbReqAt_ = now();
    if (core_) core_->requestTimelinePreviewAt(seconds);
}

void PlayerViewController::chromeHoverPreviewCommit(double seconds) {
    deferBackgroundWork();
    // Drops the waiting hover position, which would otherwise be requested after the committed one
    // and could replace its thumbnail.
    if (thumbTrailingRequest_) thumbTrailingRequest_->cancel();
    lastThumbReqAt_ = now();
    if (core_) core_->requestTimelinePreviewAt(seconds);
}

void PlayerViewController::chromeHoverExit() {
    // Cancelled first, so that no trailing send starts a new preview after the engine has been
    // told to stop.
    if (thumbTrailingRequest_) thumbTrailingRequest_->cancel();
    if (core_) core_->cancelTimelinePreview();
}

// Handles a push past full volume. The engine's volume is a fraction: 0.8 is 80 percent and is
// ignored, as is a boost already unlocked. With no prompt pending the push shows one; a push while
// volumeBoostPrompted_ is set confirms it, unlocks the boost and goes to 105 percent, so that the
// confirmation is itself heard as a step above 100.
void PlayerViewController::chromeVolumeBoostIntent() {
    if (!core_ || core_->volume() * 100.0 < 100.0 || volumeBoostUnlocked_) return;
    if (volumeBoostPrompted_) {
        volumeBoostUnlocked_ = true;
        cancelVolumeBoostPrompt();
        perform(pc::SetVolume{kBoostUnlockPercent});
        return;
    }
    promptVolumeBoost();
    refreshVolumePresentation();
    showControls();
}
