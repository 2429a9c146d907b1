/*
 * Builds the parts of one player window and connects them through callbacks, so that a part
 * reaches the engine, the window or a sibling without owning it. build() fills an Environment for
 * each part and creates the part from it; siblings are looked up at call time, which lets a part
 * created early refer to one created later. Commands go to the command executor, which hands the
 * window's own back to performWindowCommand(). The file panels, captions controller, notice pill,
 * comparison overlay and pointer controller are made on first use instead. A callback that reaches
 * a later part must not run before build() has created it.
 */
#include "ui/PlayerWindowCollaborators.hpp"

#include "player/PlayerEnvironment.hpp"
#include "recents/RecentPlaysWarmer.hpp"
#include "support/LocalizedText.hpp"
#include "ui/PlayerFilePanels.hpp"
#include "ui/PlayerMediaInfo.hpp"
#include "ui/PlayerScreenshot.hpp"
#include "ui/PointerButtons.hpp"
#include "ui/PlayerView.hpp"
#include "ui/WindowOrigin.hpp"

#include "platform/UserDefaults.hpp"

#include <filesystem>
#include <utility>

namespace {

using Self = PlayerWindowCollaborators;
using Host = PlayerWindowHost;

}  // namespace

// Construction takes two steps because the callbacks made in build() capture weak_from_this(),
// which is still empty inside the constructor. Were build() called from there, no callback would
// ever find this object and each would silently do nothing.
std::shared_ptr<PlayerWindowCollaborators> PlayerWindowCollaborators::create(
    std::weak_ptr<PlayerWindowHost> host, const PlayerWindowDependencies& dependencies, QPointer<PlayerView> view) {
    std::shared_ptr<PlayerWindowCollaborators> parts(
        new PlayerWindowCollaborators(std::move(host), dependencies, std::move(view)));
    parts->build();
    return parts;
}

// The executor and the defaults fall back to the platform's shared ones when the dependencies
// bring none. Both initializers read deps_, so deps_ has to stay declared before them in the
// class: members are initialized in declaration order, not in the order written here.
PlayerWindowCollaborators::PlayerWindowCollaborators(std::weak_ptr<PlayerWindowHost> host,
                                                     const PlayerWindowDependencies& dependencies,
                                                     QPointer<PlayerView> view)
    : host_(std::move(host)), deps_(dependencies), view_(std::move(view)),
      executor_(deps_.mainExecutor ? deps_.mainExecutor : platform::mainExecutor()),
      defaults_(deps_.defaults ? *deps_.defaults : platform::UserDefaults::standard()) {}

// A callback that runs `f` with this object and the host while both live.
template <class F>
auto PlayerWindowCollaborators::weakly(F f) {
    // Both locks are held for the length of the call, so neither object can be destroyed while f
    // runs. Once the last owner lets go, lock() fails even before the destructor body starts, so a
    // part that calls back while being torn down gets no effect rather than a half-destroyed
    // object.
    return [host = host_, parts = weak_from_this(), f](auto&&... args) {
        auto h = host.lock();
        auto p = parts.lock();
        if (h && p) f(*p, *h, std::forward<decltype(args)>(args)...);
    };
}

// A reading through this object and the host while both live; `gone` once either is gone.
template <class R, class F>
auto PlayerWindowCollaborators::asking(R gone, F f) {
    // The result is converted to R explicitly, so f may return a related type, such as a derived
    // pointer. Choose `gone` as the answer that makes the asking part stop or do least: closing
    // reads true, a window reads null, an index reads -1.
    return [host = host_, parts = weak_from_this(), gone, f](auto&&... args) -> R {
        auto h = host.lock();
        auto p = parts.lock();
        return h && p ? R(f(*p, *h, std::forward<decltype(args)>(args)...)) : gone;
    };
}

// Narrows the engine to the one interface a part needs. The engine is fetched anew on each call
// and may be null, so a part should ask again for each use and check the result instead of keeping
// the pointer.
template <class Role>
std::function<Role*()> PlayerWindowCollaborators::role() {
    return asking(static_cast<Role*>(nullptr), [](Self&, Host& h) -> Role* { return h.engine(); });
}

