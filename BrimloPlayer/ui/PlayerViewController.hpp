// The controller of one player window: owns the window's PlayerView, the
// engine object created for it (lazily), the window's session (the file it
// plays, opening and closing it), the presentation the controls show, and the
// routing between the window's collaborators, each of which owns one concern:
//   PlayerKeyboard           keys, key repeat, seek bursts, held-key gestures
//   PlayerMenus              the window's menu actions and their validation
//   PlayerControlBar         the control bar, its gestures and visibility
//   PlayerVolumeBoost        the volume range and its boost prompt
//   PlayerFolderPlaylist     the folder's media files, previous and next
//   PlayerSubtitleFiles      sibling and chosen subtitle files
//   PlayerWelcomeHost        the welcome screen and its offers
//   PlayerOpeningIndicators  the drop hint and the opening glimmer
//   PlayerWindowFrame        the window's size, full screen and title
//   PlayerFailurePresenter   failures, alerts and missing-content notices
//   PlayerResumePositions    resume positions and recent plays
//   PlayerRecentOpener       opening a recent play after an existence check
//   PlayerFilePanels         the open and subtitle panels
//   PlayerCommandExecutor    applying commands, the relative-seek memory
//   PlayerWindowObservers    the window's size, activation, exposure, screens
// Each takes only the engine roles it uses and reaches the window through the
// callbacks the controller hands it; none includes this header. Created by
// its PlayerWindowController and kept for the window's life; it is the
// engine's delegate.
//
// Main thread only. Closures and delayed work it hands out hold it weakly and
// do nothing once it is gone.
#pragma once

#include "engine/PlayerEngine.hpp"
#include "player/ChromePresentation.hpp"
#include "player/PlayerCommand.hpp"
#include "player/PlayerKeyEvent.hpp"
#include "player/PlayerWindowGeometry.hpp"
#include "player/PresentationFromCore.hpp"
#include "player/QXTransientNoticePresenting.hpp"
#include "ui/PlayerCommandExecutor.hpp"
#include "ui/PlayerControlBar.hpp"
#include "ui/PlayerFailurePresenter.hpp"
#include "ui/PlayerFolderPlaylist.hpp"
#include "ui/PlayerKeyboard.hpp"
#include "ui/PlayerMenuTarget.hpp"
#include "ui/PlayerMenus.hpp"
#include "ui/PlayerOpeningIndicators.hpp"
#include "ui/PlayerRecentOpener.hpp"
#include "ui/PlayerResumePositions.hpp"
#include "ui/PlayerSubtitleFiles.hpp"
#include "ui/PlayerVolumeBoost.hpp"
#include "ui/PlayerWelcomeHost.hpp"
#include "ui/PlayerWindowDependencies.hpp"
#include "ui/PlayerWindowFrame.hpp"
#include "ui/PlayerWindowObservers.hpp"
#include "ui/QXPlaybackCursorController.hpp"
#include "ui/QXPlaybackNoticeView.hpp"
#include "platform/Url.hpp"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class PlayerFilePanels;
class PlayerView;
class QKeyEvent;
class QMenu;
class QWidget;

