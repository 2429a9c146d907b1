// The routing between a player window's collaborators: each is made with the
// controller and handed the engine roles it uses and the callbacks through
// which it reads the window's published state and reaches the others. Every
// callback holds the controller weakly and does nothing once it is gone.
// Main thread.
#include "ui/PlayerViewController.hpp"

#include "support/LocalizedText.hpp"
#include "ui/PlayerFilePanels.hpp"
#include "ui/PlayerView.hpp"

#include <utility>

namespace {

// A callback that runs `f` on the controller while it lives.
template <class F>
auto weakly(const std::weak_ptr<PlayerViewController>& weak, F f) {
    // The locked pointer owns the controller until f returns, so a callback that drops the last
    // other owner cannot destroy it halfway through. What f returns is discarded, so a callback
    // whose caller needs an answer goes through asking instead. The generic parameter list lets
    // one such lambda fill std::function members of different signatures, as long as f accepts the
    // arguments.
    return [weak, f](auto&&... args) {
        if (auto self = weak.lock()) f(*self, std::forward<decltype(args)>(args)...);
    };
}

// A reading of the controller while it lives; `gone` once it is gone.
template <class R, class F>
auto asking(const std::weak_ptr<PlayerViewController>& weak, R gone, F f) {
    // The fallback's type fixes R, which is why callers pass static_cast<QWidget*>(nullptr) or an
    // empty std::optional rather than a bare nullptr or nullopt. The answer is converted to R and
    // returned by value, so a string or list read from the controller becomes the caller's own
    // copy.
    return [weak, gone, f](auto&&... args) -> R {
        auto self = weak.lock();
        return self ? R(f(*self, std::forward<decltype(args)>(args)...)) : gone;
    };
}

}  // namespace

// Gives a collaborator one engine interface without tying it to one engine object: the pointer is
// read from core_ at each call. It is null while there is no engine as well as after the
// controller is gone, so a holder has to check it each time and not keep it. Role must be a base
// class of PlayerEngine, because the conversion in asking is an explicit cast that the compiler
// also accepts between unrelated pointer types.
template <class Role>
std::function<Role*()> PlayerViewController::role() {
    return asking(weak_from_this(), static_cast<Role*>(nullptr),
                  [](PlayerViewController& self) { return self.core_.get(); });
}

// Asks at the time of the call; a controller that is gone counts as having no media session.
std::function<bool()> PlayerViewController::sessionProbe() {
    return asking(weak_from_this(), false, [](PlayerViewController& self) { return self.hasMediaSession_; });
}

// The host window is looked up at each call, so a collaborator made before the view sits in a
// window still finds it later. Null means no window or no controller.
std::function<QWidget*()> PlayerViewController::windowProbe() {
    return asking(weak_from_this(), static_cast<QWidget*>(nullptr),
                  [](PlayerViewController& self) { return self.hostWindow(); });
}

// Sends a command back through perform, the same entry the menus, keyboard, control bar and volume
// control share, so none of them needs to know the executor.
std::function<void(const PlayerCommand&)> PlayerViewController::performer() {
    return weakly(weak_from_this(), [](PlayerViewController& self, const PlayerCommand& c) { self.perform(c); });
}

