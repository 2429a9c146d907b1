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
#include "player/PlayerCommand.hpp"
#include "player/PlayerFailureReason.hpp"
#include "ui/PlayerFailurePresenter.hpp"
#include "player/PlayerKeyEvent.hpp"
#include "player/PlayerWindowGeometry.hpp"
#include "player/PresentationFromCore.hpp"
#include "player/QXPlaybackSleepController.hpp"
#include "player/QXTransientNoticePresenting.hpp"
#include "ui/PlayerKeyboard.hpp"
#include "player/WelcomeScreen.hpp"
#include "ui/PlayerResumePositions.hpp"
#include "recents/RecentPlay.hpp"
#include "shell/QXDefaultPlayer.hpp"
#include "shell/PlaybackIOGate.hpp"
#include "ui/PlayerMenuTarget.hpp"
#include "ui/PlayerMenus.hpp"
#include "ui/PlayerRecentOpener.hpp"
#include "ui/OpenPanelPresentation.hpp"
#include "ui/QXPlaybackCursorController.hpp"
#include "ui/QXPlaybackNoticeView.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/Url.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class PlayerFilePanels;
class PlayerView;
class QXChromeView;
class QXDirectoryMediaIndex;
class QXOpeningGlimmerView;
namespace platform::ui {
class Label;
}
struct DefaultPlayerDialogContext;
class QXDirectoryMediaRequest;
class QXTrailingPreviewRequest;
class SiblingSubtitleRanking;
struct QXDirectoryMediaSnapshot;
class PlayerChromePresenting;
namespace platform {
class MainTimer;
class UserDefaults;
}
class QKeyEvent;
class QMenu;
class QMouseEvent;
class QWidget;
class RecentPlaysWarmer;

