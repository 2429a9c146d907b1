/*
 * Takes each preview request through measuring, opening, playing and teardown on one view tree
 * that is built once and reused. A request parks its URL and handler; with a window the file opens
 * at once, otherwise viewDidAppear opens it while the probe and the deadline race to answer.
 * Whichever outcome comes first takes the handler, and later ones find none. Each opened file gets
 * a new core, whose delegate calls drive the bar, the sleep assertion and the failure label.
 * teardown is the common way out for a new request, a lost window, a refused open and the
 * watchdog.
 */
#include "QuickLookPreviewViewController.hpp"

#include "player/PlaybackTime.hpp"

#include "platform/Bundle.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/ui/Controls.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

namespace {

// The process's latest controller to receive a request (main thread).
std::weak_ptr<QuickLookPreviewViewController>& latestController() {
    // Weak, so this record never keeps a controller alive; lock() gives null once it is gone.
    static std::weak_ptr<QuickLookPreviewViewController> latest;
    return latest;
}

constexpr double kFadeDuration = 0.25;  // the default animation's length, seconds
constexpr double kScreenShare = 0.9;
// Used as the limit itself, without the 0.9 share taken of a real screen.
constexpr QXSize kSizeWithoutScreen{1600, 1000};
constexpr double kOverlayMargin = 16;

// The error a request gets when its preview goes before it was answered.
platform::Error userCancelledError() { return platform::Error{"NSCocoaErrorDomain", 3072, {}, {}}; }

// Domain, code, description and user info in one line, for the log.
std::string errorDescriptionText(const platform::Error& error) {
    std::string info;
    for (const auto& [key, value] : error.userInfo) {
        if (!info.empty()) info += ", ";
        info += key + "=";
        std::visit(
            [&info](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>) info += v;
                else if constexpr (std::is_same_v<V, bool>) info += v ? "1" : "0";
                else info += std::to_string(v);
            },
            value);
    }
    return platform::log::format("Error Domain=%s Code=%" PRId64 " \"%s\" UserInfo={%s}", error.domain.c_str(),
                                 error.code, error.localizedDescription.c_str(), info.c_str());
}

// The text shortened in its middle ("beginning…end") to fit the width, so a
// long message keeps both its start and its end on screen.
std::string middleTruncated(const std::string& text, const platform::ui::Font& font, double width) {
    // Measures the whole text first, then searches for the longest shortened form that fits. A
    // width of zero or less, as before the first layout, returns the text whole.
    const auto& measurer = platform::ui::textMeasurer();
    const platform::ui::AttributedString full(text, font);
    if (width <= 0 || measurer.measure(full).width <= width) return text;
    const std::size_t length = full.length();
    auto shortened = [&](std::size_t kept) {
        // An odd count gives the extra character to the beginning: 5 kept means 3 from the start
        // and 2 from the end.
        const std::size_t head = (kept + 1) / 2;
        return full.substring(0, head) + "\u2026" + full.substring(length - (kept - head), kept - head);
    };
    // Binary search, relying on the width growing with the characters kept. With length 10 and
    // room for 6: mid 5 fits, 8 does not, 6 fits, 7 does not, so 6 stay. If nothing fits beside
    // the ellipsis, low stays 0 and the ellipsis stands alone.
    std::size_t low = 0, high = length;  // the most characters kept that still fit
    while (low < high) {
        // Rounded up, because with high = low + 1 a mid rounded down would equal low and the loop
        // would never end.
        const std::size_t mid = (low + high + 1) / 2;
        if (measurer.measure(platform::ui::AttributedString(shortened(mid), font)).width <= width) low = mid;
        else high = mid - 1;
    }
    return shortened(low);
}

// Whether a failure ends playback: the engine's flag when it is a number,
// else (missing or of another kind) yes.
bool isTerminal(const platform::Error& error) {
    // A variant holding a string falls through the three numeric checks and counts as terminal, as
    // a missing key does.
    const auto it = error.userInfo.find(QXPlayerErrorTerminalKey);
    if (it == error.userInfo.end()) return true;
    if (const auto* b = std::get_if<bool>(&it->second)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i != 0;
    if (const auto* d = std::get_if<double>(&it->second)) return *d != 0;
    return true;
}

}  // namespace

