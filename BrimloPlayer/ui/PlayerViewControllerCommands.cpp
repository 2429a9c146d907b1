// The single place where a player command takes effect. Keys, the control
// bar, menus, double clicks and the open-document action all hand perform one
// PlayerCommand; it refuses commands that would fight a running turbo gesture,
// completes the command context with what only the window knows (the base of a
// run of relative seeks, where the last coarse seek landed), resolves the
// command and drives the engine, the presentation and the control bar. Main
// thread; a command that cannot apply is dropped silently.
#include "ui/PlayerViewController.hpp"

#include "engine/PlayerEngineReadings.hpp"
#include "player/PlayerEnvironment.hpp"
#include "support/LocalizedText.hpp"
#include "ui/PlayerFilePanels.hpp"
#include "ui/PlayerView.hpp"
#include "ui/PlayerMediaInfo.hpp"
#include "ui/PlayerScreenshot.hpp"

#include "platform/Clock.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <type_traits>

namespace pc = player_command;

namespace {

// A relative seek within this long of the last one builds on its target.
constexpr double kRelativeSeekMemorySeconds = 2.0;
// Commands a running turbo gesture would fight: they are dropped while it runs.
bool blockedByTurbo(const PlayerCommand& command) {
    return std::visit(
        [](const auto& c) -> bool {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, pc::SeekBy> || std::is_same_v<T, pc::SeekTo> ||
                          std::is_same_v<T, pc::SeekCoarse> || std::is_same_v<T, pc::SetRate> ||
                          std::is_same_v<T, pc::StepFrame> || std::is_same_v<T, pc::SetFrameInterpolation>) {
                return true;
            } else if constexpr (std::is_same_v<T, pc::Simple>) {
                return c.command == PlayerSimpleCommand::playPause ||
                       c.command == PlayerSimpleCommand::toggleInterpolation ||
                       c.command == PlayerSimpleCommand::previousFile || c.command == PlayerSimpleCommand::nextFile;
            } else {
                return false;
            }
        },
        command);
}

}  // namespace

void PlayerViewController::perform(const PlayerCommand& command) {
    if (!keyboard_->turboIdle() && blockedByTurbo(command)) return;
    PlayerCommandContext context = makeCommandContext();
    if (const auto* seek = std::get_if<pc::SeekBy>(&command)) {
        const double now = platform::clock::uptimeSeconds();
        if (now - lastRelSeekAt_ < kRelativeSeekMemorySeconds && lastRelSeekTarget_ >= 0) {
            // A quick run of presses builds on the last target, not on a
            // position that has not caught up yet; a forward press after the
            // playhead overtook the last target starts from the playhead.
            context.seekBase = (lastRelSeekTarget_ <= context.position && seek->seconds > 0) ? context.position
                                                                                             : lastRelSeekTarget_;
        }
        context.coarseSeekLanding = player_environment::backstepFixDisabled() || !core_
                                        ? -1
                                        : core_->lastSettledCoarseSeekLandingSeconds();
    }
    const std::optional<PlayerCommand> resolved = resolveCommand(command, context);
    if (!resolved) return;
    applyResolvedCommand(*resolved);
}

PlayerCommandContext PlayerViewController::makeCommandContext() const {
    PlayerCommandWindowFacts facts;
    facts.hasMediaSession = hasMediaSession_;
    facts.volumeBoostUnlocked = volume_->unlocked();
    facts.hasSiblingFiles = playlist_->mediaList().size() > 1;
    if (!core_) return ::makeCommandContext(facts, nullptr);
    const PlayerCoreReadings now = readings();
    return ::makeCommandContext(facts, &now);
}