// Gives other parts a way to issue commands without knowing the executor; commands_ is looked up
// when the command arrives, not when the callback is made.
std::function<void(const PlayerCommand&)> PlayerWindowCollaborators::performer() {
    return weakly([](Self& p, Host&, const PlayerCommand& c) { p.commands_->perform(c); });
}

// The order of the blocks matters only for what a create() call uses at once. Callbacks such as
// those reading keyboard_, volume_ or welcome_ dereference the part without a check, so a part
// created earlier must not invoke them from its own create(). Where a null check is present, the
// part is optional or made later.
void PlayerWindowCollaborators::build() {
    // These callbacks are shared by several environments below, so they are copied into each one
    // and must not be moved from.
    auto openFile = weakly([](Self&, Host& h, const platform::Url& url) { h.open(url); });
    auto interaction = weakly([](Self& p, Host&) { p.deferBackgroundWork(); });
    auto openRecent = weakly([](Self& p, Host&, const std::string& path) { p.openRecent(path); });
    auto window = asking(static_cast<QWidget*>(nullptr), [](Self&, Host& h) { return h.hostWindow(); });
    auto hasSession = asking(false, [](Self&, Host& h) { return h.session().hasMediaSession; });
    auto mediaPath = asking(std::optional<std::string>{}, [](Self&, Host& h) { return h.session().openMediaPath; });
    // Two nulls are possible here: the window is gone, or the welcome screen has not been shown
    // yet, since it is made on its first show.
    auto welcomeScreen =
        asking(static_cast<WelcomeScreen*>(nullptr), [](Self& p, Host&) { return p.welcome_->screen().get(); });
    auto fullFeatureTier =
        asking(false, [](Self& p, Host&) { return p.deps_.engineFactory && p.deps_.engineFactory->fullFeatureTier(); });
    auto showControls = weakly([](Self& p, Host&) { p.controlBar_->show(); });
    auto soundChanged = weakly([](Self&, Host& h) { h.presentationChanged(PlayerCommandEffect::sound); });

    PlayerFailurePresenter::Environment failures;
    failures.executor = executor_;
    failures.window = window;
    failures.presentAlert = deps_.presentAlert;
    failures.emptyStateShown = deps_.showEmptyState;
    failures.welcome = welcomeScreen;
    // Asking for the notice view creates it, so the pill comes into being with the first notice
    // that needs it.
    failures.noticeView =
        asking(static_cast<QXPlaybackNoticeView*>(nullptr), [](Self& p, Host&) { return &p.ensureNoticeView(); });
    failures.noticeShown = deps_.showPlaybackNotice;
    failures.warningReported =
        weakly([](Self&, Host& h) { h.applyPresentation(presentation_event::RecoverableWarning{}); });
    failures.openRequest =
        asking(std::optional<platform::Url>{}, [](Self&, Host& h) { return h.session().lastOpenRequestURL; });
    failures.open = openFile;
    failures_ = PlayerFailurePresenter::create(std::move(failures));

    PlayerCommandExecutor::Environment commands;
    commands.transport = role<PlayerTransport>();
    commands.tracks = role<PlayerTracks>();
    commands.picture = role<PlayerPicture>();
    commands.media = role<PlayerMediaStatus>();
    // The facts are read afresh at each request. The last one is true only when the folder list
    // holds more than the one file: a list of one gives false, a list of two gives true.
    commands.facts = asking(PlayerCommandWindowFacts{}, [](Self& p, Host& h) {
        return PlayerCommandWindowFacts{h.session().hasMediaSession, p.volume_->unlocked(),
                                        p.playlist_->mediaList().size() > 1};
    });
    commands.turboIdle = asking(true, [](Self& p, Host&) { return p.keyboard_->turboIdle(); });
    commands.interaction = interaction;
    // Volume runs both ways between two parts: the executor sets it through volume_, and volume_
    // issues its own commands through performer(). Each finds the other at call time, so neither
    // has to exist first.
    commands.setVolume = weakly([](Self& p, Host&, double percent) { p.volume_->setVolume(percent); });
    // Locks volume_ again when the audio track is changing; the unlocked() fact given to the
    // executor above reads the same object.
    commands.audioTrackChanging = weakly([](Self& p, Host&) { p.volume_->lock(); });
    commands.changed = weakly([](Self&, Host& h, PlayerCommandEffect effect) { h.presentationChanged(effect); });
    commands.windowCommand = weakly([](Self& p, Host&, PlayerSimpleCommand c) { p.performWindowCommand(c); });
    commands.showControls = showControls;
    commands_ = std::make_unique<PlayerCommandExecutor>(std::move(commands));

    PlayerWindowObservers::Environment observers;
    observers.executor = executor_;
    observers.picture = role<PlayerPicture>();
    observers.thumbnails = role<PlayerThumbnails>();
    observers.resized = weakly([](Self&, Host& h) { h.layoutViews(); });
    observers.resignedKey = weakly([](Self& p, Host&) { p.keyboard_->focusLost(); });
    observers.shown = weakly([](Self& p, Host&) { p.playlist_->admitPendingScan(); });
    observers.recentPlaysChanged =
        weakly([](Self& p, Host&, bool windowVisible) { p.welcome_->recentPlaysChanged(windowVisible); });
    observers_ = PlayerWindowObservers::create(std::move(observers));

    PlayerKeyboard::Environment keys;
    keys.executor = executor_;
    keys.transport = role<PlayerTransport>();
    keys.picture = role<PlayerPicture>();
    keys.defaults = &defaults_;
    keys.perform = performer();
    // Return is answered here only while the welcome screen is up and no media is open; otherwise
    // false tells the keyboard that nothing was done. shown() is true only if the screen exists,
    // which is why screen() can be dereferenced without a check.
    keys.returnPressed = asking(false, [](Self& p, Host& h) {
        if (!p.welcome_->shown() || h.session().hasMediaSession) return false;
        p.welcome_->screen()->playMostRecent();
        return true;
    });
    keys.isFullScreen = asking(false, [](Self& p, Host&) { return p.frame_->isFullScreen(); });
    keys.toggleFullScreen = weakly([](Self& p, Host&) { p.frame_->toggleFullScreen(); });
    keys.comparisonOffered = fullFeatureTier;
    keys.comparisonChanged = weakly([](Self& p, Host&, bool on) { p.showCompareOverlay(on); });
    keys.volumeStep =
        asking(false, [](Self& p, Host&, double delta, bool first) { return p.volume_->step(delta, first); });
    keys.volumeUpReleased = weakly([](Self& p, Host&) {
        // The volume control shows the boost range the next press opens.
        if (p.volume_->prompted() && !p.volume_->unlocked()) p.controlBar_->playBoostHint();
    });
    keys.deferBackgroundWork = interaction;
    keys.rateChanged =
        weakly([](Self&, Host& h, double rate) { h.applyPresentation(presentation_event::PlaybackRateChanged{rate}); });
    // The keyboard is created before turbo_, hence the check in this and the next two callbacks.
    keys.turboCharging = weakly([](Self& p, Host&, double rate) {
        if (p.turbo_) p.turbo_->charging(rate);
    });
    keys.turboEngaged = weakly([](Self& p, Host&, double from, double to) {
        if (p.turbo_) p.turbo_->engaged(from, to);
    });
    // The motion state is sent again only if turbo had really engaged; a charge that was let go
    // early skips it. The presenter hears of the end in both cases, so that it can close whatever
    // charging() began.
    keys.turboEnded = weakly([](Self& p, Host& h, bool engaged) {
        // The Motion+ chip froze while the controls were locked.
        if (engaged && h.engine()) h.applyPresentation(presentation_event::MotionChanged{h.motionPresentation()});
        if (p.turbo_) p.turbo_->ended(engaged);
    });
    keys.releasedAhead = asking(false, [](Self&, Host& h, std::uint16_t keyCode) { return h.keyReleasedAhead(keyCode); });
    // The executor keeps the target of the last relative seek and the keyboard reads it here,
    // later handing a target back through burstEnded. A coarse seek on the control bar makes the
    // executor forget it, so a target from before that seek is not carried on. -1 is the answer
    // once the window is gone.
    keys.relativeSeekTarget = asking(-1.0, [](Self& p, Host&) { return p.commands_->lastRelativeSeekTarget(); });
    keys.burstEnded = weakly([](Self& p, Host&, double target) { p.commands_->burstEnded(target); });
    keyboard_ = PlayerKeyboard::create(std::move(keys));

    PlayerMenus::Environment menus;
    menus.tracks = role<PlayerTracks>();
    menus.picture = role<PlayerPicture>();
    menus.media = role<PlayerMediaStatus>();
    menus.defaults = &defaults_;
    menus.perform = performer();
    menus.hasMediaSession = hasSession;
    menus.openMediaPath = mediaPath;
    menus.fullFeatureTier = fullFeatureTier;
    menus.motion = asking(MotionPresentation::noMedia(), [](Self&, Host& h) { return h.motionPresentation(); });
    menus.activeExternalSubtitle =
        asking(std::optional<platform::Url>{}, [](Self& p, Host&) { return p.subtitles_->active(); });
    menus.externalSubtitleCandidates =
        asking(std::vector<platform::Url>{}, [](Self& p, Host&) { return p.subtitles_->candidates(); });
    // Looks at captions_ directly instead of calling captions(), so merely opening a menu does not
    // create the controller. The track item below keeps to the same rule.
    menus.captionsShowing = asking(false, [](Self& p, Host&) { return p.captions_ && p.captions_->displayActive; });
    // subtitles_ learns of the embedded choice before the command goes out, so its own state is
    // already up to date while the command is carried out.
    menus.embeddedSubtitleChosen = weakly([](Self& p, Host&, int index) {
        p.subtitles_->embeddedTrackChosen();
        p.commands_->perform(player_command::SelectSubtitleTrack{index});
    });
    menus.externalSubtitleChosen =
        weakly([](Self& p, Host&, const platform::Url& url) { p.subtitles_->menuChose(url); });
    menus.openRecent = openRecent;
    menus.captionsTitle = asking(std::string(), [](Self& p, Host&) { return p.captionsHooks_->menuTitle(); });
    menus.captionsEnabled = asking(false, [](Self& p, Host&) { return p.captionsHooks_->menuEnabled(); });
    menus.captionsCommand = weakly([](Self& p, Host&) { p.captionsHooks_->presentCaptions(); });
    // The item is absent when no controller has been made yet or when the controller has no
    // generated track to offer; the menu needs no other test.
    menus.captionsTrackItem = asking(std::optional<PlayerMenus::Environment::CaptionsTrackItem>{},
                                     [](Self& p, Host&) -> std::optional<PlayerMenus::Environment::CaptionsTrackItem> {
                                         if (!p.captions_) return std::nullopt;
                                         const auto item = p.captions_->generatedTrackMenuItem();
                                         if (!item) return std::nullopt;
                                         return PlayerMenus::Environment::CaptionsTrackItem{item->title, item->on};
                                     });
    menus.captionsTrackChosen = weakly([](Self& p, Host&) {
        if (p.captions_) p.captions_->reattachAction();
    });
    menus_ = PlayerMenus::create(std::move(menus));

    PlayerRecentOpener::Environment recents;
    recents.executor = executor_;
    recents.probeQueue = deps_.recentProbeQueue;
    recents.defaults = &defaults_;
    recents.window = window;
    // Opening a recent play only extends the quiet time. It does not use the shared interaction
    // callback, which would also postpone the folder scan.
    recents.interaction = weakly([](Self& p, Host&) { p.extendQuiet(); });
    recents.open = openFile;
    recents.welcome = welcomeScreen;
    recentOpener_ = PlayerRecentOpener::create(std::move(recents));

    PlayerControlBar::Environment bar;
    bar.executor = executor_;
    bar.transport = role<PlayerTransport>();
    bar.thumbnails = role<PlayerThumbnails>();
    bar.media = role<PlayerMediaStatus>();
    bar.view = view_;
    bar.window = window;
    bar.hasMediaSession = hasSession;
    bar.turboIdle = asking(false, [](Self& p, Host&) { return p.keyboard_->turboIdle(); });
    bar.perform = performer();
    bar.interaction = interaction;
    // The pointer controller is first made here, once the bar is installed. It is told false
    // because the bar reports its own visibility through visibilityChanged from then on.
    bar.installed = weakly([](Self& p, Host& h) {
        h.refreshPresentation();
        p.ensureCursor(false);
    });
    bar.installMainMenu = deps_.installMainMenu;
    // The bar may show or hide before the pointer controller exists; such a change is dropped, and
    // ensureCursor(true) can read the state from the bar instead.
    bar.visibilityChanged = weakly([](Self& p, Host&, bool visible) {
        if (p.cursor_) p.cursor_->setChromeHidden(!visible);
    });
    bar.coarseSeekIssued = weakly([](Self& p, Host&) { p.commands_->forgetRelativeSeek(); });
    // After a scrub the timeline is set from what the engine reports, not from where the pointer
    // let go, so the two agree again.
    bar.scrubEnded = weakly([](Self&, Host& h) {
        if (PlayerEngine* core = h.engine()) {
            h.applyPresentation(
                presentation_event::TimelineChanged{core->position(), core->duration(), core->playbackRate()});
        }
    });
    bar.volumeChanged = soundChanged;
    bar.volumeBoostIntent = weakly([](Self& p, Host&) { p.volume_->pushedPastFull(); });
    controlBar_ = PlayerControlBar::create(std::move(bar));

    WindowDragStrengths::Environment drag;
    drag.windowOrigin = [window]() -> std::optional<DragEffectPoint> {
        QWidget* w = window();
        // Without a known origin no press starts the effect, so no link ticks.
        if (!w || !windowOriginKnown()) return std::nullopt;
        return DragEffectPoint{double(w->x()), double(w->y())};
    };
    drag.fullScreen = [window] {
        QWidget* w = window();
        return w && w->isFullScreen();
    };
    drag.leftButtonHeld = &leftPointerButtonHeld;
    // view_ is a QPointer and turns null when Qt destroys the view, so the effect falls back to a
    // fixed scale, and makeLink below yields no link, instead of touching a dead widget.
    drag.scale = [view = view_] { return view ? view->backingScaleFactor() : PlayerView::kScaleWithoutWindow; };
    drag.makeLink = [view = view_](platform::DisplayLink::Callback tick) -> std::shared_ptr<platform::DisplayLink> {
        return view ? view->makeDisplayLink(std::move(tick)) : nullptr;
    };
    dragEffect_ = WindowDragStrengths::create(std::move(drag));
    // The engine draws the effect; without one nothing is drawn.
    dragEffect_->apply = [picture = role<PlayerPicture>()](float blur, float color, DragEffectPoint anchor) {
        if (PlayerPicture* p = picture()) p->setWindowDragEffectStrength(blur, color, PixelSize{anchor.x, anchor.y});
    };

    PlayerTurboPresenter::Environment turbo;
    turbo.overlayParent = [view = view_]() -> platform::ui::View* {
        return view ? &view->controlsHost().contentView() : nullptr;
    };
    turbo.bar = asking(static_cast<QXChromeView*>(nullptr),
                       [](Self& p, Host&) { return p.controlBar_ ? p.controlBar_->view() : nullptr; });
    turbo_ = std::make_unique<PlayerTurboPresenter>(std::move(turbo));

    PlayerVolumeBoost::Environment volume;
    volume.executor = executor_;
    volume.transport = role<PlayerTransport>();
    volume.perform = performer();
    volume.changed = soundChanged;
    volume.prompted = showControls;
    volume_ = PlayerVolumeBoost::create(std::move(volume));

    PlayerSubtitleFiles::Environment subtitles;
    subtitles.transport = role<PlayerTransport>();
    subtitles.tracks = role<PlayerTracks>();
    subtitles.hasMediaSession = hasSession;
    subtitles.openMediaPath = mediaPath;
    subtitles.captions =
        asking(static_cast<CaptionsController*>(nullptr), [](Self& p, Host&) { return p.captions_.get(); });
    subtitles.interaction = interaction;
    subtitles_ = PlayerSubtitleFiles::create(std::move(subtitles));

    PlayerFolderPlaylist::Environment playlist;
    playlist.executor = executor_;
    playlist.media = role<PlayerMediaStatus>();
    playlist.window = window;
    playlist.openMediaPath = mediaPath;
    playlist.open = openFile;
    // The listing the playlist has already made of the folder is passed on to rank the subtitle
    // files, so subtitles_ is handed the same snapshot that the playlist saw.
    playlist.listed = weakly([](Self& p, Host&, const std::shared_ptr<const QXDirectoryMediaSnapshot>& listing,
                                const platform::Url& url,
                                const std::string& language) { p.subtitles_->rank(listing, url, language); });
    playlist.index = deps_.directoryIndex;
    playlist_ = PlayerFolderPlaylist::create(std::move(playlist));

    PlayerWelcomeHost::Environment welcome;
    welcome.executor = executor_;
    welcome.transport = role<PlayerTransport>();
    welcome.hasMediaSession = hasSession;
    // A window that no longer exists counts as closing; answering false here would let a delayed
    // warm-up go on for it.
    welcome.closing = asking(true, [](Self&, Host& h) { return h.session().windowClosing; });
    welcome.window = window;
    welcome.defaults = &defaults_;
    welcome.gate = deps_.gate;
    welcome.make = deps_.makeWelcome;
    welcome.openRecent = openRecent;
    // Goes through the executor like any other command and comes back by way of windowCommand to
    // performWindowCommand(), which presents the panel.
    welcome.openPanel =
        weakly([](Self& p, Host&) { p.commands_->perform(player_command::Simple{PlayerSimpleCommand::openPanel}); });
    welcome.clearHistory = weakly([](Self&, Host& h) { h.confirmClearHistory(); });
    welcome.showNotice = weakly([](Self& p, Host&, const std::string& text) { p.showTransientNotice(text); });
    welcome.associations = deps_.defaultPlayerAssociations;
    welcome.recentWarmer = deps_.recentWarmer;
    welcome_ = PlayerWelcomeHost::create(std::move(welcome));

    PlayerWindowFrame::Environment frame;
    frame.executor = executor_;
    frame.window = window;
    frame.fullScreenTransition = weakly([](Self& p, Host&, bool transitioning) {
        if (p.cursor_) p.cursor_->setTransitioningFullscreen(transitioning);
    });
    frame_ = PlayerWindowFrame::create(std::move(frame));

    PlayerCaptionsHooks::Environment captions;
    captions.executor = executor_;
    captions.hasMediaSession = hasSession;
    captions.window = window;
    captions.contentView = asking(static_cast<QWidget*>(nullptr), [](Self&, Host& h) { return h.view(); });
    captions.mediaList = asking(std::vector<platform::Url>{}, [](Self& p, Host&) { return p.playlist_->mediaList(); });
    captions.currentMediaIndex = asking(-1, [](Self& p, Host&) { return p.playlist_->currentIndex(); });
    captions.externalSubtitleCandidates =
        asking(std::vector<platform::Url>{}, [](Self& p, Host&) { return p.subtitles_->candidates(); });
    captions.activeExternalSubtitle =
        asking(std::optional<platform::Url>{}, [](Self& p, Host&) { return p.subtitles_->active(); });
    // Only asked while the host lives: the hooks belong to this object.
    captions.controller = [parts = weak_from_this()]() -> CaptionsController& { return parts.lock()->captions(); };
    captions.existingController =
        asking(static_cast<CaptionsController*>(nullptr), [](Self& p, Host&) { return p.captions_.get(); });
    captions.defaults = &defaults_;
    // A script given in the dependencies takes the place of the request read from the player's
    // environment, which is then not consulted.
    captions.automationScript = deps_.captionsAutomationScript ? *deps_.captionsAutomationScript
                                                                : player_environment::captionsAutomationRequest();
    captions.center = deps_.captionTaskCenter;
    captionsHooks_ = PlayerCaptionsHooks::create(std::move(captions));

    PlayerOpeningIndicators::Environment indicators;
    indicators.executor = executor_;
    indicators.transport = role<PlayerTransport>();
    indicators.view = view_;
    indicators_ = PlayerOpeningIndicators::create(std::move(indicators));
}

