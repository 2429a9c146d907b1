// The window's side of the menus (PlayerMenus): what the menus read of the
// window and what the person's subtitle choices do to the session. Main thread.
#include "ui/PlayerViewController.hpp"

#include "ui/PlayerView.hpp"

#include "engine/PlayerEngineReadings.hpp"
#include "player/PresentationFromCore.hpp"

// Fills a table of callbacks through which the menus read this window's state and send back
// commands and subtitle choices. The callbacks hold a weak pointer and lock it at each call, so
// they see current state and, once the controller is gone, do nothing or give a neutral answer
// such as null, false or an empty list. The two subtitle choices do more than forward: they also
// update the selection state that the automatic subtitle load checks.
PlayerMenus::Environment PlayerViewController::menusEnvironment() {
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    // Looks the engine up at each call, so a replaced core_ is followed. The raw pointer keeps
    // nothing alive and is for immediate use.
    auto engine = [weak]() -> PlayerEngine* {
        auto self = weak.lock();
        return self ? self->core_.get() : nullptr;
    };
    PlayerMenus::Environment environment;
    environment.tracks = engine;
    environment.picture = engine;
    environment.media = engine;
    environment.defaults = &defaults();
    environment.perform = [weak](const PlayerCommand& command) {
        if (auto self = weak.lock()) self->perform(command);
    };
    environment.hasMediaSession = [weak] {
        auto self = weak.lock();
        return self && self->hasMediaSession_;
    };
    environment.openMediaPath = [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        return self ? self->openMediaPath_ : std::nullopt;
    };
    environment.fullFeatureTier = [weak] {
        auto self = weak.lock();
        return self && self->deps_.engineFactory && self->deps_.engineFactory->fullFeatureTier();
    };
    environment.motion = [weak] {
        auto self = weak.lock();
        if (!self || !self->core_) return MotionPresentation::noMedia();
        const PlayerCoreReadings readings = readingsOf(*self->core_);
        return makeMotionPresentation(self->presentationFacts(), &readings);
    };
    environment.activeExternalSubtitle = [weak]() -> std::optional<platform::Url> {
        auto self = weak.lock();
        return self ? self->activeExternalSubtitleURL_ : std::nullopt;
    };
    environment.externalSubtitleCandidates = [weak] {
        auto self = weak.lock();
        return self ? self->externalSubtitleCandidates_ : std::vector<platform::Url>{};
    };
    environment.captionsShowing = [weak] {
        auto self = weak.lock();
        return self && self->captionsControllerStorage_ && self->captionsControllerStorage_->displayActive;
    };
    environment.embeddedSubtitleChosen = [weak](int index) {
        auto self = weak.lock();
        if (!self) return;
        // Keeps attemptSubtitleAutoload and a candidate load still finishing from overriding this
        // choice.
        self->userTouchedSubtitleSelection_ = true;
        // Cleared so that picking the same external file later loads it again instead of counting
        // as already shown.
        self->activeExternalSubtitleURL_.reset();
        if (self->core_) self->core_->cancelPendingSubtitleLoad();
        if (self->captionsControllerStorage_) self->captionsControllerStorage_->cancelInterfaceTask();
        self->perform(player_command::SelectSubtitleTrack{index});
    };
    environment.externalSubtitleChosen = [weak](const platform::Url& url) {
        auto self = weak.lock();
        if (!self) return;
        // Picking the active file again returns before the touched flag is set and starts no load.
        if (self->activeExternalSubtitleURL_ && self->activeExternalSubtitleURL_->path() == url.path()) {
            // Already shown: only a load still on its way is dropped.
            if (self->core_) self->core_->cancelPendingSubtitleLoad();
            if (self->captionsControllerStorage_) self->captionsControllerStorage_->cancelInterfaceTask();
            return;
        }
        // Checked before the flag is set, so a choice made without a session does not block a
        // later automatic load.
        if (!self->core_ || !self->hasMediaSession_) return;
        self->userTouchedSubtitleSelection_ = true;
        self->loadExternalSubtitle(url);
    };
    environment.openRecent = [weak](const std::string& path) {
        if (auto self = weak.lock()) self->openRecent(path);
    };
    return environment;
}

void PlayerViewController::turboSettingTurnedOff() { keyboard_->endTurboGesture("settings"); }
