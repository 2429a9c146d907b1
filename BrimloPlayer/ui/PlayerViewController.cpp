#include "ui/PlayerViewController.hpp"

#include "player/PlayerEnvironment.hpp"
#include "player/SubtitleFileExtensions.hpp"
#include "support/AppNotificationNames.hpp"
#include "support/LocalizedText.hpp"
#include "ui/PlayerKeyEventQt.hpp"
#include "ui/PlayerView.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <filesystem>

namespace {

// Delays of the first appearance's follow-ups.
constexpr double kWelcomeIfIdleDelaySeconds = 0.3;
constexpr double kOpenPanelWarmDelayBusySeconds = 2.0;
constexpr double kOpenPanelWarmDelayIdleSeconds = 0.5;

std::string standardizedPath(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

std::shared_ptr<PlayerViewController> PlayerViewController::create(bool deferCoreCreation, WindowSize initialContentSize,
                                                                   Dependencies dependencies) {
    return std::shared_ptr<PlayerViewController>(
        new PlayerViewController(deferCoreCreation, initialContentSize, std::move(dependencies)));
}

PlayerViewController::PlayerViewController(bool deferCoreCreation, WindowSize initialContentSize,
                                           Dependencies dependencies)
    : deferCoreCreation_(deferCoreCreation),
      initialContentSize_(initialContentSize),
      deps_(std::move(dependencies)),
      playerView_(new PlayerView) {}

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
    // onMouseDown and onMouseUp stay unbound until the window has click
    // bookkeeping and the window-drag effect; the view drops them meanwhile.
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

bool PlayerViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == rootView_ && event->type() == QEvent::Resize) {
        playerView_->setGeometry(rootView_->rect());
    } else if (watched == observedWindow_) {
        switch (event->type()) {
        case QEvent::WindowActivate: windowDidBecomeKey(); break;
        case QEvent::WindowDeactivate: windowDidResignKey(); break;
        case QEvent::WindowStateChange: {
            auto* change = static_cast<QWindowStateChangeEvent*>(event);
            const bool wasMinimized = change->oldState() & Qt::WindowMinimized;
            if (wasMinimized && !(observedWindow_->windowState() & Qt::WindowMinimized) && core_) {
                core_->setWindowVisibleForRendering(true);
            }
            break;
        }
        default: break;
        }
    } else if (observedWindow_ && watched == observedWindow_->windowHandle() && event->type() == QEvent::Expose) {
        // Exposure is this platform's occlusion state.
        if (core_) core_->setWindowVisibleForRendering(observedWindow_->windowHandle()->isExposed());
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
}

void PlayerViewController::windowDidResignKey() {
    postWeakly([](PlayerViewController& self) { self.updateTimelinePreviewSuspension(); });
}

void PlayerViewController::recentPlaysChanged() {
    if (!welcome_ || welcome_->isHidden()) return;
    if (observedWindow_ && observedWindow_->isVisible()) welcome_->reloadEntries();
    else welcomeReloadPending_ = true;
}

void PlayerViewController::windowDidShowAgain() {
    if (!hasMediaSession_ && welcome_) welcome_->reloadEntries();
}

// ---------------------------------------------------------------------------
// Engine

void PlayerViewController::ensureCore() {
    if (core_ || !deps_.engineFactory) return;
    core_ = deps_.engineFactory->initWithView(*playerView_);
    if (!core_) return;
    core_->setDelegate(weak_from_this());
    if (screenObserverInstalled_) core_->displayScreenChanged();
}

void PlayerViewController::playerCoreDidChangeState(PlayerEngine&, PlayerEngineState state) {
    if (platform::log::debugEnabled()) platform::log::debug("[UI] 引擎状态 %d", static_cast<int>(state));
}

// ---------------------------------------------------------------------------
// Open and close

void PlayerViewController::handleFileDropped(const platform::Url& url) { open(url); }

void PlayerViewController::open(const platform::Url& url) {
    clearFailureState();
    lastOpenRequestURL_ = url;
    performOpen(url);
}

void PlayerViewController::clearFailureState() {
    if (core_) core_->cancelIndexWait();
    shownFailureReason_.reset();
    failureTracker_.reset();
    lastFailedOpenURL_.reset();
    if (welcome_) welcome_->removeFailureNotice();
}

void PlayerViewController::performOpen(const platform::Url& url) {
    if (deps_.gate) deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    recentOpenToken_ += 1;
    recentOpenSettled_ = recentOpenToken_;
    ensureCore();
    if (!core_) return;

    if (isSubtitleFileURL(url)) {
        if (!hasMediaSession_) showTransientNotice(localizedText("subtitle.load.noVideo"));
        else if (core_->state() == PlayerEngineState::opening) pendingExternalSubtitleURL_ = url;
        else loadExternalSubtitle(url);
        return;
    }

    const bool hadSession = hasMediaSession_;
    const std::string savedTitle = windowTitle();
    const std::optional<std::string> savedPath = openMediaPath_;

    hasMediaSession_ = true;
    openMediaPath_ = standardizedPath(url.path());
    hideWelcome();
    currentForcedAspectTag_ = 0;
    currentCropTag_ = 0;
    setWindowTitle(url.lastPathComponent());

    platform::Error error;
    bool accepted = false;
    openInCore(url, &error, &accepted);
    if (accepted) {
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
        return;
    }

    // Refused: the engine has not touched the previous session.
    hasMediaSession_ = hadSession;
    openMediaPath_ = savedPath;
    setWindowTitle(savedTitle);
    if (!hadSession) showWelcome();

    // A URL error, or any refusal while a session plays on, is an alert; a
    // window without a session shows the reason in its empty state instead.
    const PlayerFailureAction action = failureTracker_.registerError(PlayerFailureReport::fromError(error));
    if (hadSession || action.kind == PlayerFailureAction::Kind::alert) {
        failureTracker_.reset();
        if (deps_.presentAlert) deps_.presentAlert("alert.playFailed", error.localizedDescription);
        return;
    }
    const PlayerFailureReason reason = failureTracker_.promotePending();
    shownFailureReason_ = reason;
    if (deps_.showEmptyState) deps_.showEmptyState(reason);
}

void PlayerViewController::openInCore(const platform::Url& url, platform::Error* error, bool* accepted) {
    // The resume position comes with the session store; until then every file starts at 0.
    *accepted = core_->openMediaAtURL(url, error);
}

void PlayerViewController::loadExternalSubtitle(const platform::Url& url) {
    pendingExternalSubtitleURL_.reset();
    std::int64_t generation = 0;
    if (captionsControllerStorage_) generation = captionsControllerStorage_->beginExternalSelection();
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    core_->loadSubtitleFile(url.path(), false, [weak, url, generation](bool success) {
        auto self = weak.lock();
        if (!self) return;
        if (success) self->activeExternalSubtitleURL_ = url;
        if (self->captionsControllerStorage_) self->captionsControllerStorage_->applyExternalSelection(generation, success);
    });
}

void PlayerViewController::showTransientNotice(const std::string& text) {
    if (welcome_ && !welcome_->isHidden()) welcome_->showNotice(text);
    else if (deps_.showPlaybackNotice) deps_.showPlaybackNotice(text);
}

void PlayerViewController::closeSession(bool destroying) {
    clearFailureState();
    recentOpenToken_ += 1;
    recentOpenSettled_ = recentOpenToken_;
    playlistScanGeneration_ += 1;
    hasMediaSession_ = false;
    openMediaPath_.reset();
    mediaList_.clear();
    currentMediaIndex_ = -1;
    pendingExternalSubtitleURL_.reset();
    activeExternalSubtitleURL_.reset();
    if (core_) {
        closingWindowInProgress_ = true;
        core_->closeMediaSession();
        core_->clearVideoSurface();
        closingWindowInProgress_ = false;
    }
    if (!destroying) showWelcome();
}

void PlayerViewController::showWelcome() {
    if (!welcome_ && deps_.makeWelcome) welcome_ = deps_.makeWelcome(view());
    if (welcome_) welcome_->setHidden(false);
}

void PlayerViewController::hideWelcome() {
    if (welcome_) welcome_->setHidden(true);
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
    if (onKeyInput) onKeyInput(playerKeyEventFrom(event), true);
}

void PlayerViewController::handleKeyUp(const QKeyEvent& event) {
    if (onKeyInput) onKeyInput(playerKeyEventFrom(event), false);
}

bool PlayerViewController::windowIsFullScreen() const {
    return rootView_ && rootView_->window()->isFullScreen();
}

void PlayerViewController::toggleFullScreen() {
    if (!rootView_) return;
    QWidget* window = rootView_->window();
    if (window == rootView_) return;  // not in a window yet
    if (window->isFullScreen()) window->showNormal();
    else window->showFullScreen();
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
    if (rootView_ && rootView_->window() != rootView_) rootView_->window()->setWindowTitle(QString::fromStdString(title));
}

std::string PlayerViewController::windowTitle() const {
    if (rootView_ && rootView_->window() != rootView_) return rootView_->window()->windowTitle().toStdString();
    return localizedText("app.displayName");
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