QuickLookPreviewViewController::Environment QuickLookPreviewViewController::systemEnvironment() {
    Environment env;
    env.probeDisplaySize = [](const platform::Url& url, const QXProbeCancellationToken* token) {
        return QXPlayerCore::probeDisplaySizeForURL(url, token);
    };
    env.mainScreenVisibleSize = []() -> std::optional<QXSize> {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return std::nullopt;
        // The available geometry leaves out areas the desktop reserves, such as a task bar or
        // dock.
        const QRect area = screen->availableGeometry();
        return QXSize{static_cast<double>(area.width()), static_cast<double>(area.height())};
    };
    env.exitProcess = [](int status) {
        // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered
        // output is written out first.
        std::fflush(nullptr);
        std::_Exit(status);
    };
    env.controlsPinned = platform::env::present("QX_UI_PIN");
    return env;
}

std::shared_ptr<QuickLookPreviewViewController> QuickLookPreviewViewController::create(Environment environment) {
    // The constructor is private, which rules out make_shared. The shared_ptr made here is also
    // what makes weak_from_this() usable, so the closures are set up in loadView and not in the
    // constructor.
    return std::shared_ptr<QuickLookPreviewViewController>(new QuickLookPreviewViewController(std::move(environment)));
}

QuickLookPreviewViewController::QuickLookPreviewViewController(Environment environment)
    : environment_(std::move(environment)),
      playerView_(new PreviewPlayerView()),
      controls_(PreviewControlsView::make()),
      playbackSleep_(std::make_unique<QXPlaybackSleepController>(environment_.sleepOperations)) {}

QuickLookPreviewViewController::~QuickLookPreviewViewController() {
    // The core stops while its view is still there; nothing answers back to
    // a controller on its way out.
    if (core_) core_->setDelegate({});
    // The core goes before the host view it draws into.
    core_.reset();
    coreHostView_.reset();
    // A request still waiting gets its one answer even here. Weak pointers to the controller have
    // already expired, so a handler that locks one gets null.
    if (pendingPrepareHandler_) {
        auto handler = std::move(pendingPrepareHandler_);
        pendingPrepareHandler_ = nullptr;
        handler(userCancelledError());
    }
    // The probe's block shares the token, so it can still read the cancellation after the
    // controller is gone; its result then finds no controller and is dropped.
    if (displaySizeProbeToken_) displaySizeProbeToken_->cancel();
    // The QPointer is null if Qt already deleted the view along with a parent, which prevents a
    // second delete.
    if (playerView_) {
        playerView_->onWindowDetach = nullptr;
        delete playerView_.data();
    }
}

std::shared_ptr<QuickLookPreviewViewController> QuickLookPreviewViewController::latestPreviewController() {
    return latestController().lock();
}

// ---- View ------------------------------------------------------------------------

