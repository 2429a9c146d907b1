#include "ui/PlayerViewController.hpp"

#include "controls/QXChromeView.hpp"
#include "folders/QXDirectoryMediaIndex.hpp"
#include "folders/SiblingSubtitleRanking.hpp"
#include "player/QXTrailingPreviewRequest.hpp"

#include "engine/PlayerEngineReadings.hpp"
#include "player/PlayerEnvironment.hpp"
#include "player/PresentationFromCore.hpp"
#include "player/WindowVideoFit.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "player/SubtitleFileExtensions.hpp"
#include "support/AppNotificationNames.hpp"
#include "support/LocalizedText.hpp"
#include "ui/WindowMenuBar.hpp"
#include "ui/PlayerFailurePresenter.hpp"
#include "ui/PlayerFilePanels.hpp"
#include "ui/PlayerKeyEventQt.hpp"
#include "ui/PlayerView.hpp"
#include "ui/QXPlaybackNoticeView.hpp"

#include "platform/Clock.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/ui/Controls.hpp"
#include "controls/QXOpeningGlimmerView.hpp"
#include "shell/OpenPanelWarmer.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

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
// A window manager that never answers a full-screen request ends its transition here.
constexpr double kFullscreenTransitionFallbackSeconds = 1.0;

std::string standardizedPath(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

std::shared_ptr<PlayerViewController> PlayerViewController::create(bool deferCoreCreation, WindowSize initialContentSize,
                                                                   Dependencies dependencies) {
    std::shared_ptr<PlayerViewController> controller(
        new PlayerViewController(deferCoreCreation, initialContentSize, std::move(dependencies)));
    controller->failures_ = PlayerFailurePresenter::create(controller->failurePresenterEnvironment());
    controller->keyboard_ = PlayerKeyboard::create(controller->keyboardEnvironment());
    controller->menus_ = PlayerMenus::create(controller->menusEnvironment());
    controller->recentOpener_ = PlayerRecentOpener::create(controller->recentOpenerEnvironment());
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
    for (auto& token : observerTokens_) QObject::disconnect(token);
    observerTokens_.clear();
    recentPlaysObserver_.reset();
    if (observedWindow_) observedWindow_->removeEventFilter(this);
    if (platform::log::debugEnabled()) platform::log::writeLine("[UI] PlayerViewController 已释放（窗口已关闭）");
    // The core goes first: it draws into the view's layer until it stops.
    if (core_) {
        core_->setDelegate({});
        core_.reset();
    }
    if (chrome_) {
        chrome_->removeFromSuperview();
        chromePresenter_ = nullptr;
        chrome_.reset();
    }
    if (rootView_) {
        rootView_->removeEventFilter(this);
        delete rootView_.data();  // takes the player view with it
    }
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
    root->installEventFilter(this);

    bindPlayerView();
    playerView_->show();

    if (!deferCoreCreation_) ensureCore();
}

void PlayerViewController::bindPlayerView() {
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    PlayerView& view = *playerView_;
    view.onDoubleClick = [weak] {
        if (auto self = weak.lock()) self->handleDoubleClick();
    };
    // A click on the picture toggles the control bar.
    view.onMouseDown = [weak](QMouseEvent* event) {
        if (auto self = weak.lock()) self->handleMouseDown(*event);
    };
    view.onMouseUp = [weak](QMouseEvent* event) {
        if (auto self = weak.lock()) self->handleMouseUp(*event);
    };
    view.onPointerLeft = [weak] {
        if (auto self = weak.lock()) self->handlePointerLeft();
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
    // Pointer activity over the window shows the control bar.
    view.onPointerMoved = [weak] {
        if (auto self = weak.lock()) self->showControls();
    };
}

bool PlayerViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == rootView_ && event->type() == QEvent::Resize) {
        endFullscreenTransition();
        playerView_->setGeometry(rootView_->rect());
        layoutChrome();
        if (idleHint_ && !idleHint_->isHidden()) centerIdleHint();
        layoutOpeningGlimmer();
        if (playbackNotice_ && !playbackNotice_->isHidden()) playbackNotice_->layoutIn(rootView_->rect(), titleBarInset());
    } else if (watched == observedWindow_) {
        switch (event->type()) {
        case QEvent::WindowActivate: windowDidBecomeKey(); break;
        case QEvent::WindowDeactivate: windowDidResignKey(); break;
        case QEvent::WindowStateChange: {
            auto* change = static_cast<QWindowStateChangeEvent*>(event);
            const bool wasMinimized = change->oldState() & Qt::WindowMinimized;
            if (wasMinimized && !(observedWindow_->windowState() & Qt::WindowMinimized)) {
                if (core_) core_->setWindowVisibleForRendering(true);
                admitPendingDirectoryScan();
            }
            break;
        }
        default: break;
        }
    } else if (observedWindow_ && watched == observedWindow_->windowHandle() && event->type() == QEvent::Expose) {
        // Exposure is this platform's occlusion state.
        const bool visible = observedWindow_->windowHandle()->isExposed();
        if (core_) core_->setWindowVisibleForRendering(visible);
        if (visible) admitPendingDirectoryScan();
    }
    return QObject::eventFilter(watched, event);
}

