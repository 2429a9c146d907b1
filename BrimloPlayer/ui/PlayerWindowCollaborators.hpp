// Builds a player window's collaborators, owns them for the window's life
// and connects them: each is handed the engine roles it uses and callbacks
// that read the window's published session (PlayerWindowHost) or reach the
// other collaborators. Each owns one concern:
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
//   PlayerRecentOpener       opening a recent play after an existence check
//   PlayerFilePanels         the open and subtitle panels (made on first use)
//   PlayerCommandExecutor    applying commands, the relative-seek memory
//   PlayerWindowObservers    the window's size, activation, exposure, screens
//   PlayerCaptionsHooks      the window's side of captions (registry, media
//                            context, captions command, job attach, automation)
//   WindowDragStrengths      the picture's effect while the window is dragged
// Besides them it owns the notice pill and the pointer's auto-hide, and
// carries out the commands the window answers itself (full screen, panels,
// previous and next file, media information, screenshots).
//
// Made by the view controller right after it, with the controller as host.
// Main thread. Every callback it hands out holds the host and this object
// weakly and does nothing once either is gone.
#pragma once

#include "captions/CaptionsController.hpp"
#include "controls/QXCompareOverlayView.hpp"
#include "player/WindowDragStrengths.hpp"
#include "ui/PlayerCaptionsHooks.hpp"
#include "ui/PlayerCommandExecutor.hpp"
#include "ui/PlayerControlBar.hpp"
#include "ui/PlayerFailurePresenter.hpp"
#include "ui/PlayerFolderPlaylist.hpp"
#include "ui/PlayerKeyboard.hpp"
#include "ui/PlayerMenus.hpp"
#include "ui/PlayerOpeningIndicators.hpp"
#include "ui/PlayerRecentOpener.hpp"
#include "ui/PlayerSubtitleFiles.hpp"
#include "ui/PlayerTurboPresenter.hpp"
#include "ui/PlayerVolumeBoost.hpp"
#include "ui/PlayerWelcomeHost.hpp"
#include "ui/PlayerWindowDependencies.hpp"
#include "ui/PlayerWindowFrame.hpp"
#include "ui/PlayerWindowHost.hpp"
#include "ui/PlayerWindowObservers.hpp"
#include "ui/QXPlaybackCursorController.hpp"
#include "ui/QXPlaybackNoticeView.hpp"

#include <QPointer>

#include <functional>
#include <memory>
#include <string>

class PlayerFilePanels;
class PlayerView;

class PlayerWindowCollaborators : public std::enable_shared_from_this<PlayerWindowCollaborators> {
public:
    // `dependencies` must outlive the object (the host keeps them).
    static std::shared_ptr<PlayerWindowCollaborators> create(std::weak_ptr<PlayerWindowHost> host,
                                                             const PlayerWindowDependencies& dependencies,
                                                             QPointer<PlayerView> view);
    PlayerWindowCollaborators(const PlayerWindowCollaborators&) = delete;
    PlayerWindowCollaborators& operator=(const PlayerWindowCollaborators&) = delete;

    PlayerFailurePresenter& failures() const { return *failures_; }
    PlayerCommandExecutor& commands() const { return *commands_; }
    PlayerWindowObservers& observers() const { return *observers_; }
    PlayerKeyboard& keyboard() const { return *keyboard_; }
    PlayerMenus& menus() const { return *menus_; }
    PlayerRecentOpener& recentOpener() const { return *recentOpener_; }
    PlayerControlBar& controlBar() const { return *controlBar_; }
    std::weak_ptr<PlayerControlBar> shareControlBar() const { return controlBar_; }
    PlayerVolumeBoost& volume() const { return *volume_; }
    PlayerFolderPlaylist& playlist() const { return *playlist_; }
    PlayerSubtitleFiles& subtitles() const { return *subtitles_; }
    PlayerWelcomeHost& welcome() const { return *welcome_; }
    PlayerOpeningIndicators& indicators() const { return *indicators_; }
    PlayerWindowFrame& frame() const { return *frame_; }
    WindowDragStrengths& dragEffect() const { return *dragEffect_; }
    // The speed-up's look; null once the control bar left the view.
    PlayerTurboPresenter* turbo() const { return turbo_.get(); }
    // The captions over the motion comparison, made on first use and then
    // only shown and hidden; null before.
    QXCompareOverlayView* compareOverlay() const { return compare_.get(); }
    void layoutCompareOverlay();
    PlayerFilePanels& filePanels();  // made on first use
    CaptionsController& captions();  // made on first use
    PlayerCaptionsHooks& captionsHooks() const { return *captionsHooks_; }

    // The window goes: the observers stop first, the control bar and the
    // turbo overlay leave the view before the view goes.
    void stopObserving() { observers_.reset(); }
    void removeControlBar() {
        if (compare_) compare_->removeFromSuperview();
        turbo_.reset();
        controlBar_.reset();
    }

    // The notice pill, made on first use above the picture.
    QXPlaybackNoticeView& ensureNoticeView();
    QXPlaybackNoticeView* noticeView() const { return notice_; }
    // The welcome screen's notice line while it shows, else the notice pill.
    void showTransientNotice(const std::string& text);

    // The pointer's auto-hide, made once the view is in a window; null before.
    QXPlaybackCursorController* cursor() const { return cursor_.get(); }
    // Makes it if needed (`followBar`: hidden chrome while the bar is) and
    // tells it whether a session with video is on.
    void ensureCursor(bool followBar);
    void updateCursorHasVideo();

    // A new session starts without notices, key repeat, seek burst or
    // gesture; true when a seek burst had paused playback.
    bool resetForSessionBoundary();
    // The session's per-file state goes; forgetChoice: the person's subtitle choice too.
    void resetSessionFiles(bool forgetChoice);
    void endOpenPanelPresentation();

    // Opens a recent play after an existence check; the file keeps warming while it opens.
    void openRecent(const std::string& path);
    // The commands the window carries out itself.
    void performWindowCommand(PlayerSimpleCommand command);
    void showMediaInfo();
    void takeScreenshot();

private:
    PlayerWindowCollaborators(std::weak_ptr<PlayerWindowHost> host, const PlayerWindowDependencies& dependencies,
                              QPointer<PlayerView> view);
    void build();
    template <class F>
    auto weakly(F f);
    template <class R, class F>
    auto asking(R gone, F f);
    template <class Role>
    std::function<Role*()> role();
    std::function<void(const PlayerCommand&)> performer();
    // Every playback interaction: the I/O gate's quiet deadline moves ahead.
    void deferBackgroundWork();
    void extendQuiet() const;
    void showCompareOverlay(bool on);

    const std::weak_ptr<PlayerWindowHost> host_;
    const PlayerWindowDependencies& deps_;
    const QPointer<PlayerView> view_;  // the host's player view
    const std::shared_ptr<platform::MainExecutor> executor_;
    platform::UserDefaults& defaults_;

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
    std::shared_ptr<WindowDragStrengths> dragEffect_;
    std::unique_ptr<PlayerTurboPresenter> turbo_;
    std::shared_ptr<QXCompareOverlayView> compare_;
    std::shared_ptr<PlayerFilePanels> filePanels_;
    std::unique_ptr<CaptionsController> captions_;
    std::shared_ptr<PlayerCaptionsHooks> captionsHooks_;
    QPointer<QXPlaybackNoticeView> notice_;  // owned by the root view
    std::unique_ptr<QXPlaybackCursorController> cursor_;
};