// Made on the first panel request and kept from then on. Code that only needs to end a
// presentation should test filePanels_ instead, as endOpenPanelPresentation() does, so that it
// creates nothing.
PlayerFilePanels& PlayerWindowCollaborators::filePanels() {
    if (filePanels_) return *filePanels_;
    PlayerFilePanels::Environment environment;
    environment.executor = executor_;
    environment.view = asking(static_cast<QWidget*>(nullptr), [](Self&, Host& h) { return h.view(); });
    environment.window = asking(static_cast<QWidget*>(nullptr), [](Self&, Host& h) { return h.hostWindow(); });
    environment.defaults = &defaults_;
    environment.openFile = weakly([](Self&, Host& h, const platform::Url& url) { h.open(url); });
    environment.subtitleChosen = weakly([](Self& p, Host&, const platform::Url& url) { p.subtitles_->choose(url); });
    filePanels_ = PlayerFilePanels::create(std::move(environment));
    return *filePanels_;
}

// Creates the controller on first use. It needs captionsHooks_ and so must not be called before
// build() has made them. captions_ is assigned before the wiring, so a call that comes back here
// during makePresenter() gets the same controller and not a second one.
CaptionsController& PlayerWindowCollaborators::captions() {
    if (captions_) return *captions_;
    captions_ = deps_.makeCaptionsController ? deps_.makeCaptionsController() : std::make_unique<CaptionsController>();
    captions_->onDisplayAttached = weakly([](Self& p, Host&) { p.subtitles_->captionsAttached(); });
    // Once a captions display is selected, a subtitle load still waiting in the engine is
    // cancelled, so that it cannot arrive afterwards and compete with the selection.
    captions_->onDisplaySelection = weakly([](Self&, Host& h) {
        if (PlayerEngine* core = h.engine()) core->cancelPendingSubtitleLoad();
    });
    captions_->presenter = captionsHooks_->makePresenter();
    // Without a task center in the dependencies the controller keeps the one it came with.
    if (deps_.captionTaskCenter) captions_->taskCenter = deps_.captionTaskCenter;
    return *captions_;
}