void PlayerViewController::viewDidAppear() {
    if (!rootView_) return;
    playerView_->setFocus(Qt::OtherFocusReason);
    // The pointer is followed over the whole view while the window is shown.
    playerView_->setMouseTracking(true);

    if (welcomeReloadPending_ && welcome_ && !welcome_->isHidden()) {
        welcomeReloadPending_ = false;
        welcome_->reloadEntries();
    }

    if (!fullscreenApplied_ && player_environment::fullscreenRequested() && !windowIsFullScreen()) {
        fullscreenApplied_ = true;
        toggleFullScreen();
    }

    afterWeakly(kWelcomeIfIdleDelaySeconds, [](PlayerViewController& self) { self.showWelcomeIfIdle(); });

    const bool busy = core_ && core_->state() != PlayerEngineState::idle;
    afterWeakly(busy ? kOpenPanelWarmDelayBusySeconds : kOpenPanelWarmDelayIdleSeconds, [](PlayerViewController& self) {
        if (self.deps_.warmOpenPanelLane) self.deps_.warmOpenPanelLane(false);
    });

    if (!screenObserverInstalled_ && rootView_->window() != rootView_) {
        screenObserverInstalled_ = true;
        installWindowObservers();
    }
    if (!playbackCursor_ && rootView_->window() != rootView_) {
        // Until the control bar shows, the pointer counts it as hidden.
        playbackCursor_ = std::make_unique<QXPlaybackCursorController>(playerView_.data());
        playbackCursor_->setChromeHidden(!isControlBarVisible_);
        updateCursorHasVideo();
    }
}

void PlayerViewController::installWindowObservers() {
    QWidget* window = rootView_->window();
    observedWindow_ = window;
    window->installEventFilter(this);
    window->winId();  // the native window exists from here on
    if (QWindow* handle = window->windowHandle()) handle->installEventFilter(this);

    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    auto weakly = [weak](void (PlayerViewController::*method)()) {
        return [weak, method] {
            if (auto self = weak.lock()) ((*self).*method)();
        };
    };
    // Activation, state and exposure arrive through the event filter; screens by signal.
    observerTokens_.push_back(QObject::connect(playerView_.data(), &PlayerView::windowScreenChanged, this,
                                               weakly(&PlayerViewController::displayScreenChanged)));
    auto* app = qGuiApp;
    observerTokens_.push_back(QObject::connect(app, &QGuiApplication::screenAdded, this,
                                               weakly(&PlayerViewController::displayScreenChanged)));
    observerTokens_.push_back(QObject::connect(app, &QGuiApplication::screenRemoved, this,
                                               weakly(&PlayerViewController::displayScreenChanged)));
    observerTokens_.push_back(QObject::connect(app, &QGuiApplication::primaryScreenChanged, this,
                                               weakly(&PlayerViewController::displayScreenChanged)));
    recentPlaysObserver_ = platform::NotificationCenter::defaultCenter().observe(
        kRecentPlaysChangedNotification, nullptr, platform::mainQueue(),
        [call = weakly(&PlayerViewController::recentPlaysChanged)](const platform::Notification&) { call(); });
    displayScreenChanged();
}