void QuickLookPreviewViewController::loadView() {
    // Every request calls this, so the guard keeps the bar from being added again.
    if (viewLoaded_) return;
    viewLoaded_ = true;
    // The view and the bar belong to the controller and store these closures; a strong pointer in
    // them would form a cycle and keep all three alive.
    std::weak_ptr<QuickLookPreviewViewController> weak = weak_from_this();
    playerView_->onWindowDetach = [weak] {
        if (auto self = weak.lock()) self->teardown();
    };
    playerView_->onMouseMoved = [weak] {
        if (auto self = weak.lock()) self->mouseMoved();
    };
    playerView_->onMouseEntered = [weak] {
        if (auto self = weak.lock()) self->mouseEntered();
    };
    playerView_->onLayout = [weak] {
        if (auto self = weak.lock()) self->layoutOverlays();
    };

    // Invisible until the pointer comes.
    controls_->setAlphaValue(0);
    playerView_->controlsHost().contentView().addSubview(controls_);
    layoutOverlays();

    controls_->onTogglePlay = [weak] {
        auto self = weak.lock();
        if (!self || !self->core_) return;
        self->core_->transport().togglePlayPause();
        // Read back from the core at once, so the button does not wait for the state callback.
        self->controls_->setPlaying(self->core_->isPlaying());
    };
    controls_->onSeekBy = [weak](double offset) {
        auto self = weak.lock();
        if (!self || !self->core_) return;
        const double target = self->core_->position() + offset;
        self->core_->transport().seekTo(target, false, offset > 0);
        PreviewControlsView& bar = *self->controls_;
        // The label and slider jump to the target without waiting for a position update. The
        // slider is clamped to its range, so 95 + 10 on a maximum of 100 shows 100, and it is left
        // alone while it has no range or the user is dragging it.
        bar.positionLabel().setText(formatPlaybackTime(target));
        FirstMouseSlider& slider = bar.slider();
        if (slider.maxValue() > 0 && !bar.sliderDragging()) slider.setValue(std::clamp(target, 0.0, slider.maxValue()));
    };
    controls_->onSeekTo = [weak](double position) {
        auto self = weak.lock();
        if (!self || !self->core_) return;
        self->core_->transport().seekTo(position, false);
    };
}

void QuickLookPreviewViewController::layoutOverlays() {
    const platform::ui::Size size{static_cast<double>(playerView_->width()), static_cast<double>(playerView_->height())};
    controls_->setContainerSize(size);
    if (errorLabel_) {
        // A view narrower than both margins (32) would give a negative width; it becomes 0
        // instead.
        const double width = std::max(0.0, size.width - 2 * kOverlayMargin);
        // Shortened from the stored whole text and not from the label's, so widening the window
        // brings the dropped middle back. The height is measured only after this, since it depends
        // on the text and font.
        errorLabel_->setText(middleTruncated(errorText_, errorLabel_->font(), width));
        const double height = errorLabel_->fittingSize().height;
        // Centred vertically: a label 18 high in a view 450 high starts at 216.
        errorLabel_->setFrame({kOverlayMargin, std::round((size.height - height) / 2), width, height});
    }
}

void QuickLookPreviewViewController::viewDidAppear() {
    // Opens the file of a request that came before there was a window; without one waiting,
    // nothing is opened.
    disablePrimaryClickDelays();
    openPendingURL();
}

void QuickLookPreviewViewController::viewWillDisappear() { teardown(); }

void QuickLookPreviewViewController::mouseMoved() { revealControls(); }

void QuickLookPreviewViewController::mouseEntered() { revealControls(); }

void QuickLookPreviewViewController::disablePrimaryClickDelays() {
    // Nothing in the preview's window holds back a first press: every
    // control acts on the press that reaches it, active window or not.
}

// ---- Control bar ----------------------------------------------------------------

void QuickLookPreviewViewController::revealControls() {
    // An alpha below 1 also catches a bar caught halfway through its fade, which turns back to
    // full.
    if (controls_->isHidden() || controls_->alphaValue() < 1) {
        controls_->setHidden(false);
        controls_->animateAlphaValue(1, kFadeDuration);
    }
    std::weak_ptr<QuickLookPreviewViewController> weak = weak_from_this();
    // Replaces the timer of the previous move, so the 2.5 s count from the latest one.
    hideControlsTimer_ = platform::makeMainTimer([weak] {
        if (auto self = weak.lock()) self->hideControlsIfPlaying();
    });
    hideControlsTimer_->arm(kHideControlsDelay);
}

void QuickLookPreviewViewController::hideControlsIfPlaying() {
    if (environment_.controlsPinned) return;
    if (!core_ || !core_->isPlaying()) return;  // a paused or ended preview keeps its bar
    std::weak_ptr<PreviewControlsView> bar = controls_;
    controls_->animateAlphaValue(0, kFadeDuration, [bar] {
        // The pointer may have come back during the fade; an alpha above 0 then means the bar is
        // being revealed and must not be hidden.
        if (auto b = bar.lock(); b && b->alphaValue() == 0) b->setHidden(true);
    });
}

