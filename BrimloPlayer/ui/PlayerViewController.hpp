// The controller of one player window: owns the window's PlayerView, the engine
// object created for it (lazily), the presentation the controls show and the
// per-window state of the open flow. Created by its PlayerWindowController and
// kept for the window's life; it is the engine's delegate.
//
// Main thread only. Closures and delayed work it hands out hold it weakly and
// do nothing once it is gone.
#pragma once

#include "captions/CaptionsController.hpp"
#include "engine/PlayerEngine.hpp"
#include "player/ChromePresentation.hpp"
#include "player/PlayerFailureReason.hpp"
#include "player/PlayerFailureTracker.hpp"
#include "player/PlayerKeyEvent.hpp"
#include "player/PlayerWindowGeometry.hpp"
#include "player/WelcomeScreen.hpp"
#include "recents/QXResumeCheckpoint.hpp"
#include "shell/PlaybackIOGate.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/Url.hpp"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class PlayerView;
namespace platform {
class UserDefaults;
}
class QKeyEvent;
class QMouseEvent;
class QWidget;

class PlayerViewController : public QObject,
                             public PlayerEngineDelegate,
                             public std::enable_shared_from_this<PlayerViewController> {
public:
    // What the window needs from the rest of the program; an absent one turns
    // its step into nothing.
    struct Dependencies {
        PlayerEngineFactory* engineFactory = nullptr;  // null: the window never gets a core
        // Where the window's later steps run; null: the process's installed main executor.
        std::shared_ptr<platform::MainExecutor> mainExecutor;
        PlaybackIOGate* gate = &PlaybackIOGate::shared();
        // The open panel's warm-up lane; the argument: include volumes.
        std::function<void(bool includeVolumes)> warmOpenPanelLane;
        // Made on the first showWelcome, inside the window's root view.
        std::function<std::shared_ptr<WelcomeScreen>(QWidget* rootView)> makeWelcome;
        // A transient text on the window's playback notice line.
        std::function<void(const std::string& text)> showPlaybackNotice;
        // The window's alert: a title key and the message.
        std::function<void(const std::string& titleKey, const std::string& message)> presentAlert;
        // The empty state of a window whose open failed, with the reason it shows.
        std::function<void(PlayerFailureReason reason)> showEmptyState;
        // The window's captions controller, made on first use; plain by default.
        std::function<std::unique_ptr<CaptionsController>()> makeCaptionsController;
        // Resume positions and recent plays; null: the standard user defaults.
        // Written on the resume-save queue: it must outlive the queued writes.
        platform::UserDefaults* defaults = nullptr;
        // The application's windows, in order: the first other window whose
        // session has this standardized path (the same-file rule); null: none.
        std::function<std::shared_ptr<PlayerViewController>(const std::string& path)> windowWithSession;
        // Brings the application to the front (after a window came forward).
        std::function<void()> activateApplication;
    };

    static std::shared_ptr<PlayerViewController> create(bool deferCoreCreation, WindowSize initialContentSize,
                                                         Dependencies dependencies);
    ~PlayerViewController() override;
    PlayerViewController(const PlayerViewController&) = delete;
    PlayerViewController& operator=(const PlayerViewController&) = delete;

    // View loading and appearance.
    QWidget* view();  // loads the view on first use
    bool isViewLoaded() const { return rootView_ != nullptr; }
    void loadView();
    // Every time the window appears (shown, restored from the dock, full screen).
    void viewDidAppear();
    // The window came back on a dock click.
    void windowDidShowAgain();

    // Engine.
    void ensureCore();
    PlayerEngine* core() const { return core_.get(); }
    const std::shared_ptr<PlayerEngine>& sharedCore() const { return core_; }

    // Open and close (the entry of every open request) and the welcome screen.
    void open(const platform::Url& url);
    // True when this window already has the file and took the request over
    // (brought forward; a file that had ended plays again from its start).
    bool bringExistingSessionForward(const platform::Url& url);
    void closeSession(bool destroying);
    // Records the session's position (engine not opening, a file, above 2 s)
    // in latestCheckpoints; synchronous: writes it on the resume-save queue and
    // synchronizes the defaults before returning (quit, a window that stays);
    // otherwise only queues the recent checkpoint when one was taken.
    void checkpointSession(bool synchronous);
    // The user's clear-history command: this run's checkpoints, every stored
    // resume position and the recent list go before it returns.
    void clearAllHistory();

    // The newest position of every file a window played in this run, by the
    // file's path; consulted before the stored resume position. Main thread.
    static std::map<std::string, QXResumeCheckpoint>& latestCheckpoints();
    // Where an open of the path starts: this run's checkpoint, else the stored
    // position; none at or below 2 s or when the play counts as finished.
    static std::optional<double> resumeStartPosition(const std::string& path, const platform::UserDefaults& defaults);
    // The welcome screen hides the window's title; the title is kept and
    // shows again when the welcome screen goes.
    void showWelcome();
    void hideWelcome();
    void showWelcomeIfIdle();
    bool windowTitleHidden() const { return hiddenWindowTitle_.has_value(); }
    // The window's title, shown or hidden.
    std::string windowTitle() const;

    // Input bound to the view.
    void handleDoubleClick();
    void handleKeyDown(const QKeyEvent& event);
    void handleKeyUp(const QKeyEvent& event);
    void handleFileDropped(const platform::Url& url);

    // The key handling that maps keys to commands; called with every key press
    // (down = true) and release the view receives.
    std::function<void(const PlayerKeyEvent& event, bool down)> onKeyInput;

    // Lazy members.
    CaptionsController& captionsController();

    // Full screen of the window (the full-screen command).
    void toggleFullScreen();
    bool windowIsFullScreen() const;

    // State read by the window controller and the application.
    bool deferCoreCreation() const { return deferCoreCreation_; }
    WindowSize initialContentSize() const { return initialContentSize_; }
    PlayerView& playerView() const { return *playerView_; }
    bool hasMediaSession() const { return hasMediaSession_; }
    const std::optional<std::string>& openMediaPath() const { return openMediaPath_; }
    const std::shared_ptr<WelcomeScreen>& welcome() const { return welcome_; }
    bool welcomeReloadPending() const { return welcomeReloadPending_; }
    bool fullscreenApplied() const { return fullscreenApplied_; }
    bool screenObserverInstalled() const { return screenObserverInstalled_; }
    std::size_t observerCount() const { return observerTokens_.size() + (recentPlaysObserver_.token() != 0 ? 1 : 0); }
    const std::optional<platform::Url>& lastOpenRequestURL() const { return lastOpenRequestURL_; }
    const std::optional<platform::Url>& activeExternalSubtitleURL() const { return activeExternalSubtitleURL_; }
    const std::optional<platform::Url>& pendingExternalSubtitleURL() const { return pendingExternalSubtitleURL_; }
    bool userTouchedSubtitleSelection() const { return userTouchedSubtitleSelection_; }
    const ChromePresentation& chromePresentation() const { return chromePresentation_; }
    const std::optional<PlayerFailureReason>& shownFailureReason() const { return shownFailureReason_; }
    bool everStartedPlayback() const { return everStartedPlayback_; }
    bool holdsBusySlot() const { return busySlot_->engaged(); }
    bool windowAwaitingFirstMediaFit() const { return windowAwaitingFirstMediaFit_; }

    // PlayerEngineDelegate
    void playerCoreDidChangeState(PlayerEngine& core, PlayerEngineState state) override;
    void playerCoreDidFailWithError(PlayerEngine& core, const platform::Error& error) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PlayerViewController(bool deferCoreCreation, WindowSize initialContentSize, Dependencies dependencies);

    void bindPlayerView();
    void installWindowObservers();
    void windowDidBecomeKey();
    void windowDidResignKey();
    void updateTimelinePreviewSuspension();
    void recentPlaysChanged();
    void displayScreenChanged();

    void clearFailureState();
    void performOpen(const platform::Url& url);
    // The engine open with a start above 2 s, else the plain open; false with
    // the engine's error when it refused.
    bool openInCore(std::optional<double> start, const platform::Url& url, platform::Error* error);
    void handleStateChange(PlayerEngine& core, PlayerEngineState state);
    bool resetForSessionBoundary();
    void noteMediaEnded(PlayerEngine& core);
    void resetResumeOnReplay(PlayerEngine& core);
    void fitWindowToVideo(double videoWidth, double videoHeight);
    void refreshHDRAfterStart();
    void applyPresentation(const PlayerPresentationEvent& event);
    PlayerPresentationSnapshot presentationSnapshot() const;
    void refreshVolumePresentation();
    void showEmptyState(PlayerFailureReason reason);
    platform::UserDefaults& defaults() const;
    QWidget* hostWindow() const;  // the top-level window, null while the view is in none
    void loadExternalSubtitle(const platform::Url& url);
    void showTransientNotice(const std::string& text);
    void setWindowTitle(const std::string& title);
    void setWindowTitleHidden(bool hidden);

    // The executor later steps run on: the given one, else the installed one.
    std::shared_ptr<platform::MainExecutor> mainExecutor() const;
    // Runs `work` with this controller on a later main-queue turn, if it still lives.
    void afterWeakly(double seconds, std::function<void(PlayerViewController&)> work);
    void postWeakly(std::function<void(PlayerViewController&)> work);

    // Construction.
    const bool deferCoreCreation_;
    const WindowSize initialContentSize_;
    Dependencies deps_;

    // Engine, view and window.
    QPointer<PlayerView> playerView_;  // owned: by the root view once loaded, else by this
    QPointer<QWidget> rootView_;       // owned by this; the window only hosts it
    std::shared_ptr<PlayerEngine> core_;
    bool hasMediaSession_ = false;
    std::optional<std::string> openMediaPath_;
    std::vector<QMetaObject::Connection> observerTokens_;
    platform::NotificationCenter::Registration recentPlaysObserver_;  // "qx.recentPlaysChanged"
    bool screenObserverInstalled_ = false;
    bool fullscreenApplied_ = false;
    QPointer<QWidget> observedWindow_;  // the top-level whose events this controller filters

    // Presentation.
    ChromePresentation chromePresentation_ = ChromePresentation::initial();

    // Welcome screen.
    std::shared_ptr<WelcomeScreen> welcome_;
    bool welcomeReloadPending_ = false;

    // Open, failure and session bookkeeping.
    PlayerFailureTracker failureTracker_;
    std::optional<platform::Url> lastOpenRequestURL_;
    std::optional<platform::Url> lastFailedOpenURL_;
    std::optional<PlayerFailureReason> shownFailureReason_;
    std::int64_t recentOpenToken_ = 0;
    std::int64_t recentOpenSettled_ = 0;
    bool closingWindowInProgress_ = false;
    bool windowDestructionPending_ = false;
    bool everStartedPlayback_ = false;
    bool recentRecordedThisOpen_ = false;
    std::optional<std::string> replayResumeResetArmedPath_;
    bool windowAwaitingFirstMediaFit_ = true;
    // The title while the window shows none (the welcome screen).
    std::optional<std::string> hiddenWindowTitle_;
    bool volumeBoostUnlocked_ = false;
    bool burstWasPlaying_ = false;
    std::unique_ptr<PlaybackBusySlot> busySlot_;  // this window's share of the gate's busy count

    // Folder playlist.
    std::vector<platform::Url> mediaList_;
    int currentMediaIndex_ = -1;
    std::uint64_t playlistScanGeneration_ = 0;

    // Subtitles.
    std::vector<platform::Url> externalSubtitleCandidates_;
    std::vector<platform::Url> directoryAutoSubtitleCandidates_;
    std::optional<platform::Url> activeExternalSubtitleURL_;
    std::optional<platform::Url> pendingExternalSubtitleURL_;
    bool pendingSubtitleAutoload_ = false;
    bool userTouchedSubtitleSelection_ = false;

    // Captions.
    std::unique_ptr<CaptionsController> captionsControllerStorage_;

    // Picture menus.
    int currentForcedAspectTag_ = 0;
    int currentCropTag_ = 0;
};