void PlayerViewController::displayScreenChanged() {
    if (core_) core_->displayScreenChanged();
}

void PlayerViewController::updateTimelinePreviewSuspension() {
    if (!core_ || !observedWindow_) return;
    QWidget* active = QApplication::activeWindow();
    core_->setTimelinePreviewSuspended(active != nullptr && active != observedWindow_);
}

void PlayerViewController::windowDidBecomeKey() {
    postWeakly([](PlayerViewController& self) { self.updateTimelinePreviewSuspension(); });
    if (core_) core_->setWindowVisibleForRendering(true);
    admitPendingDirectoryScan();
}

void PlayerViewController::windowDidResignKey() {
    // A key released in another window never reaches this one.
    keyboard_->focusLost();
    postWeakly([](PlayerViewController& self) { self.updateTimelinePreviewSuspension(); });
}

void PlayerViewController::recentPlaysChanged() {
    if (!welcome_ || welcome_->isHidden()) return;
    if (observedWindow_ && observedWindow_->isVisible()) welcome_->reloadEntries();
    else welcomeReloadPending_ = true;
}

void PlayerViewController::windowDidShowAgain() {
    if (!hasMediaSession_ && welcome_) welcome_->reloadEntries();
    refreshWelcomeOnReopen();
}

// ---------------------------------------------------------------------------
// Engine

void PlayerViewController::ensureCore() {
    if (core_ || !deps_.engineFactory) return;
    const double startedAt = platform::clock::uptimeSeconds();
    core_ = deps_.engineFactory->initWithView(*playerView_);
    if (!core_) return;
    core_->setDelegate(weak_from_this());
    if (screenObserverInstalled_) core_->displayScreenChanged();
    if (platform::log::debugEnabled()) {
        platform::log::debug("[UI] 播放内核已创建 %.1fms", (platform::clock::uptimeSeconds() - startedAt) * 1000.0);
    }
}

void PlayerViewController::playerCoreDidChangeState(PlayerEngine& core, PlayerEngineState state) {
    handleStateChange(core, state);
}

void PlayerViewController::playerCoreDidFailWithError(PlayerEngine&, const platform::Error& error) {
    failures_->engineFailed(error);
}

// ---------------------------------------------------------------------------
// Engine state handling

void PlayerViewController::handleStateChange(PlayerEngine& core, PlayerEngineState state) {
    if (platform::log::debugEnabled()) platform::log::debug("[UI] 引擎状态 %d", static_cast<int>(state));
    flushChromeInstall();
    if (state != PlayerEngineState::opening) setIdleHint(false);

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

    bool failed = false;
    switch (state) {
    case PlayerEngineState::opening: break;
    case PlayerEngineState::ended:
        if (hasMediaSession_) resume_.noteEnded(core);
        break;
    case PlayerEngineState::playing:
    case PlayerEngineState::paused:
        if (pendingExternalSubtitleURL_) {
            const platform::Url url = *pendingExternalSubtitleURL_;
            pendingExternalSubtitleURL_.reset();
            loadExternalSubtitle(url);
        }
        attemptSubtitleAutoload();
        break;
    case PlayerEngineState::failed:
        failed = true;
        resetForSessionBoundary();
        cancelDirectoryWork();
        hasMediaSession_ = false;
        playlistScanGeneration_ += 1;
        openMediaPath_.reset();
        resume_.disarmReplayReset();
        externalSubtitleCandidates_.clear();
        directoryAutoSubtitleCandidates_.clear();
        activeExternalSubtitleURL_.reset();
        pendingSubtitleAutoload_ = false;
        pendingExternalSubtitleURL_.reset();
        if (captionsControllerStorage_) captionsControllerStorage_->resetForMediaChange();
        core.setFrameInterpolationMode(0);
        break;
    case PlayerEngineState::idle: break;
    }

    updateCursorHasVideo();
    if (state == PlayerEngineState::playing || state == PlayerEngineState::paused ||
        state == PlayerEngineState::ended) {
        admitPendingDirectoryScan();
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
        if (info.width >= 1 && info.height >= 1) fitWindowToVideo(info.width, info.height);
        // The dynamic-range facts settle once the first pictures are out.
        afterWeakly(kHdrRefreshDelaySeconds, [](PlayerViewController& self) { self.refreshHDRAfterStart(); });
    }
}