// ---------------------------------------------------------------------------
// The notice pill and the pointer

QXPlaybackNoticeView& PlayerWindowCollaborators::ensureNoticeView() {
    if (notice_) return *notice_;
    auto host = host_.lock();
    QWidget* root = host ? host->view() : nullptr;
    // With a root view, Qt's parent and child rule makes that view the owner, so the notice is
    // destroyed with it and must not be deleted here.
    auto* notice = new QXPlaybackNoticeView(root);  // above the views added before it
    notice_ = notice;
    // The window frame of this platform lies outside the content: nothing of
    // the view is under a title bar.
    if (root) notice->layoutIn(root->rect(), 0);
    return *notice;
}

// Switching off only hides the overlay; the object stays for the next time. Switching on without a
// view does nothing.
void PlayerWindowCollaborators::showCompareOverlay(bool on) {
    if (!on) {
        if (compare_) compare_->setHidden(true);
        return;
    }
    if (!view_) return;
    platform::ui::View& parent = view_->controlsHost().contentView();
    if (!compare_) {
        compare_ = std::make_shared<QXCompareOverlayView>(localizedText("compare.original"),
                                                          localizedText("compare.interp2x"));
    }
    // Above everything in the view, the bar included.
    if (compare_->superview()) compare_->removeFromSuperview();
    parent.addSubview(compare_);
    // Unhide before laying out: layoutCompareOverlay() returns at once for a hidden overlay, so
    // the reverse order would leave it with its old size.
    compare_->setHidden(false);
    layoutCompareOverlay();
}

