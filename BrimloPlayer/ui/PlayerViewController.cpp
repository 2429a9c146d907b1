/*
 * Runs one player window: it loads the view tree, creates the playback engine, opens and closes
 * media in it, and turns engine state changes into what the window shows. Input arrives through
 * closures bound on the player view, and keys pass the repeat recognizer before they are handled.
 * An open sets the session state first and undoes it if the engine refuses; later progress arrives
 * in playerCoreDidChangeState(). session_, resume_ and core_ are shared by all these paths, so the
 * order in which they change matters. Deferred work and closures hold the controller weakly, so a
 * closed window drops them.
 */
#include "ui/PlayerViewController.hpp"

#include "engine/PlayerEngineReadings.hpp"
#include "player/PlayerEnvironment.hpp"
#include "player/SubtitleFileExtensions.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/RecentPlaysWarmer.hpp"
#include "support/LocalizedText.hpp"
#include "ui/PlayerFilePanels.hpp"
#include "ui/KeyRepeatRecognizer.hpp"
#include "ui/PlayerView.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <QWidget>

#include <cmath>
#include <filesystem>
#include <utility>

namespace {

// Delays of the first appearance's follow-ups.
constexpr double kWelcomeIfIdleDelaySeconds = 0.3;
// The wait depends on the engine when the view appears: 2.0 s if it is already opening or playing
// something, 0.5 s if there is no engine or it is idle.
constexpr double kOpenPanelWarmDelayBusySeconds = 2.0;
constexpr double kOpenPanelWarmDelayIdleSeconds = 0.5;
// How long after playback starts the HDR and XDR chips are refreshed.
constexpr double kHdrRefreshDelaySeconds = 2.0;

// Purely textual and without disk access: "/a/./b/../c.mkv" becomes "/a/c.mkv", but symbolic links
// are not resolved and a relative path stays relative. Paths are compared as strings, so both
// sides must have passed through here.
std::string standardizedPath(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

// Construction has two steps because the parts and the key recognizer need a weak reference to the
// controller, which exists only once a shared_ptr owns it. An object made by the constructor alone
// has no parts_, which nearly every method uses.
std::shared_ptr<PlayerViewController> PlayerViewController::create(bool deferCoreCreation, WindowSize initialContentSize,
                                                                   Dependencies dependencies) {
    std::shared_ptr<PlayerViewController> controller(
        new PlayerViewController(deferCoreCreation, initialContentSize, std::move(dependencies)));
    controller->parts_ = PlayerWindowCollaborators::create(controller, controller->deps_, controller->playerView_);
    std::weak_ptr<PlayerViewController> weak = controller;
    auto executor = controller->deps_.mainExecutor ? controller->deps_.mainExecutor : platform::mainExecutor();
    // The controller owns the recognizer, so its closure holds the controller weakly; a strong
    // reference would form a cycle and the window would never be destroyed.
    controller->keyRepeats_ = KeyRepeatRecognizer::create(
        KeyRepeatRecognizer::askPlatform(), std::move(executor), [weak](const PlayerKeyEvent& key, bool down) {
            auto self = weak.lock();
            if (!self) return;
            if (self->onKeyInput) self->onKeyInput(key, down);
            // The onKeyInput observer has already seen the key at this point. The locked self
            // keeps the controller alive even if that observer drops the last outside reference.
            if (down) self->handleKeyDown(key);
            else self->handleKeyUp(key);
        });
    return controller;
}

// The initializers of resume_, busySlot_ and playbackSleep_ read deps_, not the parameter, which
// has been moved from. Members are initialized in the order the class declares them, so deps_ must
// stay declared before those three.
PlayerViewController::PlayerViewController(bool deferCoreCreation, WindowSize initialContentSize,
                                           Dependencies dependencies)
    : deferCoreCreation_(deferCoreCreation),
      initialContentSize_(initialContentSize),
      deps_(std::move(dependencies)),
      resume_(deps_.defaults ? *deps_.defaults : platform::UserDefaults::standard()),
      playerView_(new PlayerView),
      busySlot_(std::make_unique<PlaybackBusySlot>(deps_.gate ? *deps_.gate : PlaybackIOGate::shared())),
      playbackSleep_(std::make_unique<QXPlaybackSleepController>(deps_.sleepOperations)) {}

// Weak references to this object have already expired here, so pending timers and view closures do
// nothing from now on. The order below is observers, engine, control bar, widgets; the engine was
// given the player view and must be gone before that view is deleted.
PlayerViewController::~PlayerViewController() {
    parts_->stopObserving();
    if (platform::log::debugEnabled()) platform::log::writeLine("[UI] PlayerViewController 已释放（窗口已关闭）");
    // The core goes first: it draws into the view's layer until it stops.
    if (core_) {
        parts_->captionsHooks().windowGoing();
        // The delegate is cleared before the reset so that state changes during the engine's
        // shutdown do not call into a half-destroyed controller.
        core_->setDelegate({});
        core_.reset();
    }
    parts_->removeControlBar();  // takes the bar out of the view
    // Once loadView() has run, the player view is a child of the root and Qt deletes it here.
    // playerView_ must then read as null so that the next line does not delete it twice.
    if (rootView_) delete rootView_.data();  // takes the player view with it
    if (playerView_) delete playerView_.data();  // never loaded: still ours
}

// ---------------------------------------------------------------------------
// View loading and appearance

QWidget* PlayerViewController::view() {
    // The view is loaded on first use. Unless the core is deferred, that first call also creates
    // the engine, so asking for the view is not a cheap getter at that moment.
    if (!rootView_) loadView();
    return rootView_;
}

// Needs a controller already owned by a shared_ptr, since binding and engine creation both take
// weak references to it. The closures are bound before the engine is created.
void PlayerViewController::loadView() {
    if (rootView_) return;
    auto* root = new QWidget;
    root->resize(static_cast<int>(initialContentSize_.width), static_cast<int>(initialContentSize_.height));
    root->setAttribute(Qt::WA_OpaquePaintEvent);
    rootView_ = root;

    // The player view fills the root view and follows its size.
    playerView_->setParent(root);
    playerView_->setGeometry(root->rect());
    parts_->observers().watchRoot(root);

    bindPlayerView();
    // Qt hides a widget when its parent changes, so the player view has to be shown explicitly
    // after setParent().
    playerView_->show();

    // With a deferred core, the engine is created by the first performOpen() instead, and core_ is
    // null until then.
    if (!deferCoreCreation_) ensureCore();
}

// The view belongs to the controller and stores these closures, so they capture the controller and
// the control bar weakly. Each one locks at the time of the event and does nothing if its target
// is gone.
void PlayerViewController::bindPlayerView() {
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    std::weak_ptr<PlayerControlBar> bar = parts_->shareControlBar();
    PlayerView& view = *playerView_;
    view.onDoubleClick = [weak] {
        if (auto self = weak.lock()) self->handleDoubleClick();
    };
    // A click on the picture toggles the control bar; pointer activity shows it.
    // A press that may drag the window starts the picture's drag effect.
    view.onMouseDown = [bar, weak](QMouseEvent* event) {
        if (auto b = bar.lock()) b->mouseDown(*event);
        if (auto self = weak.lock()) self->beginWindowDragEffect(*event);
    };
    view.onMouseUp = [bar](QMouseEvent* event) {
        if (auto b = bar.lock()) b->mouseUp(*event);
    };
    view.onPointerLeft = [bar] {
        if (auto b = bar.lock()) b->pointerLeft();
    };
    view.onPointerMoved = [bar] {
        if (auto b = bar.lock()) b->show();
    };
    view.onKeyDown = [weak](QKeyEvent* event) {
        if (auto self = weak.lock()) self->handleKeyDown(*event);
    };
    view.onKeyUp = [weak](QKeyEvent* event) {
        if (auto self = weak.lock()) self->handleKeyUp(*event);
    };
    view.onKeyFocusLost = [weak] {
        auto self = weak.lock();
        // A key held when the focus went away will not deliver its release here, so the recognizer
        // is reset instead of waiting for it.
        if (self && self->keyRepeats_) self->keyRepeats_->reset();
    };
    view.onFileDropped = [weak](const platform::Url& url) {
        if (auto self = weak.lock()) self->handleFileDropped(url);
    };
}

// Needs a left press, a picture already presented in this session and an effect that is switched
// on. The engine prepares its side only if the drag effect accepts the press.
void PlayerViewController::beginWindowDragEffect(const QMouseEvent& event) {
    if (event.button() != Qt::LeftButton || !core_ || !core_->hasEverPresentedThisSession()) return;
    if (!WindowDragStrengths::enabled()) return;
    // Qt reports the second press of a double click as its own event type, so the count is taken
    // from the type: 2 for that event, 1 for a plain press.
    const int clickCount = event.type() == QEvent::MouseButtonDblClick ? 2 : 1;
    const QPointF at = event.position();
    if (parts_->dragEffect().begin(clickCount, DragEffectPoint{at.x(), at.y()})) core_->prewarmWindowDragEffect();
}

// Acts only in the playing and paused states, with automation enabled and a setting that parses
// from the environment; otherwise the drag effect is left alone.
void PlayerViewController::applyDragEffectSelfTest(PlayerEngineState state) {
    if (state != PlayerEngineState::playing && state != PlayerEngineState::paused) return;
    if (!core_ || !platform::log::automationEnabled()) return;
    const std::optional<DragEffectTestSetting> setting = dragEffectTestSettingFrom(platform::env::value("QX_DRAGFX_TEST"));
    if (!setting) return;
    // Without a native window there is no real scale to ask for, so 2.0 is assumed.
    const double scale =
        playerView_->window() && playerView_->window()->windowHandle() ? playerView_->backingScaleFactor() : 2.0;
    // The anchor is a fraction of the view turned into device pixels: at scale 2.0 and a view 800
    // wide, a fraction of 0.25 gives 2.0 * 0.25 * 800 = 400.
    const PixelSize anchor{scale * setting->anchorFraction.x * playerView_->width(),
                           scale * setting->anchorFraction.y * playerView_->height()};
    core_->setWindowDragEffectStrength(setting->blur, setting->color, anchor);
}

// Expects a loaded view, because rootView_ is used without a check. The player view is resized
// before the overlays above it are laid out.
void PlayerViewController::layoutViews() {
    frame().resized();
    playerView_->setGeometry(rootView_->rect());
    controlBar().layout();
    if (PlayerTurboPresenter* turbo = parts_->turbo()) turbo->layout(0);
    parts_->layoutCompareOverlay();
    parts_->indicators().layout();
    QXPlaybackNoticeView* notice = parts_->noticeView();
    if (notice && !notice->isHidden()) notice->layoutIn(rootView_->rect(), 0);
}

// May run more than once for a window, so the steps that must not repeat carry their own guards.
void PlayerViewController::viewDidAppear() {
    if (!rootView_) return;
    playerView_->setFocus(Qt::OtherFocusReason);
    // The pointer is followed over the whole view while the window is shown.
    playerView_->setMouseTracking(true);
    welcomeHost().appeared();

    // The flag limits the request to one switch. Without it, a user who left full screen would be
    // put back at the next appearance.
    if (!fullscreenApplied_ && player_environment::fullscreenRequested() && !frame().isFullScreen()) {
        fullscreenApplied_ = true;
        frame().toggleFullScreen();
    }

    // The idle check is made when the timer fires, not now, so an open that starts within the 0.3
    // s keeps the welcome screen away.
    afterWeakly(kWelcomeIfIdleDelaySeconds, [](PlayerViewController& self) { self.showWelcomeIfIdle(); });

    const bool busy = core_ && core_->state() != PlayerEngineState::idle;
    afterWeakly(busy ? kOpenPanelWarmDelayBusySeconds : kOpenPanelWarmDelayIdleSeconds, [](PlayerViewController& self) {
        if (self.deps_.warmOpenPanelLane) self.deps_.warmOpenPanelLane(false);
    });

    // window() returns the widget itself when it has no parent, so this comparison is true only
    // once the root sits inside a real host window.
    if (rootView_->window() != rootView_) parts_->observers().install(rootView_->window(), playerView_.data());
    if (!parts_->cursor() && rootView_->window() != rootView_) parts_->ensureCursor(true);
}

// Entries are reloaded only without a session, when the welcome screen is what the user sees.
void PlayerViewController::windowDidShowAgain() {
    if (!session_.hasMediaSession && welcomeHost().screen()) welcomeHost().screen()->reloadEntries();
    refreshWelcomeOnReopen();
}

void PlayerViewController::refreshWelcomeOnReopen() {
    if (!session_.hasMediaSession) clearFailureState();
    welcomeHost().reopened();
}

// ---------------------------------------------------------------------------
// Engine

void PlayerViewController::ensureCore() {
    // Does nothing if an engine exists. Without a factory, or if the factory returns nothing,
    // core_ stays null, so callers must check it afterwards.
    if (core_ || !deps_.engineFactory) return;
    const double startedAt = platform::clock::uptimeSeconds();
    core_ = deps_.engineFactory->initWithView(*playerView_);
    if (!core_) return;
    core_->setDelegate(weak_from_this());
    // If the window observers were installed before the engine existed, it missed their screen
    // notice and is told now.
    if (parts_->observers().installed()) core_->displayScreenChanged();
    if (platform::log::debugEnabled()) {
        platform::log::debug("[UI] 播放内核已创建 %.1fms", (platform::clock::uptimeSeconds() - startedAt) * 1000.0);
    }
}

// The order matters: a failure first clears the session, and the welcome check, the snapshot and
// the presentation further down then read that cleared state.
void PlayerViewController::playerCoreDidChangeState(PlayerEngine& core, PlayerEngineState state) {
    if (platform::log::debugEnabled()) platform::log::debug("[UI] 引擎状态 %d", static_cast<int>(state));
    controlBar().flushInstall();
    // The opening hint set by performOpen() stays up while the engine reports opening; any other
    // state takes it down.
    if (state != PlayerEngineState::opening) parts_->indicators().setHint(false);

    // A window holds one busy slot while its engine opens or plays.
    busySlot_->noteEngineState(static_cast<int>(state));
    // The display stays awake only while video plays: pause, end, failure and
    // an audio-only file let it sleep.
    playbackSleep_->setActive(session_.hasMediaSession && state == PlayerEngineState::playing &&
                              !core.audioOnlySession());

    // A speed-up ends when playback stops under it (a held Space outlives a pause).
    const bool turboCharging = keyboard().turbo().phase == QXTurboGesture::Phase::charging;
    const bool turboActive = keyboard().turbo().phase == QXTurboGesture::Phase::active;
    // A charging gesture survives both playing and paused, an active one only playing. So a pause
    // ends an active speed-up but leaves a charging one, while opening, ended, idle or failed ends
    // either.
    if ((turboCharging && state != PlayerEngineState::playing && state != PlayerEngineState::paused) ||
        (turboActive && state != PlayerEngineState::playing)) {
        const std::string reason = "state=" + std::to_string(static_cast<int>(state));
        keyboard().endTurboGesture(reason.c_str());
    }

    const bool failed = state == PlayerEngineState::failed;
    if (state == PlayerEngineState::ended && session_.hasMediaSession) resume_.noteEnded(core);
    if (state == PlayerEngineState::playing || state == PlayerEngineState::paused) subtitleFiles().sessionReady();
    // Undoes what performOpen() set up. hasMediaSession has to become false here, or the welcome
    // condition below would not hold after a failure.
    if (failed) {
        parts_->resetForSessionBoundary();
        playlist().end(false);
        session_.hasMediaSession = false;
        session_.openMediaPath.reset();
        resume_.disarmReplayReset();
        parts_->resetSessionFiles(false);
        parts_->captionsHooks().sessionEnded();
        core.setFrameInterpolationMode(0);
    }

    parts_->updateCursorHasVideo();
    applyDragEffectSelfTest(state);
    // These three states show that the open got through, so the scan held back for the playlist
    // may go ahead; opening, idle and failed do not admit it.
    if (state == PlayerEngineState::playing || state == PlayerEngineState::paused ||
        state == PlayerEngineState::ended) {
        playlist().admitPendingScan();
    }

    // Recents: once per open, at the first playing state.
    if (state == PlayerEngineState::playing) {
        everStartedPlayback_ = true;
        // This runs at every return to playing, also after a pause, so the limit of once per open
        // has to be kept inside resume_.
        resume_.notePlaying(core);
    }

    // Welcome: a window left without a session shows it (not while it goes away).
    if ((state == PlayerEngineState::idle || failed) && !session_.hasMediaSession && !session_.windowClosing &&
        !closingWindowInProgress_) {
        // closeSession() raises closingWindowInProgress_ around the engine's close, so an idle
        // state reported during that call does not get here; closeSession() shows the screen
        // itself if the window stays.
        showWelcome();
        if (failed) parts_->failures().showPendingEmptyState();
    }

    // Presentation.
    if (failed) {
        applyPresentation(presentation_event::TerminalFailure{presentationSnapshot()});
    } else {
        applyPresentation(presentation_event::StateChanged{
            presentationLifecycleForState(session_.hasMediaSession, static_cast<int>(state)), presentationSnapshot()});
    }

    if (state == PlayerEngineState::playing) {
        const PlayerVideoInfo info = core.videoInfo();
        // Without a usable picture size the window keeps its shape; an aspect ratio taken from a
        // zero height would be meaningless.
        if (info.width >= 1 && info.height >= 1) {
            frame().setContentAspectRatio(info.width, info.height);
            frame().fitToVideo(info.width, info.height);
        }
        // The dynamic-range facts settle once the first pictures are out.
        afterWeakly(kHdrRefreshDelaySeconds, [](PlayerViewController& self) { self.refreshHDRAfterStart(); });
    }
}

// Two seconds may have brought a pause, an end or a close, so the state is checked again. Each
// entry into playing queues one call, so several can run after quick pauses; each reads the
// engine's current values.
void PlayerViewController::refreshHDRAfterStart() {
    if (!core_ || core_->state() != PlayerEngineState::playing) return;
    applyPresentation(presentation_event::HdrChanged{core_->hdrDescription(), core_->hdrDetailDescription()});
    refreshXdrPresentation();
}

// ---------------------------------------------------------------------------
// Presentation

void PlayerViewController::applyPresentation(const PlayerPresentationEvent& event) {
    // The events raised in this file all go through here, so chromePresentation_ is the one
    // running state they build on.
    applyPresentationEvent(chromePresentation_, event, controlBar().presenter());
}

PlayerWindowPresentationFacts PlayerViewController::presentationFacts() const {
    PlayerWindowPresentationFacts facts;
    facts.hasMediaSession = session_.hasMediaSession;
    facts.volumeBoostPrompted = volumeBoost().prompted();
    facts.volumeBoostUnlocked = volumeBoost().unlocked();
    return facts;
}

// Without an engine this returns default readings, so a snapshot can be built at any time.
PlayerCoreReadings PlayerViewController::readings() const {
    return core_ ? readingsOf(*core_, *core_, *core_) : PlayerCoreReadings{};
}

PlayerPresentationSnapshot PlayerViewController::presentationSnapshot() const {
    return makePresentationSnapshot(presentationFacts(), readings());
}

// Re-reads the engine's current state rather than reacting to a change, and therefore maps it with
// refreshLifecycleForState() instead of the mapping used for state changes.
void PlayerViewController::refreshPresentation() {
    if (!core_) return;
    const auto lifecycle = refreshLifecycleForState(session_.hasMediaSession, static_cast<int>(core_->state()));
    applyPresentation(presentation_event::StateChanged{lifecycle, presentationSnapshot()});
}

// Refreshes only the part a command touched. Rate, motion and XDR do nothing without an engine;
// sound still applies, from default readings, because it goes through the snapshot.
void PlayerViewController::presentationChanged(PlayerCommandEffect effect) {
    switch (effect) {
    case PlayerCommandEffect::rate:
        if (core_) applyPresentation(presentation_event::PlaybackRateChanged{core_->playbackRate()});
        break;
    case PlayerCommandEffect::sound: {
        const PlayerPresentationSnapshot snapshot = presentationSnapshot();
        applyPresentation(
            presentation_event::VolumeChanged{snapshot.volumePercent, snapshot.isMuted, snapshot.volumeBoost});
        break;
    }
    case PlayerCommandEffect::motion: refreshMotionPresentation(); break;
    case PlayerCommandEffect::xdr: refreshXdrPresentation(); break;
    }
}

MotionPresentation PlayerViewController::motionPresentation() const {
    if (!core_) return MotionPresentation::noMedia();
    const PlayerCoreReadings now = readings();
    return makeMotionPresentation(presentationFacts(), &now);
}

// Guarded on its own, so the noMedia() value of motionPresentation() is not sent from here.
void PlayerViewController::refreshMotionPresentation() {
    if (core_) applyPresentation(presentation_event::MotionChanged{motionPresentation()});
}

void PlayerViewController::refreshXdrPresentation() {
    if (!core_) return;
    const PlayerCoreReadings now = readings();
    applyPresentation(presentation_event::XdrChanged{makeXDRPresentation(presentationFacts(), &now)});
}

// ---------------------------------------------------------------------------
// Open and close

void PlayerViewController::open(const platform::Url& url) {
    const double startedAt = platform::clock::uptimeSeconds();
    clearFailureState();
    // Recorded before the attempt, so a refused URL is remembered too.
    session_.lastOpenRequestURL = url;
    // Read before performOpen() supersedes the recent opener, so both log lines of one request
    // carry the same token.
    const long token = static_cast<long>(parts_->recentOpener().token());
    const long windowNumber = hostWindow() ? static_cast<long>(hostWindow()->internalWinId()) : -1;
    if (platform::log::debugEnabled()) {
        platform::log::debug("[OpenRequest] window=%ld recentToken=%ld began file=%s", windowNumber, token,
                             url.lastPathComponent().c_str());
    }
    performOpen(url);
    if (platform::log::debugEnabled()) {
        platform::log::debug("[OpenRequest] window=%ld recentToken=%ld returned %.0fms", windowNumber, token,
                             (platform::clock::uptimeSeconds() - startedAt) * 1000.0);
    }
}

// Also cancels a wait for an index in the engine, so a request the user has moved on from does not
// linger with its message.
void PlayerViewController::clearFailureState() {
    if (core_) core_->cancelIndexWait();
    parts_->failures().clear();
}

// The early exits come first: no engine, a subtitle file, or a file already open in some window.
// None of them touches the current session. Only after them are the previous values saved, the new
// session state set and the engine asked.
void PlayerViewController::performOpen(const platform::Url& url) {
    if (deps_.gate) deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    parts_->recentOpener().supersede();
    ensureCore();
    if (!core_) return;

    // A subtitle file never replaces the session. Without a video it only raises a notice, while a
    // video is opening it is queued, and otherwise it is loaded at once.
    if (isSubtitleFileURL(url)) {
        if (!session_.hasMediaSession) showTransientNotice(localizedText("subtitle.load.noVideo"));
        else if (core_->state() == PlayerEngineState::opening) subtitleFiles().loadWhenReady(url);
        else subtitleFiles().load(url);
        return;
    }

    const std::string standardized = standardizedPath(url.path());
    if (deps_.windowWithSession) {
        auto other = deps_.windowWithSession(standardized);
        // This window is excluded here and asked just below. If the other window cannot use its
        // session, for example because it failed, it answers false and the open goes on here.
        if (other && other.get() != this && other->bringExistingSessionForward(url)) return;
    }
    if (bringExistingSessionForward(url)) return;

    // Extended again because creating the engine and asking other windows may have used up part of
    // the first quiet period.
    if (deps_.gate) deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    // Tells whether the reset paused playback, so that a refused open can start the previous
    // session again.
    const bool burstPaused = parts_->resetForSessionBoundary();
    // Has to run while session_ and resume_ still describe the previous media; a few lines below
    // they describe the new one.
    checkpointSession(false);

    // Kept to undo a refused open.
    const bool hadSession = session_.hasMediaSession;
    const std::string savedTitle = frame().title();
    const int savedInterpolation = core_->frameInterpolationMode();
    const std::optional<std::string> savedPath = session_.openMediaPath;
    const PlayerResumePositions::OpenMarks savedMarks = resume_.marks();

    // Set before the engine is called, because a state change reported from inside that call reads
    // these fields. With no session set, an idle state would bring the welcome screen back.
    session_.hasMediaSession = true;
    session_.openMediaPath = standardized;
    resume_.beginOpen();
    hideWelcome();
    parts_->menus().resetPictureChoices();
    frame().setTitle(url.lastPathComponent());
    applyPresentation(presentation_event::StateChanged{PlayerPresentationLifecycle::opening, presentationSnapshot()});

    // Caption work pauses while this window opens and plays.
    parts_->captionsHooks().openAttempted(core_);
    platform::Error error;
    if (openInCore(resume_.resumeStartPosition(url.path()), url, &error)) {
        controlBar().scheduleInstall();
        parts_->indicators().setHint(true, fillTextFormat(localizedText("hint.openingFmt"), {url.lastPathComponent()}));
        // Every file starts at most at 100 %.
        volumeBoost().lock();
        parts_->resetSessionFiles(true);
        playlist().begin(url);
        parts_->captionsHooks().openAccepted();
        return;
    }

    // Refused: the engine has not touched the previous session.
    parts_->indicators().setHint(false);
    session_.hasMediaSession = hadSession;
    // With a session playing on, its own mode comes back: a saved 2 returns as 2. Without one the
    // mode goes to 0, whatever was saved.
    const int interpolationToRestore = hadSession ? savedInterpolation : 0;
    session_.openMediaPath = savedPath;
    resume_.restoreMarks(savedMarks);
    if (core_->frameInterpolationMode() != interpolationToRestore) core_->setFrameInterpolationMode(interpolationToRestore);
    // Runs only if the reset at the start of this open did the pausing; a session the user had
    // paused stays paused.
    if (burstPaused) core_->play();
    frame().setTitle(savedTitle);
    if (!hadSession) {
        parts_->captionsHooks().sessionEnded();
        applyPresentation(presentation_event::SessionClosed{});
        showWelcome();
    } else {
        // The presentation follows the session that plays on.
        applyPresentation(presentation_event::StateChanged{
            refreshLifecycleForState(true, static_cast<int>(core_->state())), presentationSnapshot()});
    }

    // A URL error, or any refusal while a session plays on, is an alert; a
    // window without a session shows the reason in its empty state instead.
    parts_->failures().openRefused(error, hadSession);
}

// A start is passed on only if it lies strictly beyond the minimum. No value, or one equal to the
// minimum, takes the call without a start position.
bool PlayerViewController::openInCore(std::optional<double> start, const platform::Url& url, platform::Error* error) {
    if (start && *start > RecentPlays::kMinimumResumeSeconds) return core_->openMediaAtURL(url, *start, error);
    return core_->openMediaAtURL(url, error);
}

// Returns true when the request is fully handled here, so the caller must not open the file again.
// Other windows call it too, through performOpen().
bool PlayerViewController::bringExistingSessionForward(const platform::Url& url) {
    // The stored path was standardized when it was opened, so only the argument needs it before
    // the comparison.
    if (!session_.openMediaPath || *session_.openMediaPath != standardizedPath(url.path())) return false;
    if (!session_.hasMediaSession || !core_) return false;
    const PlayerEngineState state = core_->state();
    bool replay = false;
    switch (state) {
    case PlayerEngineState::opening:
    case PlayerEngineState::playing:
    case PlayerEngineState::paused: break;
    case PlayerEngineState::ended:
        if (deps_.gate) deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
        core_->play();  // from the beginning, in the same session
        replay = true;
        break;
    default: return false;  // idle, failed: a full open follows
    }
    if (platform::log::debugEnabled()) {
        platform::log::debug("[UI] 同一文件已在窗口中: %s %s", replay ? "从头重播" : "前置窗口",
                             url.lastPathComponent().c_str());
    }
    // A view without a host window has nothing to raise, yet the result is still true, because the
    // session already holds the file.
    if (QWidget* window = hostWindow()) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    if (deps_.activateApplication) deps_.activateApplication();
    return true;
}

// A failure message is cleared only when no session is running; the welcome list is reloaded if
// its screen exists, so removed entries disappear.
void PlayerViewController::clearAllHistory() {
    resume_.clearAll();
    if (!session_.hasMediaSession) clearFailureState();
    if (welcomeHost().screen()) welcomeHost().screen()->reloadEntries();
    if (platform::log::debugEnabled()) platform::log::debug("[UI] 已清除全部历史");
}

void PlayerViewController::confirmClearHistory() {
    if (deps_.confirmClearHistory) deps_.confirmClearHistory(weak_from_this());
}

// With destroying set, the window is going away and nothing is redrawn; otherwise it stays and
// returns to the welcome screen.
void PlayerViewController::closeSession(bool destroying) {
    // Keeps playerCoreDidChangeState() from showing the welcome screen in a window that is being
    // destroyed.
    if (destroying) session_.windowClosing = true;
    parts_->endOpenPanelPresentation();
    session_.openMediaPath.reset();
    resume_.disarmReplayReset();
    parts_->recentOpener().supersede();
    // With no engine there is nothing to checkpoint or stop, so only the session fields and the
    // playlist are reset.
    if (!core_) {
        playlist().end(false);
        session_.hasMediaSession = false;
        if (!destroying) showWelcome();
        return;
    }
    parts_->resetForSessionBoundary();
    playlist().end(true);
    parts_->resetSessionFiles(true);
    parts_->captionsHooks().sessionEnded();
    // Comes before the session flag is cleared and the engine closes, while both still describe
    // the media being left.
    checkpointSession(!destroying);
    session_.hasMediaSession = false;
    playbackSleep_->setActive(false);
    parts_->updateCursorHasVideo();
    volumeBoost().lock();

    // Covers only the engine's close, during which state changes can come back into this object.
    closingWindowInProgress_ = true;
    core_->closeMediaSession();  // the engine stops the session before returning
    if (!destroying) {
        core_->setFrameInterpolationMode(0);
        core_->clearVideoSurface();
        frame().setTitle(localizedText("app.displayName"));
        applyPresentation(presentation_event::SessionClosed{});
        clearFailureState();
        // Needed here because the flag above suppressed the automatic welcome screen during the
        // close.
        showWelcome();
    }
    closingWindowInProgress_ = false;
}

// ---------------------------------------------------------------------------
// Welcome screen

void PlayerViewController::showWelcome() {
    // hideWelcome() is the counterpart: it shows the title again and makes the window resizable,
    // so a change to one needs a look at the other.
    frame().fixForWelcome(everStartedPlayback_);
    parts_->indicators().setHint(false);
    // view() loads the view if nothing has yet, so the welcome screen always has a parent.
    welcomeHost().show(view());
    frame().setTitleHidden(true);
}

void PlayerViewController::hideWelcome() {
    welcomeHost().hide();
    frame().setTitleHidden(false);
    frame().makeResizable();
}

// A window without an engine is skipped, as is one that is busy, has a session or already shows
// the screen.
void PlayerViewController::showWelcomeIfIdle() {
    if (!core_ || core_->state() != PlayerEngineState::idle || session_.hasMediaSession || welcomeHost().shown())
        return;
    showWelcome();
}

// ---------------------------------------------------------------------------
// Input

void PlayerViewController::handleKeyDown(const QKeyEvent& event) {
    // Raw key events only feed the recognizer. It calls back the closure set in create(), which
    // leads to the handleKeyDown() overload for PlayerKeyEvent.
    if (keyRepeats_) keyRepeats_->press(event);
}

void PlayerViewController::handleKeyUp(const QKeyEvent& event) {
    if (keyRepeats_) keyRepeats_->release(event);
}

bool PlayerViewController::keyReleasedAhead(std::uint16_t keyCode) const {
    return keyRepeats_ && keyRepeats_->releasedAhead(keyCode);
}

// ---------------------------------------------------------------------------
// Helpers

QWidget* PlayerViewController::hostWindow() const {
    // Null before the view is loaded and while the root is its own top-level widget, so callers
    // must check the result.
    if (!rootView_) return nullptr;
    QWidget* window = rootView_->window();
    return window != rootView_ ? window : nullptr;
}

// Runs the work on the main executor if the controller still exists then; without an executor the
// work is dropped.
void PlayerViewController::afterWeakly(double seconds, std::function<void(PlayerViewController&)> work) {
    auto executor = deps_.mainExecutor ? deps_.mainExecutor : platform::mainExecutor();
    if (!executor) return;
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    // Rounded rather than truncated, since 0.3 has no exact binary form: 0.3 s becomes 300000
    // microseconds. A negative delay counts as zero.
    const auto delay = std::chrono::microseconds(std::llround(std::max(0.0, seconds) * 1e6));
    executor->postAfter(delay, [weak, work = std::move(work)] {
        // The lock is held for the whole call, so the controller cannot be destroyed while the
        // work is running.
        if (auto self = weak.lock()) work(*self);
    });
}