// ---- Requests ----------------------------------------------------------------------

void QuickLookPreviewViewController::preparePreviewOfFileAtURL(const platform::Url& url, PrepareHandler handler) {
    assert(platform::isMainThread());
    loadView();
    // Counted up before anything else, so work left from older requests already sees itself as
    // outdated while the steps below run.
    const std::int64_t g = ++generation_;
    latestController() = weak_from_this();
    platform::log::printf("[QuickLook] prepare gen=%" PRId64 " file=%s", g, url.lastPathComponent().c_str());
    // A replaced request is answered without an error. This must come before teardown, which would
    // answer it as cancelled.
    answerPendingPrepare(std::nullopt);
    if (errorLabel_) errorLabel_->setHidden(true);
    specificFailureShown_ = false;
    teardown();

    // The handler and the URL are stored only after teardown, which would otherwise answer the new
    // handler as cancelled and clear the new URL.
    pendingPrepareHandler_ = std::move(handler);
    startOrphanWatchdog();
    pendingURL_ = url;

    if (playerView_->hasWindow()) {
        disablePrimaryClickDelays();
        // If the open is refused, the handler gets that error and the answer below finds none
        // waiting. The generation check covers a handler that made a new request from inside its
        // call: that request's handler must not be answered here.
        openPendingURL();
        // A refused open has answered with its error already.
        if (generation_ == g) answerPendingPrepare(std::nullopt);
        return;
    }

    // No window yet: measure the picture so the window can take its size,
    // and answer by the deadline whatever the measure does.
    auto token = std::make_shared<QXProbeCancellationToken>();
    displaySizeProbeToken_ = token;
    std::weak_ptr<QuickLookPreviewViewController> weak = weak_from_this();
    // Copied, so the background block needs nothing from the controller, which may be gone before
    // the measure ends.
    auto probe = environment_.probeDisplaySize;
    platform::globalQueue(platform::Qos::userInitiated)->async([weak, url, token, g, probe] {
        // Without a probe function the size is zero, which still answers the request but sets no
        // preferred size.
        const QXSize size = probe ? probe(url, token.get()) : QXSize{};
        platform::postToMain([weak, size, token, g] {
            if (auto self = weak.lock()) self->applyProbedDisplaySize(size.width, size.height, token, g);
        });
    });
    // Never cancelled: when it fires after the answer it finds no handler, and after a newer
    // request the generation differs.
    platform::postToMainAfter(kPrepareDeadline, [weak, g] {
        if (auto self = weak.lock()) self->prepareDeadlinePassed(g);
    });
}

void QuickLookPreviewViewController::applyProbedDisplaySize(double width, double height,
                                                             const std::shared_ptr<QXProbeCancellationToken>& token,
                                                             std::int64_t g) {
    // The token differs once the probe was cancelled by the deadline, an open or teardown, even
    // within the same generation. A late measure therefore cannot change the size after the
    // answer.
    if (displaySizeProbeToken_ != token || generation_ != g) return;
    displaySizeProbeToken_.reset();
    if (width > 0 && height > 0) {
        const auto screen = environment_.mainScreenVisibleSize ? environment_.mainScreenVisibleSize() : std::nullopt;
        // Stored before the handler runs, so the host can read the size as soon as it is answered.
        preferredContentSize_ = preferredSizeForDisplaySize(width, height, screen);
    }
    if (generation_ == g) answerPendingPrepare(std::nullopt);
}

void QuickLookPreviewViewController::prepareDeadlinePassed(std::int64_t g) {
    // This is also what answers a request whose view appeared early: opening the file cancels the
    // probe, so no measure will.
    if (generation_ != g) return;
    if (displaySizeProbeToken_)
        platform::log::debug("[QuickLook] picture size not measured by the deadline gen=%" PRId64
                             ": the window keeps its default size", g);
    cancelDisplaySizeProbe();  // a later measure is ignored
    if (generation_ == g) answerPendingPrepare(std::nullopt);
}