void PlayerViewController::refreshHDRAfterStart() {
    if (!core_ || core_->state() != PlayerEngineState::playing) return;
    applyPresentation(presentation_event::HdrChanged{core_->hdrDescription(), core_->hdrDetailDescription()});
    const PlayerCoreReadings readings = readingsOf(*core_);
    applyPresentation(presentation_event::XdrChanged{makeXDRPresentation(presentationFacts(), &readings)});
}

bool PlayerViewController::resetForSessionBoundary() {
    // A new session starts without notices, key repeat, seek burst or gesture.
    if (playbackNotice_) playbackNotice_->clearAll();
    failures_->resetSkipNotices();
    const bool wasPlaying = keyboard_->cancelRepeatForSessionBoundary();
    if (chromePresenter_) chromePresenter_->cancelInteractions();
    keyboard_->endGesturesForSessionBoundary();
    isScrubbing_ = false;
    return wasPlaying;
}

void PlayerViewController::fitWindowToVideo(double videoWidth, double videoHeight) {
    QWidget* window = hostWindow();
    if (!window || window->isFullScreen()) return;
    // The fit is of the content below the window's menu bar: the bar counts
    // as a strip taken off the top of the window and of the screen.
    const int menuBar = windowMenuBarHeight(window);
    const QRect frameQ = window->frameGeometry();
    const WindowRect frame{double(frameQ.x()), double(frameQ.y() + menuBar), double(frameQ.width()),
                           double(frameQ.height() - menuBar)};
    const WindowSize content{double(window->width()), double(window->height() - menuBar)};
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    WindowRect visible;
    if (screen) {
        const QRect v = screen->availableGeometry();
        visible = {double(v.x()), double(v.y() + menuBar), double(v.width()), double(v.height() - menuBar)};
    }
    const bool firstFit = windowAwaitingFirstMediaFit_;
    windowAwaitingFirstMediaFit_ = false;
    const auto fit = ::fitWindowToVideo(frame, content, firstFit, screen ? &visible : nullptr, videoWidth, videoHeight);
    if (!fit) return;
    if (platform::log::debugEnabled()) {
        platform::log::debug("[UI] 窗口贴合视频比例 %.0fx%.0f → %.0fx%.0f", content.width, content.height,
                             fit->content.width, fit->content.height);
    }
    window->resize(static_cast<int>(fit->content.width), static_cast<int>(fit->content.height) + menuBar);
    window->move(static_cast<int>(fit->frame.x), static_cast<int>(fit->frame.y) - menuBar);
}

void PlayerViewController::applyPresentation(const PlayerPresentationEvent& event) {
    applyPresentationEvent(chromePresentation_, event, chromePresenter_);
}

PlayerWindowPresentationFacts PlayerViewController::presentationFacts() const {
    PlayerWindowPresentationFacts facts;
    facts.hasMediaSession = hasMediaSession_;
    facts.volumeBoostPrompted = volumeBoostPrompted_;
    facts.volumeBoostUnlocked = volumeBoostUnlocked_;
    return facts;
}

PlayerPresentationSnapshot PlayerViewController::presentationSnapshot() const {
    if (!core_) return makePresentationSnapshot(presentationFacts(), PlayerCoreReadings{});
    return makePresentationSnapshot(presentationFacts(), readingsOf(*core_));
}

