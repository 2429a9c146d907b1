// The controller of one player window: owns the window's PlayerView, the
// engine object created for it (lazily), the window's session (the file it
// plays, opening and closing it) and the presentation the controls show. Its
// collaborators, one per concern (keys, menus, control bar, volume, folder
// playlist, subtitle files, welcome screen, frame, failures, panels...), are
// built, owned and connected by PlayerWindowCollaborators; they read the
// session the controller publishes and reach it through PlayerWindowHost, and
// none includes this header. Created by its PlayerWindowController and kept
// for the window's life; it is the engine's delegate.
//
// Main thread only. Closures and delayed work it hands out hold it weakly and
// do nothing once it is gone.
#pragma once

#include "player/ChromePresentation.hpp"
#include "player/PlayerCommand.hpp"
#include "player/PlayerKeyEvent.hpp"
#include "player/PlayerWindowGeometry.hpp"
#include "player/PresentationFromCore.hpp"
#include "player/QXTransientNoticePresenting.hpp"
#include "ui/PlayerMenuTarget.hpp"
#include "ui/PlayerResumePositions.hpp"
#include "ui/PlayerWindowCollaborators.hpp"
#include "ui/PlayerWindowHost.hpp"
#include "platform/Url.hpp"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class KeyRepeatRecognizer;
class PlayerView;
class QKeyEvent;
class QMenu;
class QMouseEvent;
class QWidget;