// A resize while the overlay is hidden is skipped on purpose of cost alone: showing it lays it out
// against the bounds of that moment.
void PlayerWindowCollaborators::layoutCompareOverlay() {
    if (!compare_ || compare_->isHidden() || !compare_->superview()) return;
    compare_->layoutIn(compare_->superview()->bounds(), 0);
}

// A notice goes to one place on screen: the welcome screen while that is up, otherwise the pill.
// The showPlaybackNotice hook is told only in the second case.
void PlayerWindowCollaborators::showTransientNotice(const std::string& text) {
    if (welcome_->shown()) {
        welcome_->screen()->showNotice(text);
        return;
    }
    ensureNoticeView().showTransient(text);
    if (deps_.showPlaybackNotice) deps_.showPlaybackNotice(text);
}

// followBar counts only in the call that creates the controller; later calls just refresh whether
// there is video.
void PlayerWindowCollaborators::ensureCursor(bool followBar) {
    if (!cursor_) {
        cursor_ = std::make_unique<QXPlaybackCursorController>(view_.data());
        // Until the control bar shows, the pointer counts it as hidden.
        if (followBar) cursor_->setChromeHidden(!controlBar_->isVisible());
    }
    updateCursorHasVideo();
}

void PlayerWindowCollaborators::updateCursorHasVideo() {
    // A media session with video: what lets the pointer hide.
    auto host = host_.lock();
    if (!cursor_ || !host) return;
    const PlayerEngine* core = host->engine();
    // Only an engine that reports an audio-only session rules video out. An open session with no
    // engine yet gives true, the same session with audio alone gives false, and no session gives
    // false whatever the engine says.
    cursor_->setHasVideo(host->session().hasMediaSession && !(core && core->audioOnlySession()));
}