// Must run when a shared_ptr already owns the controller: called from the constructor,
// weak_from_this would be empty and each callback below would stay without effect for good. The
// callbacks look up members such as volume_ or frame_ when they run, so a collaborator may refer
// to one created further down. They do not check those members for null, though, so no callback
// may fire before this method has finished.
void PlayerViewController::makeCollaborators() {
    const std::weak_ptr<PlayerViewController> weak = weak_from_this();
    auto openFile = weakly(weak, [](PlayerViewController& self, const platform::Url& url) { self.open(url); });
    auto interaction = weakly(weak, [](PlayerViewController& self) { self.deferBackgroundWork(); });
    // Takes the controller's openRecent and not recentOpener_ directly, so that the warmer learns
    // the target path before the open starts.
    auto openRecent = weakly(weak, [](PlayerViewController& self, const std::string& path) { self.openRecent(path); });
    // Returns a copy of the path, which stays valid when the controller moves on to another file.
    auto mediaPath =
        asking(weak, std::optional<std::string>{}, [](PlayerViewController& self) { return self.openMediaPath_; });
    auto welcomeScreen = asking(weak, static_cast<WelcomeScreen*>(nullptr),
                                [](PlayerViewController& self) { return self.welcome_->screen().get(); });
    // Without an engine factory the answer is false, the same as for a factory that lacks the full
    // tier.
    auto fullFeatureTier = asking(weak, false, [](PlayerViewController& self) {
        return self.deps_.engineFactory && self.deps_.engineFactory->fullFeatureTier();
    });

    PlayerFailurePresenter::Environment failures;
    failures.executor = mainExecutor();
    failures.window = windowProbe();
    failures.presentAlert = deps_.presentAlert;
    failures.emptyStateShown = deps_.showEmptyState;
    failures.welcome = welcomeScreen;
    // The address of a reference is never null, so the presenter gets null here just when the
    // controller is gone. Asking goes through ensurePlaybackNoticeView, unlike code that merely
    // wants to clear a notice and can look at playbackNotice().
    failures.noticeView = asking(weak, static_cast<QXPlaybackNoticeView*>(nullptr),
                                 [](PlayerViewController& self) { return &self.ensurePlaybackNoticeView(); });
    failures.noticeShown = deps_.showPlaybackNotice;
    failures.warningReported = weakly(
        weak, [](PlayerViewController& self) { self.applyPresentation(presentation_event::RecoverableWarning{}); });
    failures.openRequest = asking(weak, std::optional<platform::Url>{},
                                  [](PlayerViewController& self) { return self.lastOpenRequestURL_; });
    failures.open = openFile;
    failures_ = PlayerFailurePresenter::create(std::move(failures));

    PlayerCommandExecutor::Environment commands;
    commands.transport = role<PlayerTransport>();
    commands.tracks = role<PlayerTracks>();
    commands.picture = role<PlayerPicture>();
    commands.media = role<PlayerMediaStatus>();
    // Collects three readings in one call so that a command is judged on one consistent state.
    // They are filled by position, so their order must match the fields of
    // PlayerCommandWindowFacts. The last one tells whether there is another file to go to: a list
    // of one file gives false, a list of two gives true.
    commands.facts = [weak] {
        auto self = weak.lock();
        if (!self) return PlayerCommandWindowFacts{};
        return PlayerCommandWindowFacts{self->hasMediaSession_, self->volume_->unlocked(),
                                        self->playlist_->mediaList().size() > 1};
    };
    commands.turboIdle = asking(weak, true, [](PlayerViewController& self) { return self.keyboard_->turboIdle(); });
    commands.interaction = interaction;
    commands.setVolume =
        weakly(weak, [](PlayerViewController& self, double percent) { self.volume_->setVolume(percent); });
    // The lock acts on the same volume control whose unlocked() the facts above report, so
    // commands see it without being told separately.
    commands.audioTrackChanging = weakly(weak, [](PlayerViewController& self) { self.volume_->lock(); });
    commands.changed =
        weakly(weak, [](PlayerViewController& self, PlayerCommandEffect effect) { self.commandChanged(effect); });
    commands.windowCommand =
        weakly(weak, [](PlayerViewController& self, PlayerSimpleCommand c) { self.performWindowCommand(c); });
    commands.showControls = weakly(weak, [](PlayerViewController& self) { self.controlBar_->show(); });
    commands_ = std::make_unique<PlayerCommandExecutor>(std::move(commands));

    PlayerWindowObservers::Environment observers;
    observers.executor = mainExecutor();
    observers.picture = role<PlayerPicture>();
    observers.thumbnails = role<PlayerThumbnails>();
    observers.resized = weakly(weak, [](PlayerViewController& self) { self.layoutViews(); });
    observers.resignedKey = weakly(weak, [](PlayerViewController& self) { self.keyboard_->focusLost(); });
    // The position reports make the same call, so admission is requested over and over and from
    // either side, whichever comes first.
    observers.shown = weakly(weak, [](PlayerViewController& self) { self.playlist_->admitPendingScan(); });
    observers.recentPlaysChanged = weakly(
        weak, [](PlayerViewController& self, bool windowVisible) { self.welcome_->recentPlaysChanged(windowVisible); });
    observers_ = PlayerWindowObservers::create(std::move(observers));

    PlayerKeyboard::Environment keys;
    keys.executor = mainExecutor();
    keys.transport = role<PlayerTransport>();
    keys.picture = role<PlayerPicture>();
    keys.defaults = &defaults();
    keys.perform = performer();
    // Returns true only after the welcome screen was asked to play. The check of shown() has to
    // come before screen() is dereferenced, and a running media session leaves the key unused here
    // even if the screen is still up.
    keys.returnPressed = [weak] {
        auto self = weak.lock();
        if (!self || !self->welcome_->shown() || self->hasMediaSession_) return false;
        self->welcome_->screen()->playMostRecent();
        return true;
    };
    keys.isFullScreen = asking(weak, false, [](PlayerViewController& self) { return self.frame_->isFullScreen(); });
    keys.toggleFullScreen = weakly(weak, [](PlayerViewController& self) { self.frame_->toggleFullScreen(); });
    keys.comparisonOffered = fullFeatureTier;
    keys.volumeStep = asking(weak, false, [](PlayerViewController& self, double delta, bool first) {
        return self.volume_->step(delta, first);
    });
    // No hint plays when the release follows no prompt, or when the range is already unlocked.
    keys.volumeUpReleased = weakly(weak, [](PlayerViewController& self) {
        // The volume control shows the boost range the next press opens.
        if (self.volume_->prompted() && !self.volume_->unlocked()) self.controlBar_->playBoostHint();
    });
    keys.deferBackgroundWork = interaction;
    keys.rateChanged = weakly(weak, [](PlayerViewController& self, double rate) {
        self.applyPresentation(presentation_event::PlaybackRateChanged{rate});
    });
    // The executor owns the last relative seek target. The keyboard reads it here, reports the
    // final one through burstEnded, and a coarse seek from the control bar makes the executor
    // forget it, so that later steps do not build on a place the bar has left.
    keys.relativeSeekTarget =
        asking(weak, -1.0, [](PlayerViewController& self) { return self.commands_->lastRelativeSeekTarget(); });
    keys.burstEnded =
        weakly(weak, [](PlayerViewController& self, double target) { self.commands_->burstEnded(target); });
    keyboard_ = PlayerKeyboard::create(std::move(keys));

    PlayerMenus::Environment menus;
    menus.tracks = role<PlayerTracks>();
    menus.picture = role<PlayerPicture>();
    menus.media = role<PlayerMediaStatus>();
    menus.defaults = &defaults();
    menus.perform = performer();
    menus.hasMediaSession = sessionProbe();
    menus.openMediaPath = mediaPath;
    menus.fullFeatureTier = fullFeatureTier;
    // An absent engine gives the same answer as an absent controller, so readings are taken only
    // with an engine present. They are a local snapshot passed by address, which
    // makeMotionPresentation needs just for the length of the call.
    menus.motion = [weak] {
        auto self = weak.lock();
        if (!self || !self->core_) return MotionPresentation::noMedia();
        const PlayerCoreReadings now = self->readings();
        return makeMotionPresentation(self->presentationFacts(), &now);
    };
    menus.activeExternalSubtitle = asking(weak, std::optional<platform::Url>{},
                                          [](PlayerViewController& self) { return self.subtitles_->active(); });
    menus.externalSubtitleCandidates = asking(weak, std::vector<platform::Url>{},
                                              [](PlayerViewController& self) { return self.subtitles_->candidates(); });
    // Looks at the stored pointer and not at captionsController(), which would create the
    // controller merely because a menu asked. Not created yet means not showing.
    menus.captionsShowing = asking(weak, false, [](PlayerViewController& self) {
        return self.captionsControllerStorage_ && self.captionsControllerStorage_->displayActive;
    });
    // The subtitle files hear of the choice before the command goes out; the other way round, the
    // track would be selected while they still count on the earlier choice.
    menus.embeddedSubtitleChosen = weakly(weak, [](PlayerViewController& self, int index) {
        self.subtitles_->embeddedTrackChosen();
        self.perform(player_command::SelectSubtitleTrack{index});
    });
    menus.externalSubtitleChosen =
        weakly(weak, [](PlayerViewController& self, const platform::Url& url) { self.subtitles_->menuChose(url); });
    menus.openRecent = openRecent;
    menus_ = PlayerMenus::create(std::move(menus));

    PlayerRecentOpener::Environment recents;
    recents.executor = mainExecutor();
    recents.probeQueue = deps_.recentProbeQueue;
    recents.defaults = &defaults();
    recents.window = windowProbe();
    // Differs from the shared interaction callback: it only extends the quiet time of the gate,
    // whose quietUntil() the warm-up of recent plays checks before it wakes volumes. Without a
    // gate nothing happens.
    recents.interaction = weakly(weak, [](PlayerViewController& self) {
        if (self.deps_.gate) self.deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    });
    recents.open = openFile;
    recents.welcome = welcomeScreen;
    recentOpener_ = PlayerRecentOpener::create(std::move(recents));

    PlayerControlBar::Environment bar;
    bar.executor = mainExecutor();
    bar.transport = role<PlayerTransport>();
    bar.thumbnails = role<PlayerThumbnails>();
    bar.media = role<PlayerMediaStatus>();
    // Handed over as it is now and not through a callback, so playerView_ must be set before
    // makeCollaborators runs. The same holds for the opening indicators.
    bar.view = playerView_;
    bar.window = windowProbe();
    bar.hasMediaSession = sessionProbe();
    // Falls back to false, while the command executor's reading of the same state falls back to
    // true, so the two cannot simply be merged.
    bar.turboIdle = asking(weak, false, [](PlayerViewController& self) { return self.keyboard_->turboIdle(); });
    bar.perform = performer();
    bar.interaction = interaction;
    // Fills the newly installed bar from the engine's present state instead of leaving it blank
    // until the next report.
    bar.installed = weakly(weak, [](PlayerViewController& self) {
        self.refreshPresentationFromCore();
        // Created at the first installation and kept through later ones. Until then the visibility
        // and full-screen callbacks find it null and skip it.
        if (!self.playbackCursor_)
            self.playbackCursor_ = std::make_unique<QXPlaybackCursorController>(self.playerView_.data());
        self.updateCursorHasVideo();
    });
    bar.installMainMenu = deps_.installMainMenu;
    bar.visibilityChanged = weakly(weak, [](PlayerViewController& self, bool visible) {
        if (self.playbackCursor_) self.playbackCursor_->setChromeHidden(!visible);
    });
    bar.coarseSeekIssued = weakly(weak, [](PlayerViewController& self) { self.commands_->forgetRelativeSeek(); });
    // Position reports leave the timeline alone during a drag, so it is brought up to date here;
    // otherwise it would keep the dragged place until the next report.
    bar.scrubEnded = weakly(weak, [](PlayerViewController& self) {
        if (self.core_) {
            PlayerEngine& core = *self.core_;
            self.applyPresentation(
                presentation_event::TimelineChanged{core.position(), core.duration(), core.playbackRate()});
        }
    });
    bar.volumeChanged = weakly(weak, [](PlayerViewController& self) { self.refreshVolumePresentation(); });
    bar.volumeBoostIntent = weakly(weak, [](PlayerViewController& self) { self.volume_->pushedPastFull(); });
    controlBar_ = PlayerControlBar::create(std::move(bar));

    PlayerVolumeBoost::Environment volume;
    volume.executor = mainExecutor();
    volume.transport = role<PlayerTransport>();
    // The volume control and the executor reach each other: the executor sets the volume through
    // volume_, and the control issues its commands through perform.
    volume.perform = performer();
    volume.changed = weakly(weak, [](PlayerViewController& self) { self.refreshVolumePresentation(); });
    volume.prompted = weakly(weak, [](PlayerViewController& self) { self.controlBar_->show(); });
    volume_ = PlayerVolumeBoost::create(std::move(volume));

    PlayerSubtitleFiles::Environment subtitles;
    subtitles.transport = role<PlayerTransport>();
    subtitles.tracks = role<PlayerTracks>();
    subtitles.hasMediaSession = sessionProbe();
    subtitles.openMediaPath = mediaPath;
    // Null until captions are first used, since this reads the storage without creating the
    // controller.
    subtitles.captions = asking(weak, static_cast<CaptionsController*>(nullptr),
                                [](PlayerViewController& self) { return self.captionsControllerStorage_.get(); });
    subtitles.interaction = interaction;
    subtitles_ = PlayerSubtitleFiles::create(std::move(subtitles));

    PlayerFolderPlaylist::Environment playlist;
    playlist.executor = mainExecutor();
    playlist.media = role<PlayerMediaStatus>();
    playlist.window = windowProbe();
    playlist.openMediaPath = mediaPath;
    playlist.open = openFile;
    // One folder listing serves two purposes: the playlist passes it on so that the subtitle files
    // rank their candidates, which the menus then read. The snapshot is shared and const, so
    // neither side can change it under the other.
    playlist.listed =
        weakly(weak, [](PlayerViewController& self, const std::shared_ptr<const QXDirectoryMediaSnapshot>& listing,
                        const platform::Url& url,
                        const std::string& language) { self.subtitles_->rank(listing, url, language); });
    playlist.index = deps_.directoryIndex;
    playlist_ = PlayerFolderPlaylist::create(std::move(playlist));

    PlayerWelcomeHost::Environment welcome;
    welcome.executor = mainExecutor();
    welcome.transport = role<PlayerTransport>();
    welcome.hasMediaSession = sessionProbe();
    // A controller that is gone counts as closing, so a delayed welcome step that asks afterwards
    // gets the answer that stops it.
    welcome.closing = asking(weak, true, [](PlayerViewController& self) { return self.windowDestructionPending_; });
    welcome.window = windowProbe();
    welcome.defaults = &defaults();
    welcome.gate = deps_.gate;
    welcome.make = deps_.makeWelcome;
    welcome.openRecent = openRecent;
    welcome.openPanel = weakly(
        weak, [](PlayerViewController& self) { self.perform(player_command::Simple{PlayerSimpleCommand::openPanel}); });
    // Written out because confirmClearHistory takes the owning pointer itself, while weakly passes
    // on just a reference.
    welcome.clearHistory = [weak] {
        auto self = weak.lock();
        if (self && self->deps_.confirmClearHistory) self->deps_.confirmClearHistory(self);
    };
    welcome.showNotice =
        weakly(weak, [](PlayerViewController& self, const std::string& text) { self.showTransientNotice(text); });
    welcome.associations = deps_.defaultPlayerAssociations;
    welcome.recentWarmer = deps_.recentWarmer;
    welcome_ = PlayerWelcomeHost::create(std::move(welcome));

    PlayerWindowFrame::Environment frame;
    frame.executor = mainExecutor();
    frame.window = windowProbe();
    frame.fullScreenTransition = weakly(weak, [](PlayerViewController& self, bool transitioning) {
        if (self.playbackCursor_) self.playbackCursor_->setTransitioningFullscreen(transitioning);
    });
    frame_ = PlayerWindowFrame::create(std::move(frame));

    PlayerOpeningIndicators::Environment indicators;
    indicators.executor = mainExecutor();
    indicators.transport = role<PlayerTransport>();
    indicators.view = playerView_;
    indicators_ = PlayerOpeningIndicators::create(std::move(indicators));
}