QXSize QuickLookPreviewViewController::preferredSizeForDisplaySize(double width, double height,
                                                                   std::optional<QXSize> screenVisibleSize) {
    // Both sides must be above zero, as the caller checks, since they are divisors. Example: 3840
    // x 2160 on a visible 1440 x 900 has limits 1296 x 810, ratios 0.3375 and 0.375, and becomes
    // 1296 x 729. One scale for both sides keeps the shape; the 1.0 prevents enlarging.
    const QXSize limits = screenVisibleSize
                              ? QXSize{kScreenShare * screenVisibleSize->width, kScreenShare * screenVisibleSize->height}
                              : kSizeWithoutScreen;
    const double scale = std::min({1.0, limits.width / width, limits.height / height});
    return {std::round(width * scale), std::round(height * scale)};
}

void QuickLookPreviewViewController::openPendingURL() {
    if (!pendingURL_) return;
    // The file is about to open, so a measure still running is no longer wanted.
    cancelDisplaySizeProbe();
    const platform::Url url = *pendingURL_;
    pendingURL_.reset();
    const std::int64_t g = generation_;

    coreHostView_ = std::make_shared<EngineHostView>(*playerView_);
    core_ = std::make_unique<QXPlayerCore>(coreHostView_, /*previewMode=*/true);
    // Set before the open, so callbacks made during it reach the controller.
    core_->setDelegate(weak_from_this());

    platform::Error error;
    // Success means only that the open was issued; later failures arrive through
    // playerCoreDidFailWithError.
    if (core_->openMediaAtURL(url, &error)) {
        platform::log::printf("[QuickLook] open issued gen=%" PRId64, g);
        return;
    }
    platform::log::printf("[QuickLook] open failed gen=%" PRId64 " error=%s", g, errorDescriptionText(error).c_str());
    // The host hears of the refusal while its request is waiting; once that was answered, the text
    // on the view is the only way left to tell. This precedes teardown, which would send the
    // cancelled error instead.
    if (pendingPrepareHandler_) answerPendingPrepare(error);
    else showPlaybackError(error.localizedDescription);
    teardown();
}

void QuickLookPreviewViewController::answerPendingPrepare(const std::optional<platform::Error>& error) {
    if (!pendingPrepareHandler_) return;
    // Taken out of the member before the call, so a handler that makes a new request does not meet
    // itself there. A moved-from std::function has no specified content, hence the explicit null.
    PrepareHandler handler = std::move(pendingPrepareHandler_);
    pendingPrepareHandler_ = nullptr;
    handler(error);
}

void QuickLookPreviewViewController::cancelDisplaySizeProbe() {
    if (!displaySizeProbeToken_) return;
    displaySizeProbeToken_->cancel();
    displaySizeProbeToken_.reset();
}

void QuickLookPreviewViewController::teardown() {
    // Can be repeated, since each step copes with having nothing to do. The failure label is left
    // as it is, so a text shown just before teardown stays readable.
    playbackSleep_->setActive(false);
    cancelDisplaySizeProbe();
    if (pendingPrepareHandler_) answerPendingPrepare(userCancelledError());
    if (core_) {
        // The core reports idle while it stops, still as this preview's core.
        core_->stop();
        core_.reset();
        coreHostView_.reset();
    }
    // Keeps a later viewDidAppear from opening a file whose preview has ended.
    pendingURL_.reset();
}

// ---- Orphan watchdog ----------------------------------------------------------------

void QuickLookPreviewViewController::startOrphanWatchdog() {
    // Each request starts the count afresh, giving the host time to show a window.
    orphanIdleTicks_ = 0;
    std::weak_ptr<QuickLookPreviewViewController> weak = weak_from_this();
    orphanExitTimer_ = platform::makeMainTimer([weak] {
        if (auto self = weak.lock()) self->orphanWatchdogTick();
    });
    orphanExitTimer_->arm(kOrphanTick, kOrphanTick);
}