// ---------------------------------------------------------------------------
// Session boundaries

bool PlayerWindowCollaborators::resetForSessionBoundary() {
    if (notice_) notice_->clearAll();
    failures_->resetSkipNotices();
    // The key repeat is cancelled first because its result, the playing state handed to the
    // caller, has to be taken before the bar's interactions and the remaining key gestures are
    // ended.
    const bool wasPlaying = keyboard_->cancelRepeatForSessionBoundary();
    controlBar_->cancelInteractions();
    keyboard_->endGesturesForSessionBoundary();
    return wasPlaying;
}

void PlayerWindowCollaborators::resetSessionFiles(bool forgetChoice) {
    subtitles_->reset(forgetChoice);
}

void PlayerWindowCollaborators::endOpenPanelPresentation() {
    if (filePanels_) filePanels_->endOpenPanelPresentation();
}

void PlayerWindowCollaborators::openRecent(const std::string& path) {
    // The file being opened keeps its warm-up going while playback starts.
    if (deps_.recentWarmer) deps_.recentWarmer->setRecentOpenTargetPath(path);
    recentOpener_->openRecent(path);
}

// Asks the gate to hold background reading back for a while after an interaction; without a gate
// in the dependencies nothing happens.
void PlayerWindowCollaborators::extendQuiet() const {
    if (deps_.gate) deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
}