void PlayerViewController::refreshVolumePresentation() {
    const PlayerPresentationSnapshot snapshot = presentationSnapshot();
    applyPresentation(presentation_event::VolumeChanged{snapshot.volumePercent, snapshot.isMuted, snapshot.volumeBoost});
}


// ---------------------------------------------------------------------------
// Open and close

void PlayerViewController::handleFileDropped(const platform::Url& url) { open(url); }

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
        else if (core_->state() == PlayerEngineState::opening) pendingExternalSubtitleURL_ = url;
        else loadExternalSubtitle(url);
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
    const std::string savedTitle = windowTitle();
    const int savedInterpolation = core_->frameInterpolationMode();
    const std::optional<std::string> savedPath = openMediaPath_;
    const PlayerResumePositions::OpenMarks savedMarks = resume_.marks();

    hasMediaSession_ = true;
    openMediaPath_ = standardized;
    resume_.beginOpen();
    hideWelcome();
    menus_->resetPictureChoices();
    setWindowTitle(url.lastPathComponent());
    applyPresentation(presentation_event::StateChanged{PlayerPresentationLifecycle::opening, presentationSnapshot()});

    platform::Error error;
    if (openInCore(resume_.resumeStartPosition(url.path()), url, &error)) {
        scheduleChromeInstall();
        setIdleHint(true, fillTextFormat(localizedText("hint.openingFmt"), {url.lastPathComponent()}));
        // Every file starts at most at 100 %.
        volumeBoostUnlocked_ = false;
        cancelVolumeBoostPrompt();
        if (core_->volume() > 1.0f) core_->setVolume(1.0f);
        refreshVolumePresentation();
        playlistScanGeneration_ += 1;
        mediaList_ = {url};
        currentMediaIndex_ = 0;
        externalSubtitleCandidates_.clear();
        directoryAutoSubtitleCandidates_.clear();
        activeExternalSubtitleURL_.reset();
        pendingSubtitleAutoload_ = false;
        pendingExternalSubtitleURL_.reset();
        userTouchedSubtitleSelection_ = false;
        if (captionsControllerStorage_) captionsControllerStorage_->resetForMediaChange();
        prepareDirectoryScan(url);
        return;
    }

    // Refused: the engine has not touched the previous session.
    setIdleHint(false);
    hasMediaSession_ = hadSession;
    const int interpolationToRestore = hadSession ? savedInterpolation : 0;
    openMediaPath_ = savedPath;
    resume_.restoreMarks(savedMarks);
    if (core_->frameInterpolationMode() != interpolationToRestore) core_->setFrameInterpolationMode(interpolationToRestore);
    if (burstPaused) core_->play();
    setWindowTitle(savedTitle);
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
    if (welcome_) welcome_->reloadEntries();
    if (platform::log::debugEnabled()) platform::log::debug("[UI] 已清除全部历史");
}

void PlayerViewController::showTransientNotice(const std::string& text) {
    if (welcome_ && !welcome_->isHidden()) {
        welcome_->showNotice(text);
        return;
    }
    ensurePlaybackNoticeView().showTransient(text);
    if (deps_.showPlaybackNotice) deps_.showPlaybackNotice(text);
}

