#include "ui/PlayerViewController.hpp"

#include "engine/PlayerEngineReadings.hpp"
#include "player/PlayerEnvironment.hpp"
#include "player/SubtitleFileExtensions.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/RecentPlaysWarmer.hpp"
#include "support/LocalizedText.hpp"
#include "ui/PlayerFilePanels.hpp"
#include "ui/PlayerKeyEventQt.hpp"
#include "ui/PlayerView.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"

#include <QKeyEvent>
#include <QWidget>

#include <cmath>
#include <filesystem>
#include <utility>

namespace {

// Delays of the first appearance's follow-ups.
constexpr double kWelcomeIfIdleDelaySeconds = 0.3;
constexpr double kOpenPanelWarmDelayBusySeconds = 2.0;
constexpr double kOpenPanelWarmDelayIdleSeconds = 0.5;
// How long after playback starts the HDR and XDR chips are refreshed.
constexpr double kHdrRefreshDelaySeconds = 2.0;

std::string standardizedPath(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

std::shared_ptr<PlayerViewController> PlayerViewController::create(bool deferCoreCreation, WindowSize initialContentSize,
                                                                   Dependencies dependencies) {
    std::shared_ptr<PlayerViewController> controller(
        new PlayerViewController(deferCoreCreation, initialContentSize, std::move(dependencies)));
    controller->makeCollaborators();
    return controller;
}

PlayerViewController::PlayerViewController(bool deferCoreCreation, WindowSize initialContentSize,
                                           Dependencies dependencies)
    : deferCoreCreation_(deferCoreCreation),
      initialContentSize_(initialContentSize),
      deps_(std::move(dependencies)),
      resume_(deps_.defaults ? *deps_.defaults : platform::UserDefaults::standard()),
      playerView_(new PlayerView),
      busySlot_(std::make_unique<PlaybackBusySlot>(deps_.gate ? *deps_.gate : PlaybackIOGate::shared())),
      playbackSleep_(std::make_unique<QXPlaybackSleepController>(deps_.sleepOperations)) {}

PlayerViewController::~PlayerViewController() {
    observers_.reset();
    if (platform::log::debugEnabled()) platform::log::writeLine("[UI] PlayerViewController 已释放（窗口已关闭）");
    // The core goes first: it draws into the view's layer until it stops.
    if (core_) {
        core_->setDelegate({});
        core_.reset();
    }
    controlBar_.reset();  // takes the bar out of the view
    if (rootView_) delete rootView_.data();  // takes the player view with it
    if (playerView_) delete playerView_.data();  // never loaded: still ours
}

// ---------------------------------------------------------------------------
// View loading and appearance

QWidget* PlayerViewController::view() {
    if (!rootView_) loadView();
    return rootView_;
}

void PlayerViewController::loadView() {
    if (rootView_) return;
    auto* root = new QWidget;
    root->resize(static_cast<int>(initialContentSize_.width), static_cast<int>(initialContentSize_.height));
    root->setAttribute(Qt::WA_OpaquePaintEvent);
    rootView_ = root;

    // The player view fills the root view and follows its size.
    playerView_->setParent(root);
    playerView_->setGeometry(root->rect());
    observers_->watchRoot(root);

    bindPlayerView();
    playerView_->show();

    if (!deferCoreCreation_) ensureCore();
}

void PlayerViewController::bindPlayerView() {
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    std::weak_ptr<PlayerControlBar> bar = controlBar_;
    PlayerView& view = *playerView_;
    view.onDoubleClick = [weak] {
        if (auto self = weak.lock()) self->handleDoubleClick();
    };
    // A click on the picture toggles the control bar; pointer activity shows it.
    view.onMouseDown = [bar](QMouseEvent* event) {
        if (auto b = bar.lock()) b->mouseDown(*event);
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
    view.onFileDropped = [weak](const platform::Url& url) {
        if (auto self = weak.lock()) self->handleFileDropped(url);
    };
}

void PlayerViewController::layoutViews() {
    frame_->resized();
    playerView_->setGeometry(rootView_->rect());
    controlBar_->layout();
    indicators_->layout();
    if (playbackNotice_ && !playbackNotice_->isHidden()) playbackNotice_->layoutIn(rootView_->rect(), 0);
}

void PlayerViewController::viewDidAppear() {
    if (!rootView_) return;
    playerView_->setFocus(Qt::OtherFocusReason);
    // The pointer is followed over the whole view while the window is shown.
    playerView_->setMouseTracking(true);
    welcome_->appeared();

    if (!fullscreenApplied_ && player_environment::fullscreenRequested() && !frame_->isFullScreen()) {
        fullscreenApplied_ = true;
        frame_->toggleFullScreen();
    }

    afterWeakly(kWelcomeIfIdleDelaySeconds, [](PlayerViewController& self) { self.showWelcomeIfIdle(); });

    const bool busy = core_ && core_->state() != PlayerEngineState::idle;
    afterWeakly(busy ? kOpenPanelWarmDelayBusySeconds : kOpenPanelWarmDelayIdleSeconds, [](PlayerViewController& self) {
        if (self.deps_.warmOpenPanelLane) self.deps_.warmOpenPanelLane(false);
    });

    if (rootView_->window() != rootView_) observers_->install(rootView_->window(), playerView_.data());
    if (!playbackCursor_ && rootView_->window() != rootView_) {
        // Until the control bar shows, the pointer counts it as hidden.
        playbackCursor_ = std::make_unique<QXPlaybackCursorController>(playerView_.data());
        playbackCursor_->setChromeHidden(!controlBar_->isVisible());
        updateCursorHasVideo();
    }
}

void PlayerViewController::windowDidShowAgain() {
    if (!hasMediaSession_ && welcome_->screen()) welcome_->screen()->reloadEntries();
    refreshWelcomeOnReopen();
}

void PlayerViewController::refreshWelcomeOnReopen() {
    if (!hasMediaSession_) clearFailureState();
    welcome_->reopened();
}

// ---------------------------------------------------------------------------
// Engine

void PlayerViewController::ensureCore() {
    if (core_ || !deps_.engineFactory) return;
    const double startedAt = platform::clock::uptimeSeconds();
    core_ = deps_.engineFactory->initWithView(*playerView_);
    if (!core_) return;
    core_->setDelegate(weak_from_this());
    if (observers_->installed()) core_->displayScreenChanged();
    if (platform::log::debugEnabled()) {
        platform::log::debug("[UI] 播放内核已创建 %.1fms", (platform::clock::uptimeSeconds() - startedAt) * 1000.0);
    }
}

void PlayerViewController::playerCoreDidChangeState(PlayerEngine& core, PlayerEngineState state) {
    if (platform::log::debugEnabled()) platform::log::debug("[UI] 引擎状态 %d", static_cast<int>(state));
    controlBar_->flushInstall();
    if (state != PlayerEngineState::opening) indicators_->setHint(false);

    // A window holds one busy slot while its engine opens or plays.
    busySlot_->noteEngineState(static_cast<int>(state));
    // The display stays awake only while video plays: pause, end, failure and
    // an audio-only file let it sleep.
    playbackSleep_->setActive(hasMediaSession_ && state == PlayerEngineState::playing && !core.audioOnlySession());

    // A speed-up ends when playback stops under it (a held Space outlives a pause).
    const bool turboCharging = keyboard_->turbo().phase == QXTurboGesture::Phase::charging;
    const bool turboActive = keyboard_->turbo().phase == QXTurboGesture::Phase::active;
    if ((turboCharging && state != PlayerEngineState::playing && state != PlayerEngineState::paused) ||
        (turboActive && state != PlayerEngineState::playing)) {
        const std::string reason = "state=" + std::to_string(static_cast<int>(state));
        keyboard_->endTurboGesture(reason.c_str());
    }

    const bool failed = state == PlayerEngineState::failed;
    if (state == PlayerEngineState::ended && hasMediaSession_) resume_.noteEnded(core);
    if (state == PlayerEngineState::playing || state == PlayerEngineState::paused) subtitles_->sessionReady();
    if (failed) {
        resetForSessionBoundary();
        playlist_->end(false);
        hasMediaSession_ = false;
        openMediaPath_.reset();
        resume_.disarmReplayReset();
        resetSessionFiles(false);
        core.setFrameInterpolationMode(0);
    }

    updateCursorHasVideo();
    if (state == PlayerEngineState::playing || state == PlayerEngineState::paused ||
        state == PlayerEngineState::ended) {
        playlist_->admitPendingScan();
    }

    // Recents: once per open, at the first playing state.
    if (state == PlayerEngineState::playing) {
        everStartedPlayback_ = true;
        resume_.notePlaying(core);
    }

    // Welcome: a window left without a session shows it (not while it goes away).
    if ((state == PlayerEngineState::idle || failed) && !hasMediaSession_ && !windowDestructionPending_ &&
        !closingWindowInProgress_) {
        showWelcome();
        if (failed) failures_->showPendingEmptyState();
    }

    // Presentation.
    if (failed) {
        applyPresentation(presentation_event::TerminalFailure{presentationSnapshot()});
    } else {
        applyPresentation(presentation_event::StateChanged{
            presentationLifecycleForState(hasMediaSession_, static_cast<int>(state)), presentationSnapshot()});
    }

    if (state == PlayerEngineState::playing) {
        const PlayerVideoInfo info = core.videoInfo();
        if (info.width >= 1 && info.height >= 1) frame_->fitToVideo(info.width, info.height);
        // The dynamic-range facts settle once the first pictures are out.
        afterWeakly(kHdrRefreshDelaySeconds, [](PlayerViewController& self) { self.refreshHDRAfterStart(); });
    }
}

void PlayerViewController::refreshHDRAfterStart() {
    if (!core_ || core_->state() != PlayerEngineState::playing) return;
    applyPresentation(presentation_event::HdrChanged{core_->hdrDescription(), core_->hdrDetailDescription()});
    refreshXdrPresentation();
}

bool PlayerViewController::resetForSessionBoundary() {
    // A new session starts without notices, key repeat, seek burst or gesture.
    if (playbackNotice_) playbackNotice_->clearAll();
    failures_->resetSkipNotices();
    const bool wasPlaying = keyboard_->cancelRepeatForSessionBoundary();
    controlBar_->cancelInteractions();
    keyboard_->endGesturesForSessionBoundary();
    return wasPlaying;
}

void PlayerViewController::resetSessionFiles(bool forgetChoice) {
    subtitles_->reset(forgetChoice);
    if (captionsControllerStorage_) captionsControllerStorage_->resetForMediaChange();
}

// ---------------------------------------------------------------------------
// Presentation

void PlayerViewController::applyPresentation(const PlayerPresentationEvent& event) {
    applyPresentationEvent(chromePresentation_, event, controlBar_->presenter());
}

PlayerWindowPresentationFacts PlayerViewController::presentationFacts() const {
    PlayerWindowPresentationFacts facts;
    facts.hasMediaSession = hasMediaSession_;
    facts.volumeBoostPrompted = volume_->prompted();
    facts.volumeBoostUnlocked = volume_->unlocked();
    return facts;
}

PlayerCoreReadings PlayerViewController::readings() const {
    return core_ ? readingsOf(*core_, *core_, *core_) : PlayerCoreReadings{};
}

PlayerPresentationSnapshot PlayerViewController::presentationSnapshot() const {
    return makePresentationSnapshot(presentationFacts(), readings());
}

void PlayerViewController::refreshPresentationFromCore() {
    if (!core_) return;
    const auto lifecycle = refreshLifecycleForState(hasMediaSession_, static_cast<int>(core_->state()));
    applyPresentation(presentation_event::StateChanged{lifecycle, presentationSnapshot()});
}

void PlayerViewController::refreshVolumePresentation() {
    const PlayerPresentationSnapshot snapshot = presentationSnapshot();
    applyPresentation(presentation_event::VolumeChanged{snapshot.volumePercent, snapshot.isMuted, snapshot.volumeBoost});
}

void PlayerViewController::refreshMotionPresentation() {
    if (!core_) return;
    const PlayerCoreReadings now = readings();
    applyPresentation(presentation_event::MotionChanged{makeMotionPresentation(presentationFacts(), &now)});
}

void PlayerViewController::refreshXdrPresentation() {
    if (!core_) return;
    const PlayerCoreReadings now = readings();
    applyPresentation(presentation_event::XdrChanged{makeXDRPresentation(presentationFacts(), &now)});
}

void PlayerViewController::updateCursorHasVideo() {
    if (playbackCursor_) playbackCursor_->setHasVideo(hasMediaSession_ && !(core_ && core_->audioOnlySession()));
}

// ---------------------------------------------------------------------------
// Open and close

void PlayerViewController::open(const platform::Url& url) {
    const double startedAt = platform::clock::uptimeSeconds();
    clearFailureState();
    lastOpenRequestURL_ = url;
    const long token = static_cast<long>(recentOpener_->token());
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

void PlayerViewController::clearFailureState() {
    if (core_) core_->cancelIndexWait();
    failures_->clear();
}

void PlayerViewController::performOpen(const platform::Url& url) {
    if (deps_.gate) deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    recentOpener_->supersede();
    ensureCore();
    if (!core_) return;

    if (isSubtitleFileURL(url)) {
        if (!hasMediaSession_) showTransientNotice(localizedText("subtitle.load.noVideo"));
        else if (core_->state() == PlayerEngineState::opening) subtitles_->loadWhenReady(url);
        else subtitles_->load(url);
        return;
    }

    const std::string standardized = standardizedPath(url.path());
    if (deps_.windowWithSession) {
        auto other = deps_.windowWithSession(standardized);
        if (other && other.get() != this && other->bringExistingSessionForward(url)) return;
    }
    if (bringExistingSessionForward(url)) return;

    if (deps_.gate) deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    const bool burstPaused = resetForSessionBoundary();
    checkpointSession(false);

    // Kept to undo a refused open.
    const bool hadSession = hasMediaSession_;
    const std::string savedTitle = frame_->title();
    const int savedInterpolation = core_->frameInterpolationMode();
    const std::optional<std::string> savedPath = openMediaPath_;
    const PlayerResumePositions::OpenMarks savedMarks = resume_.marks();

    hasMediaSession_ = true;
    openMediaPath_ = standardized;
    resume_.beginOpen();
    hideWelcome();
    menus_->resetPictureChoices();
    frame_->setTitle(url.lastPathComponent());
    applyPresentation(presentation_event::StateChanged{PlayerPresentationLifecycle::opening, presentationSnapshot()});

    platform::Error error;
    if (openInCore(resume_.resumeStartPosition(url.path()), url, &error)) {
        controlBar_->scheduleInstall();
        indicators_->setHint(true, fillTextFormat(localizedText("hint.openingFmt"), {url.lastPathComponent()}));
        // Every file starts at most at 100 %.
        volume_->lock();
        resetSessionFiles(true);
        playlist_->begin(url);
        return;
    }

    // Refused: the engine has not touched the previous session.
    indicators_->setHint(false);
    hasMediaSession_ = hadSession;
    const int interpolationToRestore = hadSession ? savedInterpolation : 0;
    openMediaPath_ = savedPath;
    resume_.restoreMarks(savedMarks);
    if (core_->frameInterpolationMode() != interpolationToRestore) core_->setFrameInterpolationMode(interpolationToRestore);
    if (burstPaused) core_->play();
    frame_->setTitle(savedTitle);
    if (!hadSession) {
        applyPresentation(presentation_event::SessionClosed{});
        showWelcome();
    } else {
        // The presentation follows the session that plays on.
        applyPresentation(presentation_event::StateChanged{
            refreshLifecycleForState(true, static_cast<int>(core_->state())), presentationSnapshot()});
    }

    // A URL error, or any refusal while a session plays on, is an alert; a
    // window without a session shows the reason in its empty state instead.
    failures_->openRefused(error, hadSession);
}

bool PlayerViewController::openInCore(std::optional<double> start, const platform::Url& url, platform::Error* error) {
    if (start && *start > RecentPlays::kMinimumResumeSeconds) return core_->openMediaAtURL(url, *start, error);
    return core_->openMediaAtURL(url, error);
}

bool PlayerViewController::bringExistingSessionForward(const platform::Url& url) {
    if (!openMediaPath_ || *openMediaPath_ != standardizedPath(url.path())) return false;
    if (!hasMediaSession_ || !core_) return false;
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
    if (QWidget* window = hostWindow()) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    if (deps_.activateApplication) deps_.activateApplication();
    return true;
}

void PlayerViewController::checkpointSession(bool synchronous) { resume_.checkpoint(core_.get(), synchronous); }

void PlayerViewController::clearAllHistory() {
    resume_.clearAll();
    if (!hasMediaSession_) clearFailureState();
    if (welcome_->screen()) welcome_->screen()->reloadEntries();
    if (platform::log::debugEnabled()) platform::log::debug("[UI] 已清除全部历史");
}

void PlayerViewController::openRecent(const std::string& path) {
    // The file being opened keeps its warm-up going while playback starts.
    if (deps_.recentWarmer) deps_.recentWarmer->setRecentOpenTargetPath(path);
    recentOpener_->openRecent(path);
}

void PlayerViewController::showTransientNotice(const std::string& text) {
    if (welcome_->shown()) {
        welcome_->screen()->showNotice(text);
        return;
    }
    ensurePlaybackNoticeView().showTransient(text);
    if (deps_.showPlaybackNotice) deps_.showPlaybackNotice(text);
}

QXPlaybackNoticeView& PlayerViewController::ensurePlaybackNoticeView() {
    if (playbackNotice_) return *playbackNotice_;
    QWidget* root = view();
    auto* notice = new QXPlaybackNoticeView(root);  // above the views added before it
    playbackNotice_ = notice;
    // The window frame of this platform lies outside the content: nothing of
    // the view is under a title bar.
    notice->layoutIn(root->rect(), 0);
    return *notice;
}

void PlayerViewController::closeSession(bool destroying) {
    if (destroying) windowDestructionPending_ = true;
    if (filePanels_) filePanels_->endOpenPanelPresentation();
    openMediaPath_.reset();
    resume_.disarmReplayReset();
    recentOpener_->supersede();
    if (!core_) {
        playlist_->end(false);
        hasMediaSession_ = false;
        if (!destroying) showWelcome();
        return;
    }
    resetForSessionBoundary();
    playlist_->end(true);
    resetSessionFiles(true);
    checkpointSession(!destroying);
    hasMediaSession_ = false;
    playbackSleep_->setActive(false);
    updateCursorHasVideo();
    volume_->lock();

    closingWindowInProgress_ = true;
    core_->closeMediaSession();  // the engine stops the session before returning
    if (!destroying) {
        core_->setFrameInterpolationMode(0);
        core_->clearVideoSurface();
        frame_->setTitle(localizedText("app.displayName"));
        applyPresentation(presentation_event::SessionClosed{});
        clearFailureState();
        showWelcome();
    }
    closingWindowInProgress_ = false;
}

// ---------------------------------------------------------------------------
// Welcome screen

void PlayerViewController::showWelcome() {
    frame_->fixForWelcome(everStartedPlayback_);
    indicators_->setHint(false);
    welcome_->show(view());
    frame_->setTitleHidden(true);
}

void PlayerViewController::hideWelcome() {
    welcome_->hide();
    frame_->setTitleHidden(false);
    frame_->makeResizable();
}

void PlayerViewController::showWelcomeIfIdle() {
    if (!core_ || core_->state() != PlayerEngineState::idle || hasMediaSession_ || welcome_->shown()) return;
    showWelcome();
}

// ---------------------------------------------------------------------------
// Input

void PlayerViewController::handleKeyDown(const QKeyEvent& event) {
    const PlayerKeyEvent key = playerKeyEventFrom(event);
    if (onKeyInput) onKeyInput(key, true);
    handleKeyDown(key);
}

void PlayerViewController::handleKeyUp(const QKeyEvent& event) {
    const PlayerKeyEvent key = playerKeyEventFrom(event);
    if (onKeyInput) onKeyInput(key, false);
    handleKeyUp(key);
}

// ---------------------------------------------------------------------------
// Helpers

platform::UserDefaults& PlayerViewController::defaults() const {
    return deps_.defaults ? *deps_.defaults : platform::UserDefaults::standard();
}

QWidget* PlayerViewController::hostWindow() const {
    if (!rootView_) return nullptr;
    QWidget* window = rootView_->window();
    return window != rootView_ ? window : nullptr;
}

std::shared_ptr<platform::MainExecutor> PlayerViewController::mainExecutor() const {
    return deps_.mainExecutor ? deps_.mainExecutor : platform::mainExecutor();
}

void PlayerViewController::afterWeakly(double seconds, std::function<void(PlayerViewController&)> work) {
    auto executor = mainExecutor();
    if (!executor) return;
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    const auto delay = std::chrono::microseconds(std::llround(std::max(0.0, seconds) * 1e6));
    executor->postAfter(delay, [weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}
