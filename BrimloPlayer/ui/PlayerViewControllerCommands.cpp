// What a player window carries out itself when a command asks for it (the
// PlayerCommandExecutor resolves and applies the rest): full screen, the
// panels, the folder's previous and next file, media information and
// screenshots; and how the presentation follows a command's effect. Main
// thread.
#include "ui/PlayerViewController.hpp"

#include "support/LocalizedText.hpp"
#include "ui/PlayerFilePanels.hpp"
#include "ui/PlayerMediaInfo.hpp"
#include "ui/PlayerScreenshot.hpp"
#include "ui/PlayerView.hpp"

#include <filesystem>

// Splits the window's part of a command in two: performWindowCommand carries out an action,
// commandChanged brings the display in line with a change. Actions go straight to frame_,
// playlist_ or the file panels, or to showMediaInfo and takeScreenshot, which do nothing while
// core_ is empty. frame_ and playlist_ are used without a null check, so both must be set before a
// command arrives. A screenshot reports back through callbacks that hold the controller weakly.
void PlayerViewController::performWindowCommand(PlayerSimpleCommand command) {
    switch (command) {
    case PlayerSimpleCommand::toggleFullScreen: frame_->toggleFullScreen(); break;
    case PlayerSimpleCommand::screenshot: takeScreenshot(); break;
    case PlayerSimpleCommand::openPanel: filePanels().presentOpenPanel(); break;
    case PlayerSimpleCommand::subtitlePanel: filePanels().presentSubtitlePanel(); break;
    case PlayerSimpleCommand::mediaInfo: showMediaInfo(); break;
    case PlayerSimpleCommand::previousFile: playlist_->openPrevious(); break;
    case PlayerSimpleCommand::nextFile: playlist_->openNext(); break;
    default: break;  // the executor's own
    }
}

void PlayerViewController::commandChanged(PlayerCommandEffect effect) {
    switch (effect) {
    case PlayerCommandEffect::rate:
        // The rate is read back from the engine, so the display shows what the engine holds;
        // without an engine there is no rate to show.
        if (core_) applyPresentation(presentation_event::PlaybackRateChanged{core_->playbackRate()});
        break;
    case PlayerCommandEffect::sound: refreshVolumePresentation(); break;
    case PlayerCommandEffect::motion: refreshMotionPresentation(); break;
    case PlayerCommandEffect::xdr: refreshXdrPresentation(); break;
    }
}

void PlayerViewController::deferBackgroundWork() {
    // The gate is optional, the playlist is not: without a gate only the folder scan is put off.
    if (deps_.gate) deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    playlist_->postponeScan();
}

// ---------------------------------------------------------------------------
// Media information and screenshots

void PlayerViewController::showMediaInfo() {
    if (!core_) return;
    const std::string text = PlayerMediaInfo::text(*core_);
    // The hook replaces the window's own alert and receives the title's key, while the failure
    // presenter gets the localized title.
    if (deps_.presentAlert) {
        deps_.presentAlert("alert.mediaInfo.title", text);
        return;
    }
    failures_->presentAlert(localizedText("alert.mediaInfo.title"), text);
}

void PlayerViewController::takeScreenshot() {
    if (!core_) return;
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    PlayerScreenshot::Environment environment;
    environment.executor = mainExecutor();
    environment.picturesFolder = deps_.picturesFolder;
    environment.saved = [weak](const std::string& written) {
        auto self = weak.lock();
        if (!self) return;
        self->controlBar_->show();
        // The notice names only the folder: "/home/u/Pictures/clip.png" gives "Pictures".
        const std::string folder = std::filesystem::path(written).parent_path().filename().string();
        self->showTransientNotice(fillTextFormat(localizedText("screenshot.notice.savedToFmt"), {folder}));
    };
    environment.failed = [weak] {
        if (auto self = weak.lock()) self->showTransientNotice(localizedText("alert.screenshotFailed"));
    };
    PlayerScreenshot::take(*core_, *core_, std::move(environment));
}
