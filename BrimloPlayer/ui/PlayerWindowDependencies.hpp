// What a player window needs from the rest of the program; an absent one
// turns its step into nothing. Handed to PlayerViewController::create.
#pragma once

#include "captions/CaptionsController.hpp"
#include "engine/PlayerEngine.hpp"
#include "player/PlayerFailureReason.hpp"
#include "player/QXPlaybackSleepController.hpp"
#include "player/WelcomeScreen.hpp"
#include "shell/QXDefaultPlayer.hpp"
#include "support/PlaybackIOGate.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/MainExecutor.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class PlayerViewController;
class QWidget;
class QXDirectoryMediaIndex;
class RecentPlaysWarmer;
namespace platform {
class UserDefaults;
}

struct PlayerWindowDependencies {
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
    // The caption job queue the window follows; null: the process's.
    CaptionTaskCenter* captionTaskCenter = nullptr;
    // The captions automation script; none: QX_CAPTIONS_AUTO as read for the process.
    std::optional<std::optional<std::string>> captionsAutomationScript;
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