class PlayerViewController : public PlayerEngineDelegate,
                             public QXTransientNoticePresenting,
                             public PlayerMenuTarget,
                             public std::enable_shared_from_this<PlayerViewController> {
public:
    using Dependencies = PlayerWindowDependencies;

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
    // A Dock or launcher reopen of a window showing the welcome screen.
    void refreshWelcomeOnReopen();

    // Engine.
    void ensureCore();
    PlayerEngine* core() const { return core_.get(); }
    const std::shared_ptr<PlayerEngine>& sharedCore() const { return core_; }

    // Open and close (the entry of every open request).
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
    // Opens a recent play after an existence check (PlayerRecentOpener).
    void openRecent(const std::string& path);

    // The welcome screen hides the window's title; the title is kept and
    // shows again when the welcome screen goes.
    void showWelcome();
    void hideWelcome();
    void showWelcomeIfIdle();
    bool windowTitleHidden() const { return frame_->titleHidden(); }
    // The window's title, shown or hidden.
    std::string windowTitle() const { return frame_->title(); }

    // Input bound to the view. The key table (PlayerKeyboard): arrows seek and
    // change the volume with the window's own repeat, Space plays, pauses and,
    // held, speeds up; letters and navigation keys run commands.
    void handleDoubleClick() { frame_->toggleFullScreen(); }
    void handleKeyDown(const QKeyEvent& event);
    void handleKeyUp(const QKeyEvent& event);
    void handleFileDropped(const platform::Url& url) { open(url); }
    void handleKeyDown(const PlayerKeyEvent& event) { keyboard_->keyDown(event); }
    void handleKeyUp(const PlayerKeyEvent& event) { keyboard_->keyUp(event); }
    // Told every key press (down = true) and release the view receives, as
    // read, before the key table handles it; for diagnostics and tests.
    std::function<void(const PlayerKeyEvent& event, bool down)> onKeyInput;

    // The one place a command takes effect, whether it came from a key, the
    // control bar, a menu or a double click (PlayerCommandExecutor).
    void perform(const PlayerCommand& command) { commands_->perform(command); }
    // The alert of the engine's rows (PlayerMediaInfo); nothing without a core.
    void showMediaInfo();
    // The engine's PNG of the picture on screen, written beside the media file
    // (else in Pictures) with a notice (PlayerScreenshot); nothing without a core.
    void takeScreenshot();

    // The window's notice pill, made on first use above the picture.
    QXPlaybackNoticeView& ensurePlaybackNoticeView();
    QXPlaybackNoticeView* playbackNotice() const { return playbackNotice_; }
    // QXTransientNoticePresenting: the welcome screen's notice line while it
    // shows, else the notice pill.
    void showTransientNotice(const std::string& text) override;

    // PlayerMenuTarget (PlayerMenus): the player's menu actions, their
    // validation, and the menus that show this window's state.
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
    // Turbo was switched off in the settings: a turbo in progress ends now.
    void turboSettingTurnedOff() { keyboard_->endTurboGesture("settings"); }

    // The window's open and subtitle panels (PlayerFilePanels), made on first use.
    PlayerFilePanels& filePanels();
    // The window's captions controller, made on first use.
    CaptionsController& captionsController();

    // Full screen of the window (the full-screen command).
    void toggleFullScreen() { frame_->toggleFullScreen(); }
    bool windowIsFullScreen() const { return frame_->isFullScreen(); }

    // The collaborators.
    PlayerKeyboard& keyboard() const { return *keyboard_; }
    PlayerControlBar& controlBar() const { return *controlBar_; }
    PlayerVolumeBoost& volumeBoost() const { return *volume_; }
    PlayerFolderPlaylist& playlist() const { return *playlist_; }
    PlayerSubtitleFiles& subtitleFiles() const { return *subtitles_; }
    PlayerWelcomeHost& welcomeHost() const { return *welcome_; }
    PlayerWindowFrame& frame() const { return *frame_; }
    // Made once the view is in a window; null before.
    QXPlaybackCursorController* playbackCursor() const { return playbackCursor_.get(); }

    // The window's published state, read by the window controller, the
    // application and the collaborators' callbacks.
    bool deferCoreCreation() const { return deferCoreCreation_; }
    WindowSize initialContentSize() const { return initialContentSize_; }
    PlayerView& playerView() const { return *playerView_; }
    bool hasMediaSession() const { return hasMediaSession_; }
    const std::optional<std::string>& openMediaPath() const { return openMediaPath_; }
    bool fullscreenApplied() const { return fullscreenApplied_; }
    bool screenObserverInstalled() const { return observers_->installed(); }
    std::size_t observerCount() const { return observers_->count(); }
    const std::optional<platform::Url>& lastOpenRequestURL() const { return lastOpenRequestURL_; }
    const ChromePresentation& chromePresentation() const { return chromePresentation_; }
    const std::optional<PlayerFailureReason>& shownFailureReason() const { return failures_->shownFailureReason(); }
    const std::optional<platform::Url>& lastFailedOpenURL() const { return failures_->lastFailedOpenURL(); }
    bool everStartedPlayback() const { return everStartedPlayback_; }
    bool windowAwaitingFirstMediaFit() const { return frame_->awaitingFirstMediaFit(); }
    double lastRelSeekTarget() const { return commands_->lastRelativeSeekTarget(); }

    // PlayerEngineDelegate (the reports: PlayerViewControllerReports.cpp)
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

private:
    PlayerViewController(bool deferCoreCreation, WindowSize initialContentSize, Dependencies dependencies);
    // The collaborators' environments (PlayerViewControllerWiring.cpp).
    void makeCollaborators();
    template <class Role>
    std::function<Role*()> role();
    std::function<bool()> sessionProbe();
    std::function<QWidget*()> windowProbe();
    std::function<void(const PlayerCommand&)> performer();

    void bindPlayerView();
    // The views inside the root view follow its size.
    void layoutViews();

    void clearFailureState();
    void performOpen(const platform::Url& url);
    // The engine open with a start above 2 s, else the plain open; false with
    // the engine's error when it refused.
    bool openInCore(std::optional<double> start, const platform::Url& url, platform::Error* error);
    // The session's per-file state goes (a session boundary); forgetChoice:
    // the person's subtitle choice too.
    void resetSessionFiles(bool forgetChoice);
    bool resetForSessionBoundary();
    void refreshHDRAfterStart();
    void handleSourceGrowth(PlayerEngine& core);
    void adoptRenamedSourcePath(const std::string& oldPath, const std::string& newPath);

    // Presentation.
    void applyPresentation(const PlayerPresentationEvent& event);
    PlayerWindowPresentationFacts presentationFacts() const;
    PlayerCoreReadings readings() const;
    PlayerPresentationSnapshot presentationSnapshot() const;
    void refreshPresentationFromCore();
    void refreshVolumePresentation();
    void refreshMotionPresentation();
    void refreshXdrPresentation();
    // A media session with video: what lets the pointer hide.
    void updateCursorHasVideo();

    // The commands the window carries out itself (PlayerCommandExecutor's windowCommand).
    void performWindowCommand(PlayerSimpleCommand command);
    void commandChanged(PlayerCommandEffect effect);
    // Every playback interaction: the I/O gate's quiet deadline moves ahead.
    void deferBackgroundWork();

    platform::UserDefaults& defaults() const;
    QWidget* hostWindow() const;  // the top-level window, null while the view is in none

    // The executor later steps run on: the given one, else the installed one.
    std::shared_ptr<platform::MainExecutor> mainExecutor() const;
    // Runs `work` with this controller after `seconds`, if it still lives.
    void afterWeakly(double seconds, std::function<void(PlayerViewController&)> work);

    // Construction.
    const bool deferCoreCreation_;
    const WindowSize initialContentSize_;
    Dependencies deps_;
    PlayerResumePositions resume_;  // resume positions and recent plays of this window's files

    // Engine, view and window.
    QPointer<PlayerView> playerView_;  // owned: by the root view once loaded, else by this
    QPointer<QWidget> rootView_;       // owned by this; the window only hosts it
    std::shared_ptr<PlayerEngine> core_;
    bool fullscreenApplied_ = false;

    // The session.
    bool hasMediaSession_ = false;
    std::optional<std::string> openMediaPath_;
    std::optional<platform::Url> lastOpenRequestURL_;
    bool closingWindowInProgress_ = false;
    bool windowDestructionPending_ = false;
    bool everStartedPlayback_ = false;
    std::unique_ptr<PlaybackBusySlot> busySlot_;  // this window's share of the gate's busy count
    // Held exactly while this window's engine plays video; released on the way out.
    const std::unique_ptr<QXPlaybackSleepController> playbackSleep_;
    std::unique_ptr<QXPlaybackCursorController> playbackCursor_;

    // Presentation and commands.
    ChromePresentation chromePresentation_ = ChromePresentation::initial();
    double lastMotionStatsRefresh_ = 0;  // uptime seconds
    QPointer<QXPlaybackNoticeView> playbackNotice_;  // owned by the root view

    // The collaborators, made with the controller (the panels and captions on first use).
    std::shared_ptr<PlayerFailurePresenter> failures_;
    std::unique_ptr<PlayerCommandExecutor> commands_;
    std::shared_ptr<PlayerWindowObservers> observers_;
    std::shared_ptr<PlayerKeyboard> keyboard_;
    std::shared_ptr<PlayerMenus> menus_;
    std::shared_ptr<PlayerRecentOpener> recentOpener_;
    std::shared_ptr<PlayerControlBar> controlBar_;
    std::shared_ptr<PlayerVolumeBoost> volume_;
    std::shared_ptr<PlayerFolderPlaylist> playlist_;
    std::shared_ptr<PlayerSubtitleFiles> subtitles_;
    std::shared_ptr<PlayerWelcomeHost> welcome_;
    std::shared_ptr<PlayerOpeningIndicators> indicators_;
    std::shared_ptr<PlayerWindowFrame> frame_;
    std::shared_ptr<PlayerFilePanels> filePanels_;
    std::unique_ptr<CaptionsController> captionsControllerStorage_;
};