void PlayerViewController::closeSession(bool destroying) {
    if (destroying) windowDestructionPending_ = true;
    if (filePanels_) filePanels_->endOpenPanelPresentation();
    openMediaPath_.reset();
    resume_.disarmReplayReset();
    recentOpener_->supersede();
    playlistScanGeneration_ += 1;
    if (!core_) {
        hasMediaSession_ = false;
        if (!destroying) showWelcome();
        return;
    }
    resetForSessionBoundary();
    cancelDirectoryWork();
    mediaList_.clear();
    currentMediaIndex_ = -1;
    externalSubtitleCandidates_.clear();
    directoryAutoSubtitleCandidates_.clear();
    activeExternalSubtitleURL_.reset();
    pendingSubtitleAutoload_ = false;
    pendingExternalSubtitleURL_.reset();
    userTouchedSubtitleSelection_ = false;
    if (captionsControllerStorage_) captionsControllerStorage_->resetForMediaChange();
    checkpointSession(!destroying);
    hasMediaSession_ = false;
    playbackSleep_->setActive(false);
    updateCursorHasVideo();
    volumeBoostUnlocked_ = false;
    cancelVolumeBoostPrompt();
    if (core_->volume() > 1.0f) core_->setVolume(1.0f);
    refreshVolumePresentation();

    closingWindowInProgress_ = true;
    core_->closeMediaSession();  // the engine stops the session before returning
    if (!destroying) {
        core_->setFrameInterpolationMode(0);
        core_->clearVideoSurface();
        setWindowTitle(localizedText("app.displayName"));
        applyPresentation(presentation_event::SessionClosed{});
        clearFailureState();
        showWelcome();
    }
    closingWindowInProgress_ = false;
}

void PlayerViewController::showWelcome() {
    if (QWidget* window = hostWindow(); window && !window->isFullScreen()) {
        // The welcome screen has one size and is not resizable.
        const int menuBar = windowMenuBarHeight(window);
        const WindowSize current{double(window->width()), double(window->height() - menuBar)};
        if (contentSizeNeedsChange(current, kSmallContentSize)) {
            window->setMinimumSize(0, 0);
            window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
            window->resize(static_cast<int>(kSmallContentSize.width),
                           static_cast<int>(kSmallContentSize.height) + menuBar);
            if (!window->isVisible() || !everStartedPlayback_) {
                if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
                    QRect frame = window->frameGeometry();
                    frame.moveCenter(screen->availableGeometry().center());
                    window->move(frame.topLeft());
                }
            }
        }
        // Fixed at the content size below the menu bar, as the resize above.
        window->setFixedSize(static_cast<int>(kSmallContentSize.width),
                             static_cast<int>(kSmallContentSize.height) + windowMenuBarHeight(window));
        windowAwaitingFirstMediaFit_ = true;
    }
    setIdleHint(false);
    if (!welcome_ && deps_.makeWelcome) {
        welcome_ = deps_.makeWelcome(view());
        bindWelcomeActions();
    }
    if (welcome_) {
        welcome_->reloadEntries();
        welcome_->setHidden(false);
        scheduleDefaultPlayerOfferCheck();
        scheduleWelcomeRecentWarm(false);
    }
    setWindowTitleHidden(true);
}