void QuickLookPreviewViewController::orphanWatchdogTick() {
    if (playerView_->hasWindow() && playerView_->windowIsVisible()) {
        orphanIdleTicks_ = 0;
        return;
    }
    ++orphanIdleTicks_;
    // With no visible window from the start, the tick at 10 s only counts, the one at 20 s tears
    // down and the one at 30 s may end the process. Without a core or a waiting URL there is
    // nothing to tear down.
    if (orphanIdleTicks_ >= 2 && (core_ || pendingURL_)) {
        platform::log::printf("[QuickLook] orphan watchdog: 窗口已不在屏，补 teardown");
        teardown();
    }
    if (orphanIdleTicks_ >= 3) {
        // A newer controller that is still alive may be showing a preview, so this one leaves the
        // process running and asks again at each later tick.
        const auto latest = latestController().lock();
        if (!latest || latest.get() == this) {
            if (environment_.exitProcess) environment_.exitProcess(0);
        }
    }
}

// ---- Engine callbacks ----------------------------------------------------------------

void QuickLookPreviewViewController::playerCoreDidUpdatePosition(QXPlayerCore& core, double position, double duration) {
    controls_->update(position, duration, core.transport().seekSettled());
}

void QuickLookPreviewViewController::playerCoreDidChangeState(QXPlayerCore& core, QXPlayerState state) {
    // Ignores a core that is no longer the current one.
    if (&core != core_.get()) return;
    const bool playing = state == QXPlayerState::QXPlayerStatePlaying;
    // Sound alone does not hold the display awake, and any state other than playing releases it.
    playbackSleep_->setActive(playing && !core.mediaStatus().audioOnlySession());
    controls_->setPlaying(playing);
    // A paused or ended preview keeps this bar, because the hide timer started here does nothing
    // while the core is not playing. A pinned bar is brought up by playing itself, as it starts
    // out invisible.
    if (state == QXPlayerState::QXPlayerStatePaused || state == QXPlayerState::QXPlayerStateEnded ||
        (playing && environment_.controlsPinned))
        revealControls();
    // The general text must not overwrite the engine's own message. If the failed state comes
    // first, the later error replaces the general text.
    if (state == QXPlayerState::QXPlayerStateFailed && !specificFailureShown_)
        showPlaybackError(platform::localizedString("quicklook.error.playbackFailed"));
}

void QuickLookPreviewViewController::playerCoreDidFailWithError(QXPlayerCore& core, const platform::Error& error) {
    if (&core != core_.get()) return;
    const bool terminal = isTerminal(error);
    platform::log::printf("[QuickLook] playback error terminal=%d %s", terminal ? 1 : 0,
                          error.localizedDescription.c_str());
    // A failure that does not end playback is logged and leaves the picture uncovered.
    if (!terminal) return;
    specificFailureShown_ = true;
    showPlaybackError(error.localizedDescription);
}

void QuickLookPreviewViewController::showPlaybackError(const std::string& text) {
    controls_->setPlaying(false);
    // Created on the first failure and reused afterwards; a new request only hides it.
    if (!errorLabel_) {
        errorLabel_ = std::make_shared<platform::ui::Label>();
        errorLabel_->setTextColor(platform::ui::Color::white(1, 0.85));
        errorLabel_->setFont(platform::ui::Font::system(13, platform::ui::FontWeight::medium));
        errorLabel_->setAlignment(platform::ui::TextAlignment::center);
        playerView_->controlsHost().contentView().addSubview(errorLabel_);
    }
    errorText_ = text;
    errorLabel_->setHidden(false);
    // This is what puts the text in the label, shortened to the current width.
    layoutOverlays();
}

std::optional<std::string> QuickLookPreviewViewController::shownFailureText() const {
    // Hiding the label does not clear errorText_, so the label's visibility decides whether a
    // failure is current.
    if (!errorLabel_ || errorLabel_->isHidden()) return std::nullopt;
    return errorText_;
}