class PlayerViewController : public PlayerEngineDelegate,
                             public PlayerWindowHost,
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
    QWidget* view() override;  // loads the view on first use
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

    // Open and close (the entry of every open request).
    void open(const platform::Url& url) override;
    // True when this window already has the file and took the request over
    // (brought forward; a file that had ended plays again from its start).
    bool bringExistingSessionForward(const platform::Url& url);
    void closeSession(bool destroying);
    // Records the session's position (PlayerResumePositions::checkpoint);
    // synchronous on quit and for a window that stays.
    void checkpointSession(bool synchronous) { resume_.checkpoint(core_.get(), synchronous); }
    // The user's clear-history command: this run's checkpoints, every stored
    // resume position and the recent list go before it returns.
    void clearAllHistory();
    // Opens a recent play after an existence check (PlayerRecentOpener).
    void openRecent(const std::string& path) { parts_->openRecent(path); }

    // The welcome screen hides the window's title; the title is kept and
    // shows again when the welcome screen goes.
    void showWelcome();
    void hideWelcome();
    void showWelcomeIfIdle();
    bool windowTitleHidden() const { return frame().titleHidden(); }
    // The window's title, shown or hidden.
    std::string windowTitle() const { return frame().title(); }

    // Input bound to the view. The key table (PlayerKeyboard): arrows seek and
    // change the volume with the window's own repeat, Space plays, pauses and,
    // held, speeds up; letters and navigation keys run commands.
    void handleDoubleClick() { frame().toggleFullScreen(); }
    void handleKeyDown(const QKeyEvent& event);
    void handleKeyUp(const QKeyEvent& event);
    void handleFileDropped(const platform::Url& url) { open(url); }
    void handleKeyDown(const PlayerKeyEvent& event) { keyboard().keyDown(event); }
    void handleKeyUp(const PlayerKeyEvent& event) { keyboard().keyUp(event); }
    // Told every key press (down = true) and release the view receives, as
    // read and with the system's repeats flagged (KeyRepeatRecognizer), before
    // the key table handles it; for diagnostics and tests.
    std::function<void(const PlayerKeyEvent& event, bool down)> onKeyInput;

    // The one place a command takes effect, whether it came from a key, the
    // control bar, a menu or a double click (PlayerCommandExecutor).
    void perform(const PlayerCommand& command) { parts_->commands().perform(command); }
    // The alert of the engine's rows (PlayerMediaInfo); nothing without a core.
    void showMediaInfo() { parts_->showMediaInfo(); }
    // The engine's PNG of the picture on screen, written beside the media file
    // (else in Pictures) with a notice (PlayerScreenshot); nothing without a core.
    void takeScreenshot() { parts_->takeScreenshot(); }

    // The window's notice pill, made on first use above the picture.
    QXPlaybackNoticeView& ensurePlaybackNoticeView() { return parts_->ensureNoticeView(); }
    QXPlaybackNoticeView* playbackNotice() const { return parts_->noticeView(); }
    // QXTransientNoticePresenting: the welcome screen's notice line while it
    // shows, else the notice pill.
    void showTransientNotice(const std::string& text) override { parts_->showTransientNotice(text); }

    // PlayerMenuTarget (PlayerMenus): the player's menu actions, their
    // validation, and the menus that show this window's state.
    bool respondsToMenuAction(const std::string& action) const override {
        return parts_->menus().respondsToMenuAction(action);
    }
    bool validateMenuItem(QAction& item) override { return parts_->menus().validateMenuItem(item); }
    void performMenuAction(const std::string& action, QAction& item) override {
        parts_->menus().performMenuAction(action, item);
    }
    void populateDynamicMenus(QMenu& menu) override { parts_->menus().populateDynamicMenus(menu); }
    int currentForcedAspectTag() const { return parts_->menus().currentForcedAspectTag(); }
    int currentCropTag() const { return parts_->menus().currentCropTag(); }
    // Turbo was switched off in the settings: a turbo in progress ends now.
    void turboSettingTurnedOff() { keyboard().endTurboGesture("settings"); }

    // The window's open and subtitle panels (PlayerFilePanels), made on first use.
    PlayerFilePanels& filePanels() { return parts_->filePanels(); }
    // The window's captions controller, made on first use.
    CaptionsController& captionsController() { return parts_->captions(); }

    // Full screen of the window (the full-screen command).
    void toggleFullScreen() { frame().toggleFullScreen(); }
    bool windowIsFullScreen() const { return frame().isFullScreen(); }

    // The collaborators.
    PlayerKeyboard& keyboard() const { return parts_->keyboard(); }
    PlayerControlBar& controlBar() const { return parts_->controlBar(); }
    PlayerVolumeBoost& volumeBoost() const { return parts_->volume(); }
    PlayerFolderPlaylist& playlist() const { return parts_->playlist(); }
    PlayerSubtitleFiles& subtitleFiles() const { return parts_->subtitles(); }
    PlayerWelcomeHost& welcomeHost() const { return parts_->welcome(); }
    PlayerWindowFrame& frame() const { return parts_->frame(); }
    // Made once the view is in a window; null before.
    QXPlaybackCursorController* playbackCursor() const { return parts_->cursor(); }
    // The speed-up's look (the bar's turbo state and the turbo overlay).
    PlayerTurboPresenter* turboPresenter() const { return parts_->turbo(); }
    // The captions over the motion comparison; null before its first use.
    QXCompareOverlayView* compareOverlay() const { return parts_->compareOverlay(); }

    // The window's published state, read by the window controller, the
    // application and the collaborators (PlayerWindowHost).
    const PlayerWindowSession& session() const override { return session_; }
    PlayerEngine* engine() const override { return core_.get(); }
    QWidget* hostWindow() const override;  // null while the view is in none
    bool deferCoreCreation() const { return deferCoreCreation_; }
    WindowSize initialContentSize() const { return initialContentSize_; }
    PlayerView& playerView() const { return *playerView_; }
    bool hasMediaSession() const { return session_.hasMediaSession; }
    const std::optional<std::string>& openMediaPath() const { return session_.openMediaPath; }
    bool fullscreenApplied() const { return fullscreenApplied_; }
    bool screenObserverInstalled() const { return parts_->observers().installed(); }
    std::size_t observerCount() const { return parts_->observers().count(); }
    const std::optional<platform::Url>& lastOpenRequestURL() const { return session_.lastOpenRequestURL; }
    const ChromePresentation& chromePresentation() const { return chromePresentation_; }
    const std::optional<PlayerFailureReason>& shownFailureReason() const {
        return parts_->failures().shownFailureReason();
    }
    const std::optional<platform::Url>& lastFailedOpenURL() const { return parts_->failures().lastFailedOpenURL(); }
    bool everStartedPlayback() const { return everStartedPlayback_; }
    bool windowAwaitingFirstMediaFit() const { return frame().awaitingFirstMediaFit(); }
    double lastRelSeekTarget() const { return parts_->commands().lastRelativeSeekTarget(); }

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

    void bindPlayerView();
    // A press on the picture: the drag effect tracks it once the session has shown a picture.
    void beginWindowDragEffect(const QMouseEvent& event);
    // QX_DRAGFX_TEST (automation): the engine's effect set at playing and paused.
    void applyDragEffectSelfTest(PlayerEngineState state);
    // PlayerWindowHost: the views inside the root view follow its size.
    void layoutViews() override;
    bool keyReleasedAhead(std::uint16_t keyCode) const override;
    void confirmClearHistory() override;

    void clearFailureState();
    void performOpen(const platform::Url& url);
    // The engine open with a start above 2 s, else the plain open; false with
    // the engine's error when it refused.
    bool openInCore(std::optional<double> start, const platform::Url& url, platform::Error* error);
    void refreshHDRAfterStart();
    void handleSourceGrowth(PlayerEngine& core);
    void adoptRenamedSourcePath(const std::string& oldPath, const std::string& newPath);

    // Presentation (PlayerWindowHost).
    void applyPresentation(const PlayerPresentationEvent& event) override;
    void refreshPresentation() override;
    void presentationChanged(PlayerCommandEffect effect) override;
    MotionPresentation motionPresentation() const override;
    PlayerWindowPresentationFacts presentationFacts() const;
    PlayerCoreReadings readings() const;
    PlayerPresentationSnapshot presentationSnapshot() const;
    void refreshMotionPresentation();
    void refreshXdrPresentation();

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
    // The view's Qt key events, the system's repeats flagged, for the key table.
    std::shared_ptr<KeyRepeatRecognizer> keyRepeats_;
    std::shared_ptr<PlayerEngine> core_;
    bool fullscreenApplied_ = false;

    // The session.
    PlayerWindowSession session_;
    bool closingWindowInProgress_ = false;
    bool everStartedPlayback_ = false;
    std::unique_ptr<PlaybackBusySlot> busySlot_;  // this window's share of the gate's busy count
    // Held exactly while this window's engine plays video; released on the way out.
    const std::unique_ptr<QXPlaybackSleepController> playbackSleep_;

    // Presentation.
    ChromePresentation chromePresentation_ = ChromePresentation::initial();
    double lastMotionStatsRefresh_ = 0;  // uptime seconds

    // The collaborators, made with the controller.
    std::shared_ptr<PlayerWindowCollaborators> parts_;
};