// Made at the first request, not with the other collaborators, and kept from then on; later calls
// return the same object, which lives as long as the controller holds it.
PlayerFilePanels& PlayerViewController::filePanels() {
    if (filePanels_) return *filePanels_;
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    PlayerFilePanels::Environment environment;
    environment.executor = mainExecutor();
    environment.view =
        asking(weak, static_cast<QWidget*>(nullptr), [](PlayerViewController& self) { return self.view(); });
    environment.window = windowProbe();
    environment.defaults = &defaults();
    environment.openFile = weakly(weak, [](PlayerViewController& self, const platform::Url& url) { self.open(url); });
    environment.subtitleChosen =
        weakly(weak, [](PlayerViewController& self, const platform::Url& url) { self.subtitles_->choose(url); });
    filePanels_ = PlayerFilePanels::create(std::move(environment));
    return *filePanels_;
}

// Creates the captions controller on first use and connects its callbacks once, before the caller
// gets the reference. Code that only wants to know about captions reads captionsControllerStorage_
// instead. A factory in deps_ takes precedence and must return an object, since it is dereferenced
// right away.
CaptionsController& PlayerViewController::captionsController() {
    if (captionsControllerStorage_) return *captionsControllerStorage_;
    captionsControllerStorage_ =
        deps_.makeCaptionsController ? deps_.makeCaptionsController() : std::make_unique<CaptionsController>();
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    captionsControllerStorage_->onDisplayAttached =
        weakly(weak, [](PlayerViewController& self) { self.subtitles_->captionsAttached(); });
    // A subtitle load still under way could otherwise finish after the captions were selected.
    // Without an engine there is nothing to cancel.
    captionsControllerStorage_->onDisplaySelection = weakly(weak, [](PlayerViewController& self) {
        if (self.core_) self.core_->cancelPendingSubtitleLoad();
    });
    return *captionsControllerStorage_;
}