void PlayerViewController::applyResolvedCommand(const PlayerCommand& resolved) {
    PlayerEngine* core = core_.get();
    bool show = false;
    if (const auto* c = std::get_if<pc::SeekTo>(&resolved)) {
        lastRelSeekTarget_ = -1;
        deferBackgroundWork();
        if (core) core->seekTo(c->position, true, false);
        show = true;
    } else if (const auto* c = std::get_if<pc::SeekCoarse>(&resolved)) {
        lastRelSeekTarget_ = c->position;
        lastRelSeekAt_ = platform::clock::uptimeSeconds();
        deferBackgroundWork();
        if (core) core->seekTo(c->position, false, c->forward);
        show = true;
    } else if (const auto* c = std::get_if<pc::SetRate>(&resolved)) {
        if (core) {
            core->setPlaybackRate(c->rate);
            applyPresentation(presentation_event::PlaybackRateChanged{core->playbackRate()});
        }
        show = true;
    } else if (const auto* c = std::get_if<pc::SetVolume>(&resolved)) {
        volume_->setVolume(c->percent);
        show = true;
    } else if (const auto* c = std::get_if<pc::StepFrame>(&resolved)) {
        deferBackgroundWork();
        if (core) core->stepFrame(c->count);
        show = true;
    } else if (const auto* c = std::get_if<pc::SelectSubtitleTrack>(&resolved)) {
        if (c->index >= 0 && (!core || core->currentSubtitleTrackIndex() != c->index)) deferBackgroundWork();
        if (core) core->selectSubtitleTrackAtIndex(c->index);
    } else if (const auto* c = std::get_if<pc::SelectAudioTrack>(&resolved)) {
        if (!core || core->currentAudioTrackIndex() != c->index) {
            // Another track may be far louder: back to at most 100 %.
            deferBackgroundWork();
            volume_->lock();
        }
        if (core) core->selectAudioTrackAtIndex(c->index);
    } else if (const auto* c = std::get_if<pc::SetSubtitleScale>(&resolved)) {
        if (core) core->setSubtitleScale(c->scale);
    } else if (const auto* c = std::get_if<pc::SetFrameInterpolation>(&resolved)) {
        setFrameInterpolation(c->on);
        show = true;
    } else if (const auto* c = std::get_if<pc::SetXDR>(&resolved)) {
        if (core) core->setXdrEnabled(c->on);
        refreshXdrPresentation();
        show = true;
    } else if (const auto* c = std::get_if<pc::SetRotation>(&resolved)) {
        if (core) core->setRotation(c->value);
    } else if (const auto* c = std::get_if<pc::SetMirror>(&resolved)) {
        if (core) core->setMirror(c->value);
    } else if (const auto* c = std::get_if<pc::Simple>(&resolved)) {
        switch (c->command) {
        case PlayerSimpleCommand::playPause:
            if (core) {
                if (core->state() == PlayerEngineState::ended) deferBackgroundWork();
                core->togglePlayPause();
            }
            show = true;
            break;
        case PlayerSimpleCommand::toggleMute:
            if (core) core->setMuted(!core->isMuted());
            refreshVolumePresentation();
            show = true;
            break;
        case PlayerSimpleCommand::toggleFullScreen: toggleFullScreen(); break;
        case PlayerSimpleCommand::setLoopA:
            if (core) core->setLoopPointA(core->position());
            show = true;
            break;
        case PlayerSimpleCommand::setLoopB:
            if (core) core->setLoopPointB(core->position());
            show = true;
            break;
        case PlayerSimpleCommand::clearLoop:
            if (core) core->clearLoop();
            show = true;
            break;
        case PlayerSimpleCommand::screenshot:
            takeScreenshot();
            break;
        case PlayerSimpleCommand::openPanel:
            filePanels().presentOpenPanel();
            break;
        case PlayerSimpleCommand::subtitlePanel:
            filePanels().presentSubtitlePanel();
            break;
        case PlayerSimpleCommand::mediaInfo:
            showMediaInfo();
            break;
        case PlayerSimpleCommand::previousFile: playlist_->openPrevious(); break;
        case PlayerSimpleCommand::nextFile: playlist_->openNext(); break;
        case PlayerSimpleCommand::toggleInterpolation:
        case PlayerSimpleCommand::toggleXDR:
            break;  // resolved into explicit on/off commands
        }
    }
    // ChangeVolume and SeekBy never come out of resolution.
    if (show) controlBar_->show();
}

void PlayerViewController::setFrameInterpolation(bool on) {
    if (!core_) return;
    const int mode = on && hasMediaSession_ && !core_->audioOnlySession() ? 1 : 0;
    core_->setFrameInterpolationMode(mode);
    refreshMotionPresentation();
}

void PlayerViewController::deferBackgroundWork() {
    if (deps_.gate) deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    playlist_->postponeScan();
}

// ---------------------------------------------------------------------------
// Media information and screenshots

void PlayerViewController::showMediaInfo() {
    if (!core_) return;
    const std::string text = PlayerMediaInfo::text(*core_);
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
        const std::string folder = std::filesystem::path(written).parent_path().filename().string();
        self->showTransientNotice(fillTextFormat(localizedText("screenshot.notice.savedToFmt"), {folder}));
    };
    environment.failed = [weak] {
        if (auto self = weak.lock()) self->showTransientNotice(localizedText("alert.screenshotFailed"));
    };
    PlayerScreenshot::take(*core_, *core_, std::move(environment));
}