class PlayerViewController : public QObject,
                             public PlayerEngineDelegate,
                             public QXTransientNoticePresenting,
                             public PlayerMenuTarget,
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
        // Told every transient text the window shows on its playback notice
        // line (which shows it all the same); for diagnostics and tests.
        std::function<void(const std::string& text)> showPlaybackNotice;
        // The window's alert: a title key and the message. Null: the window's
        // own alert box (a sheet on the window, else application-modal).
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
        // Installs the application's main menu (once; later calls do nothing).
        std::function<void()> installMainMenu;
        // Asks whether to clear the history and clears it in this window when
        // confirmed (the welcome screen's link); null: the link does nothing.
        std::function<void(const std::weak_ptr<PlayerViewController>& window)> confirmClearHistory;
        // How the window keeps the display awake while its video plays; none:
        // the process's installed operations.
        std::optional<QXPlaybackSleepOperations> sleepOperations;
        // The user's Pictures folder, where a screenshot goes when the media's
        // folder takes none; null: the desktop's (XDG) Pictures folder.
        std::function<std::optional<std::string>()> picturesFolder;
        // The folder listings of previous/next and sibling subtitles; null:
        // the process's shared index.
        std::shared_ptr<QXDirectoryMediaIndex> directoryIndex;
        // The desktop's media-type associations; null: the welcome screen
        // offers no default-player association.
        std::shared_ptr<QXDefaultPlayer::Associations> defaultPlayerAssociations;
        // Wakes the volumes of the recent plays shown on the welcome screen
        // and warms the file the person is likely to open; it is told which
        // recent file is being opened, so that file keeps warming while it
        // opens. Null: nothing is warmed.
        std::shared_ptr<RecentPlaysWarmer> recentWarmer;
        // Where a recent play's existence is checked before it opens; null:
        // the user-initiated global queue.
        platform::QueuePtr recentProbeQueue;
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
    // Records the session's position (PlayerResumePositions::checkpoint);
    // synchronous on quit and for a window that stays.
    void checkpointSession(bool synchronous);
    // The user's clear-history command: this run's checkpoints, every stored
    // resume position and the recent list go before it returns.
    void clearAllHistory();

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
    // The key table (PlayerKeyboard): arrows seek and change the volume with
    // the window's own repeat, Space plays, pauses and, held, speeds up;
    // letters and navigation keys run commands.
    void handleKeyDown(const PlayerKeyEvent& event) { keyboard_->keyDown(event); }
    void handleKeyUp(const PlayerKeyEvent& event) { keyboard_->keyUp(event); }
    PlayerKeyboard& keyboard() const { return *keyboard_; }

    // Told every key press (down = true) and release the view receives, as
    // read, before the key table handles it; for diagnostics and tests.
    std::function<void(const PlayerKeyEvent& event, bool down)> onKeyInput;

    // Commands (PlayerViewControllerCommands.cpp): the one place a command
    // takes effect, whether it came from a key, the control bar, a menu or a
    // double click.
    void perform(const PlayerCommand& command);
    // The targets of the control bar's closures, holding the window weakly:
    // kind 0 seekBy, 3 setRate, 5 setVolume with the value; a simple command
    // by its number. Nothing once the window is gone or for another kind.
    static void performWeak(const std::weak_ptr<PlayerViewController>& window, int kind, double value);
    static void performSimpleWeak(const std::weak_ptr<PlayerViewController>& window, int number);

    // Media information and screenshots (PlayerMediaInfo, PlayerScreenshot).
    // The alert of the engine's rows; nothing without a core.
    void showMediaInfo();
    // The engine's PNG of the picture on screen, written beside the media file
    // (else in Pictures) with a notice; nothing without a core or a file.
    void takeScreenshot();

    // Failures and notices (PlayerViewControllerFailures.cpp).
    // The window's notice pill, made on first use above the picture.
    QXPlaybackNoticeView& ensurePlaybackNoticeView();
    QXPlaybackNoticeView* playbackNotice() const { return playbackNotice_; }
    // QXTransientNoticePresenting: the welcome screen's notice line while it
    // shows, else the notice pill.
    void showTransientNotice(const std::string& text) override;

    // Menus (PlayerViewControllerMenus.cpp): the player's menu actions, their
    // validation, and the menus that show this window's state (tracks, recent
    // plays, aspect and crop, subtitle size, motion), rebuilt or re-marked
    // each time one opens.
    bool respondsToMenuAction(const std::string& action) const override {
        return menus_->respondsToMenuAction(action);
    }
    bool validateMenuItem(QAction& item) override { return menus_->validateMenuItem(item); }
    void performMenuAction(const std::string& action, QAction& item) override {
        menus_->performMenuAction(action, item);
    }
    void populateDynamicMenus(QMenu& menu) override { menus_->populateDynamicMenus(menu); }
    int currentForcedAspectTag() const { return menus_->currentForcedAspectTag(); }
    int currentCropTag() const { return menus_->currentCropTag(); }
    const std::vector<platform::Url>& externalSubtitleCandidates() const { return externalSubtitleCandidates_; }
    // Turbo was switched off in the settings: a turbo in progress ends now.
    void turboSettingTurnedOff();

    // The window's open and subtitle panels (PlayerFilePanels), made on first
    // use: a chosen media file opens here, a chosen subtitle file goes to the
    // running session.
    PlayerFilePanels& filePanels();

    // Opens a recent play after an existence check (PlayerRecentOpener).
    void openRecent(const std::string& path);
    // The welcome screen's actions (PlayerViewControllerWelcome.cpp).
    void playWelcomeEntry(const std::string& path);
    void welcomeSetDefault();
    void dismissWelcomeSetDefault();
    // A Dock or launcher reopen of a window showing the welcome screen.
    void refreshWelcomeOnReopen();

    // The folder playlist (PlayerViewControllerPlaylist.cpp): the folder's
    // media files in file-manager order, stepped through with wrap-around, and
    // the sibling subtitles ranked for the playing file.
    void openNextFile();
    void openPreviousFile();
    // Asks for the pending folder listing when the window is on screen, the
    // first picture is out and the engine lets background reads run.
    void admitPendingDirectoryScan();
    const std::vector<platform::Url>& mediaList() const { return mediaList_; }
    int currentMediaIndex() const { return currentMediaIndex_; }
    bool directoryScanPending() const { return pendingDirectoryScan_.has_value(); }
    // Every media extension a folder listing keeps (the default-player table's).
    static const std::set<std::string>& directoryMediaExtensions();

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
    const std::optional<PlayerFailureReason>& shownFailureReason() const { return failures_->shownFailureReason(); }
    bool everStartedPlayback() const { return everStartedPlayback_; }
    bool holdsBusySlot() const { return busySlot_->engaged(); }
    bool windowAwaitingFirstMediaFit() const { return windowAwaitingFirstMediaFit_; }
    const std::optional<platform::Url>& lastFailedOpenURL() const { return failures_->lastFailedOpenURL(); }
    bool volumeBoostUnlocked() const { return volumeBoostUnlocked_; }
    bool volumeBoostPrompted() const { return volumeBoostPrompted_; }
    const QXTurboGesture& turbo() const { return keyboard_->turbo(); }
    double lastRelSeekTarget() const { return lastRelSeekTarget_; }
    std::optional<std::uint16_t> repeatOwnerKeyCode() const { return keyboard_->repeatOwnerKeyCode(); }
    QXPlaybackSleepController& playbackSleep() const { return *playbackSleep_; }
    // Made once the view is in a window; null before.
    QXPlaybackCursorController* playbackCursor() const { return playbackCursor_.get(); }
    // The control bar went away (a command, a click): the pointer may go with it.
    void hideControls();

    // The control bar (PlayerViewControllerChrome.cpp): installed once, shortly
    // after the first file starts opening, above the picture; every
    // presentation event reaches it through applyPresentation.
    void scheduleChromeInstall();
    void flushChromeInstall();
    void completePendingChromeInstall();
    void installChromeIfNeeded();
    void refreshChromeFromCore();
    QXChromeView* chrome() const { return chrome_.get(); }
    PlayerChromePresenting* chromePresenter() const { return chromePresenter_; }
    bool chromeInstalled() const { return chromeInstalled_; }
    bool chromeInstallPending() const { return chromeInstallPending_; }
    bool isControlBarVisible() const { return isControlBarVisible_; }
    bool isScrubbing() const { return isScrubbing_; }
    bool openingGlimmerShown() const { return openingGlimmerView_ != nullptr; }
    // The bar's gestures on the seek track and its providers.
    void chromeScrubBegan(double seconds);
    void chromeScrubCoarse(double seconds);
    void chromeScrubEnded(double seconds, bool moved);
    void chromeHoverTime(double seconds);
    void chromeHoverPreviewRequest(double seconds);
    void chromeHoverPreviewCommit(double seconds);
    void chromeHoverExit();
    void chromeVolumeBoostIntent();
    double chromeDuration() const;

    // PlayerEngineDelegate
    void playerCoreDidChangeState(PlayerEngine& core, PlayerEngineState state) override;
    void playerCoreDidUpdatePosition(PlayerEngine& core, double position, double duration) override;
    void playerCoreDidFailWithError(PlayerEngine& core, const platform::Error& error) override;
    void playerCoreDidChangeFrameInterpolation(PlayerEngine& core) override;
    void playerCoreDidUpdateTimelinePreview(PlayerEngine& core) override;
    void playerCoreDidChangeDecoder(PlayerEngine& core) override;
    void playerCoreDidChangeXDRAvailability(PlayerEngine& core) override;
    void playerCoreDidChangeSourceGrowth(PlayerEngine& core) override;
    void playerCoreDidSkipMissingContentFrom(PlayerEngine& core, double from, double to, bool afterSeek) override;
    void playerCoreWaitedSourceBecameReady(PlayerEngine& core) override;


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
    void fitWindowToVideo(double videoWidth, double videoHeight);
    void refreshHDRAfterStart();
    void applyPresentation(const PlayerPresentationEvent& event);
    PlayerPresentationSnapshot presentationSnapshot() const;
    void refreshVolumePresentation();
    void handleSourceGrowth(PlayerEngine& core);
    PlayerFailurePresenter::Environment failurePresenterEnvironment();
    void adoptRenamedSourcePath(const std::string& oldPath, const std::string& newPath);
    // The title bar's height over the view (0 where the frame is outside the content).
    double titleBarInset() const;

    void handlePositionUpdate(PlayerEngine& core, double position, double duration);
    void refreshHDRPresentation(PlayerEngine& core);
    void refreshTimelinePreview();
    PlayerWindowPresentationFacts presentationFacts() const;

    PlayerCommandContext makeCommandContext() const;
    void applyResolvedCommand(const PlayerCommand& resolved);
    void applyVolume(double percent);
    void setFrameInterpolation(bool on);
    void promptVolumeBoost();
    void cancelVolumeBoostPrompt();
    // Every playback interaction: the I/O gate's quiet deadline moves ahead.
    void deferBackgroundWork();
    void showControls();
    void installChrome();
    void layoutChrome();
    void issueCoarseScrubSeek(double seconds);
    std::shared_ptr<QXTrailingPreviewRequest> makeTrailingPreviewRequest();
    void trailingPreviewSend(double seconds);
    void flushPendingScrubSeek();
    void armHideTimer(double seconds);
    void hideTimerFired();
    void hideControlsIfIdle();

    // One volume key step (first: the press); false: the key's repeat ends.
    bool volumeStep(double delta, bool first);
    platform::MainTimer* ensureTimer(std::unique_ptr<platform::MainTimer>& slot, void (PlayerViewController::*fire)());
    PlayerKeyboard::Environment keyboardEnvironment();
    PlayerMenus::Environment menusEnvironment();

    platform::UserDefaults& defaults() const;
    QWidget* hostWindow() const;  // the top-level window, null while the view is in none
    void loadExternalSubtitle(const platform::Url& url);
    void setWindowTitle(const std::string& title);
    void setWindowTitleHidden(bool hidden);

    // The executor later steps run on: the given one, else the installed one.
    std::shared_ptr<platform::MainExecutor> mainExecutor() const;
    // Runs `work` with this controller on a later main-queue turn, if it still lives.
    void afterWeakly(double seconds, std::function<void(PlayerViewController&)> work);
    void endFullscreenTransition();
    void postWeakly(std::function<void(PlayerViewController&)> work);

    // Construction.
    const bool deferCoreCreation_;
    const WindowSize initialContentSize_;
    Dependencies deps_;
    PlayerResumePositions resume_;  // resume positions and recent plays of this window's files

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
    // Between a full-screen request and the window taking its new size (or
    // the fallback below): the pointer stays shown meanwhile.
    bool fullscreenTransition_ = false;
    std::uint64_t fullscreenTransitionSeq_ = 0;
    QPointer<QWidget> observedWindow_;  // the top-level whose events this controller filters

    // Presentation.
    ChromePresentation chromePresentation_ = ChromePresentation::initial();

    // Welcome screen.
    std::shared_ptr<WelcomeScreen> welcome_;
    bool welcomeReloadPending_ = false;

    // Open, failure and session bookkeeping.
    // Failures: the empty state, alerts and missing-content notices; made with the controller.
    std::shared_ptr<PlayerFailurePresenter> failures_;
    std::optional<platform::Url> lastOpenRequestURL_;
    bool closingWindowInProgress_ = false;
    bool windowDestructionPending_ = false;
    bool everStartedPlayback_ = false;
    bool windowAwaitingFirstMediaFit_ = true;
    // The title while the window shows none (the welcome screen).
    std::optional<std::string> hiddenWindowTitle_;
    bool volumeBoostUnlocked_ = false;
    bool volumeBoostPrompted_ = false;
    std::unique_ptr<platform::MainTimer> volumeBoostPromptExpiry_;  // parked when no prompt stands
    std::unique_ptr<PlaybackBusySlot> busySlot_;  // this window's share of the gate's busy count
    // Held exactly while this window's engine plays video; released on the way out.
    const std::unique_ptr<QXPlaybackSleepController> playbackSleep_;
    std::unique_ptr<QXPlaybackCursorController> playbackCursor_;
    // A media session with video: what lets the pointer hide.
    void updateCursorHasVideo();

    // Opening indicators and plain pointer gestures (PlayerViewControllerOpening.cpp).
    // visible with a text: the glimmer after 0.3 s (the text when motion is
    // reduced); visible without: the drop-or-open hint; hidden: neither.
    void setIdleHint(bool visible, const std::optional<std::string>& text = std::nullopt);
    void centerIdleHint();
    void scheduleOpeningGlimmer();
    void installOpeningGlimmer(std::int64_t token);
    void layoutOpeningGlimmer();
    void removeOpeningGlimmer(std::shared_ptr<QXOpeningGlimmerView> glimmer);
    void handleMouseDown(const QMouseEvent& event);
    void handleMouseUp(const QMouseEvent& event);
    void handleSingleClick();
    void handlePointerLeft();
    struct ClickCandidate {
        QPoint origin;    // the window's place at the press
        QPointF pointer;  // the pointer, in global coordinates
    };
    std::optional<ClickCandidate> clickCandidate_;
    std::shared_ptr<platform::ui::Label> idleHint_;  // made on first use, in the controls' host
    std::shared_ptr<QXOpeningGlimmerView> openingGlimmerView_;
    std::int64_t openingGlimmerToken_ = 0;

    // Recent opening.
    std::shared_ptr<PlayerRecentOpener> recentOpener_;  // made with the controller
    PlayerRecentOpener::Environment recentOpenerEnvironment();

    // Welcome hosting.
    void bindWelcomeActions();
    void scheduleDefaultPlayerOfferCheck();
    void checkDefaultPlayerOffer();
    void presentDefaultPlayerOffer(QXDefaultPlayer::WelcomeOffer offer);
    DefaultPlayerDialogContext defaultPlayerDialogContext();
    void showSetDefaultLink();
    void scheduleWelcomeRecentWarm(bool retry);
    void warmRecentsFromWelcome(bool retry);
    bool welcomeShownInVisibleWindow() const;
    bool defaultPlayerOfferCheckPending_ = false;
    int defaultPlayerOfferRetries_ = 0;
    void armDefaultPlayerOfferCheck();

    // Folder playlist.
    struct PendingDirectoryScan {
        platform::Url mediaURL;
        std::uint64_t generation = 0;
        std::string uiLanguage;
        bool forceRefresh = false;
    };
    std::shared_ptr<QXDirectoryMediaIndex> directoryIndex() const;
    std::shared_ptr<const QXDirectoryMediaSnapshot> usableDirectorySnapshot(const platform::Url& url) const;
    void prepareDirectoryScan(const platform::Url& url);
    void resetDirectoryScanPoll();
    void withdrawDirectoryRequest();
    bool windowOnScreenForBackgroundWork() const;
    void scheduleDirectoryScanPoll(std::uint64_t generation, double delay);
    // An interaction: a pending listing waits another 0.8 s.
    void postponeDirectoryScan();
    void directoryListingFinished(std::shared_ptr<const QXDirectoryMediaSnapshot> listing,
                                  const PendingDirectoryScan& scan);
    void applyDirectorySnapshot(std::shared_ptr<const QXDirectoryMediaSnapshot> listing, const platform::Url& url,
                                std::uint64_t generation, const std::string& uiLanguage);
    void cancelDirectoryWork();
    void rankDirectorySubtitles(const std::shared_ptr<const QXDirectoryMediaSnapshot>& listing,
                                const platform::Url& url, std::uint64_t generation, const std::string& uiLanguage);
    void applyRankedSubtitles(const std::vector<std::string>& names, const platform::Url& directory);
    void attemptSubtitleAutoload();
    void loadSubtitleCandidate(std::size_t index);
    void finishSubtitleCandidateLoad(std::uint64_t generation, const platform::Url& url, std::size_t index,
                                     bool success);

    std::vector<platform::Url> mediaList_;
    int currentMediaIndex_ = -1;
    std::uint64_t playlistScanGeneration_ = 0;
    std::shared_ptr<const QXDirectoryMediaSnapshot> directorySnapshot_;
    std::optional<PendingDirectoryScan> pendingDirectoryScan_;
    std::shared_ptr<QXDirectoryMediaRequest> directorySnapshotRequest_;
    std::optional<std::uint64_t> directoryScanPollScheduledFor_;
    double directoryScanPollDeadline_ = 0;  // uptime seconds; 0: none
    std::int64_t directoryScanPollSequence_ = 0;
    unsigned directoryScanPollAttempt_ = 0;
    double directoryScanNotBefore_ = 0;               // uptime seconds; 0: none
    double directoryStorageAdmissionNextCheck_ = 0;  // uptime seconds; 0: none
    std::unique_ptr<SiblingSubtitleRanking> subtitleRanking_;  // made on first use

    // Subtitles.
    std::vector<platform::Url> externalSubtitleCandidates_;
    std::vector<platform::Url> directoryAutoSubtitleCandidates_;
    std::optional<platform::Url> activeExternalSubtitleURL_;
    std::optional<platform::Url> pendingExternalSubtitleURL_;
    bool pendingSubtitleAutoload_ = false;
    bool userTouchedSubtitleSelection_ = false;

    // Captions.
    std::unique_ptr<CaptionsController> captionsControllerStorage_;

    // Failures and notices.
    QPointer<QXPlaybackNoticeView> playbackNotice_;  // owned by the root view

    // Control bar.
    std::shared_ptr<QXChromeView> chrome_;
    PlayerChromePresenting* chromePresenter_ = nullptr;  // the bar in use; null until installed
    bool chromeInstalled_ = false;
    bool chromeInstallPending_ = false;
    bool isControlBarVisible_ = false;
    double hideDeadline_ = 0;  // uptime seconds
    std::unique_ptr<platform::MainTimer> hideControlsTimer_;
    std::unique_ptr<platform::MainTimer> scrubTimer_;
    std::optional<double> pendingScrubTarget_;
    double lastCoarseTarget_ = -1;
    double lastCoarseSeekAt_ = 0;  // uptime seconds
    bool scrubMuteAllowed_ = false;
    bool scrubMuteEngaged_ = false;
    double lastHoverHintAt_ = 0;  // uptime seconds
    double lastHoverHintSec_ = -1000;
    double lastThumbReqAt_ = 0;  // uptime seconds
    std::shared_ptr<QXTrailingPreviewRequest> thumbTrailingRequest_;  // made on the first preview request

    // Position reports.
    bool isScrubbing_ = false;
    double lastMotionStatsRefresh_ = 0;  // uptime seconds

    // Commands and keys.
    double lastRelSeekTarget_ = -1;  // -1: none
    double lastRelSeekAt_ = 0;       // uptime seconds
    std::shared_ptr<PlayerKeyboard> keyboard_;  // made with the controller

    // Picture menus.
    std::shared_ptr<PlayerMenus> menus_;  // made with the controller

    // File panels.
    std::shared_ptr<PlayerFilePanels> filePanels_;  // made on first use
};