void PlayerViewController::hideWelcome() {
    if (welcome_) welcome_->setHidden(true);
    setWindowTitleHidden(false);
    if (QWidget* window = hostWindow()) {
        // Resizable again.
        window->setMinimumSize(static_cast<int>(kMinimumContentSize.width), static_cast<int>(kMinimumContentSize.height));
        window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
}

void PlayerViewController::showWelcomeIfIdle() {
    if (!core_ || core_->state() != PlayerEngineState::idle || hasMediaSession_) return;
    if (welcome_ && !welcome_->isHidden()) return;
    showWelcome();
}

// ---------------------------------------------------------------------------
// Input

void PlayerViewController::handleDoubleClick() { toggleFullScreen(); }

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

bool PlayerViewController::windowIsFullScreen() const {
    return rootView_ && rootView_->window()->isFullScreen();
}

void PlayerViewController::toggleFullScreen() {
    if (!rootView_) return;
    QWidget* window = rootView_->window();
    if (window == rootView_) return;  // not in a window yet
    // The window manager answers with the new size; a window that keeps its
    // size (or a manager that never answers) ends the transition after a second.
    fullscreenTransition_ = true;
    const std::uint64_t seq = ++fullscreenTransitionSeq_;
    if (playbackCursor_) playbackCursor_->setTransitioningFullscreen(true);
    afterWeakly(kFullscreenTransitionFallbackSeconds, [seq](PlayerViewController& self) {
        if (seq == self.fullscreenTransitionSeq_) self.endFullscreenTransition();
    });
    if (window->isFullScreen()) window->showNormal();
    else window->showFullScreen();
}

void PlayerViewController::endFullscreenTransition() {
    if (!fullscreenTransition_) return;
    fullscreenTransition_ = false;
    if (playbackCursor_) playbackCursor_->setTransitioningFullscreen(false);
}

// ---------------------------------------------------------------------------
// Lazy members and helpers

CaptionsController& PlayerViewController::captionsController() {
    if (!captionsControllerStorage_) {
        captionsControllerStorage_ =
            deps_.makeCaptionsController ? deps_.makeCaptionsController() : std::make_unique<CaptionsController>();
        std::weak_ptr<PlayerViewController> weak = weak_from_this();
        captionsControllerStorage_->onDisplayAttached = [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->activeExternalSubtitleURL_.reset();
            self->userTouchedSubtitleSelection_ = true;
        };
        captionsControllerStorage_->onDisplaySelection = [weak] {
            auto self = weak.lock();
            if (self && self->core_) self->core_->cancelPendingSubtitleLoad();
        };
    }
    return *captionsControllerStorage_;
}

void PlayerViewController::setWindowTitle(const std::string& title) {
    if (hiddenWindowTitle_) {
        hiddenWindowTitle_ = title;
        return;
    }
    if (QWidget* window = hostWindow()) window->setWindowTitle(QString::fromStdString(title));
}

std::string PlayerViewController::windowTitle() const {
    if (hiddenWindowTitle_) return *hiddenWindowTitle_;
    if (QWidget* window = hostWindow()) return window->windowTitle().toStdString();
    return localizedText("app.displayName");
}

void PlayerViewController::setWindowTitleHidden(bool hidden) {
    QWidget* window = hostWindow();
    if (!window || hidden == hiddenWindowTitle_.has_value()) return;
    if (hidden) {
        hiddenWindowTitle_ = window->windowTitle().toStdString();
        window->setWindowTitle(QString());
    } else {
        const std::string title = std::move(*hiddenWindowTitle_);
        hiddenWindowTitle_.reset();
        window->setWindowTitle(QString::fromStdString(title));
    }
}

platform::UserDefaults& PlayerViewController::defaults() const {
    return deps_.defaults ? *deps_.defaults : platform::UserDefaults::standard();
}

QWidget* PlayerViewController::hostWindow() const {
    if (!rootView_) return nullptr;
    QWidget* window = rootView_->window();
    return window != rootView_ ? window : nullptr;
}

void PlayerViewController::updateCursorHasVideo() {
    if (playbackCursor_) playbackCursor_->setHasVideo(hasMediaSession_ && !(core_ && core_->audioOnlySession()));
}

PlayerFilePanels& PlayerViewController::filePanels() {
    if (filePanels_) return *filePanels_;
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    PlayerFilePanels::Environment environment;
    environment.executor = mainExecutor();
    environment.view = [weak]() -> QWidget* {
        auto self = weak.lock();
        return self ? self->view() : nullptr;
    };
    environment.window = [weak]() -> QWidget* {
        auto self = weak.lock();
        return self ? self->hostWindow() : nullptr;
    };
    environment.defaults = &defaults();
    environment.openFile = [weak](const platform::Url& url) {
        if (auto self = weak.lock()) self->open(url);
    };
    environment.subtitleChosen = [weak](const platform::Url& url) {
        auto self = weak.lock();
        // Without a session there is nothing to show the subtitles over.
        if (!self || !self->hasMediaSession_ || !self->core_) return;
        self->userTouchedSubtitleSelection_ = true;
        self->loadExternalSubtitle(url);
    };
    filePanels_ = PlayerFilePanels::create(std::move(environment));
    return *filePanels_;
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

void PlayerViewController::postWeakly(std::function<void(PlayerViewController&)> work) {
    auto executor = mainExecutor();
    if (!executor) return;
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    executor->post([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}