// The answer to viewer activity: it extends the quiet time and also pushes back a folder scan, so
// neither competes with playback at that moment.
void PlayerWindowCollaborators::deferBackgroundWork() {
    extendQuiet();
    playlist_->postponeScan();
}

// ---------------------------------------------------------------------------
// The window's own commands

void PlayerWindowCollaborators::performWindowCommand(PlayerSimpleCommand command) {
    // Reached through the executor's windowCommand callback. A new command that belongs to the
    // window needs a case here, since the default drops it without a sign.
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

void PlayerWindowCollaborators::showMediaInfo() {
    auto host = host_.lock();
    PlayerEngine* core = host ? host->engine() : nullptr;
    if (!core) return;
    const std::string text = PlayerMediaInfo::text(*core);
    if (deps_.presentAlert) {
        // The hook receives the text key as its title, while the presenter below receives the
        // localized title. Code behind the hook must not expect display text there.
        deps_.presentAlert("alert.mediaInfo.title", text);
        return;
    }
    failures_->presentAlert(localizedText("alert.mediaInfo.title"), text);
}

void PlayerWindowCollaborators::takeScreenshot() {
    auto host = host_.lock();
    PlayerEngine* core = host ? host->engine() : nullptr;
    if (!core) return;
    PlayerScreenshot::Environment environment;
    environment.executor = executor_;
    environment.picturesFolder = deps_.picturesFolder;
    // The notice names only the folder that holds the picture: for /data/Shots/a.png,
    // parent_path() gives /data/Shots and filename() gives Shots.
    environment.saved = weakly([](Self& p, Host&, const std::string& written) {
        p.controlBar_->show();
        const std::string folder = std::filesystem::path(written).parent_path().filename().string();
        p.showTransientNotice(fillTextFormat(localizedText("screenshot.notice.savedToFmt"), {folder}));
    });
    environment.failed = weakly([](Self& p, Host&) { p.showTransientNotice(localizedText("alert.screenshotFailed")); });
    // The engine is passed twice because it fills two separate parameters of take(). The callbacks
    // are weak, so a picture finished after the window has gone brings up no notice.
    PlayerScreenshot::take(*core, *core, std::move(environment));
}
