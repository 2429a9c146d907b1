// What a player window does for the welcome screen it shows without media:
// answers its rows and links, offers the default-player association when the
// application is not (or no longer) the desktop's default opener, and wakes
// the volumes of the recent plays so that a click on one starts quickly.
// Every delayed step checks again that the window is idle, shows the welcome
// screen and is visible, and does nothing otherwise. Main thread.
#include "ui/PlayerViewController.hpp"

#include "ui/PlayerView.hpp"

#include "recents/RecentPlays.hpp"
#include "recents/RecentPlaysWarmer.hpp"
#include "support/LocalizedText.hpp"
#include "ui/DefaultPlayerDialogs.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"

#include <QWidget>

namespace {

constexpr double kDefaultPlayerOfferDelaySeconds = 0.6;
constexpr int kDefaultPlayerOfferRetries = 5;
constexpr double kWelcomeWarmDelaySeconds = 0.15;
constexpr double kWelcomeWarmRetrySeconds = 1.2;
constexpr std::size_t kWelcomeWarmCount = 6;

}  // namespace

void PlayerViewController::bindWelcomeActions() {
    if (!welcome_) return;
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    WelcomeScreenActions actions;
    actions.play = [weak](const std::string& path) {
        if (auto self = weak.lock()) self->playWelcomeEntry(path);
    };
    actions.setDefault = [weak] {
        if (auto self = weak.lock()) self->welcomeSetDefault();
    };
    actions.dismissSetDefault = [weak] {
        if (auto self = weak.lock()) self->dismissWelcomeSetDefault();
    };
    // The window's own open panel (remembered folder, warm-up, reuse) and the
    // application's confirmed clearing of this window's history, as the menus do.
    actions.openFile = [weak] {
        if (auto self = weak.lock()) self->perform(player_command::Simple{PlayerSimpleCommand::openPanel});
    };
    actions.clearHistory = [weak] {
        auto self = weak.lock();
        if (self && self->deps_.confirmClearHistory) self->deps_.confirmClearHistory(self);
    };
    welcome_->setWindowActions(std::move(actions));
}

void PlayerViewController::playWelcomeEntry(const std::string& path) { openRecent(path); }

DefaultPlayerDialogContext PlayerViewController::defaultPlayerDialogContext() {
    DefaultPlayerDialogContext context;
    context.associations = deps_.defaultPlayerAssociations;
    context.defaults = &defaults();
    context.executor = mainExecutor();
    context.window = hostWindow();
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    context.showNotice = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->showTransientNotice(text);
    };
    return context;
}

void PlayerViewController::welcomeSetDefault() {
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    default_player_dialogs::presentDialog(defaultPlayerDialogContext(), [weak] {
        auto self = weak.lock();
        if (self && self->welcome_) self->welcome_->hideDefaultLink();
    });
}

void PlayerViewController::dismissWelcomeSetDefault() {
    defaults().set(QXDefaultPlayer::kWelcomeDismissedKey, true);
    if (welcome_) welcome_->showNotice(localizedText("welcome.setDefault.dismissed"));
}

bool PlayerViewController::welcomeShownInVisibleWindow() const {
    QWidget* window = hostWindow();
    return welcome_ && !welcome_->isHidden() && window && window->isVisible() && !window->isMinimized();
}

// ---- Default-player offer -----------------------------------------------------------

void PlayerViewController::scheduleDefaultPlayerOfferCheck() {
    if (!deps_.defaultPlayerAssociations || defaultPlayerOfferCheckPending_) return;
    defaultPlayerOfferCheckPending_ = true;
    defaultPlayerOfferRetries_ = 0;
    armDefaultPlayerOfferCheck();
}

void PlayerViewController::armDefaultPlayerOfferCheck() {
    afterWeakly(kDefaultPlayerOfferDelaySeconds, [](PlayerViewController& self) {
        self.defaultPlayerOfferCheckPending_ = false;
        self.checkDefaultPlayerOffer();
    });
}

void PlayerViewController::checkDefaultPlayerOffer() {
    if (hasMediaSession_ || !welcome_ || welcome_->isHidden()) return;
    // The first window at launch shows its welcome screen before it appears
    // and before its engine exists: a few more looks while it settles.
    if (!core_ || !welcomeShownInVisibleWindow()) {
        if (++defaultPlayerOfferRetries_ <= kDefaultPlayerOfferRetries) {
            defaultPlayerOfferCheckPending_ = true;
            armDefaultPlayerOfferCheck();
        }
        return;
    }
    if (core_->state() != PlayerEngineState::idle) return;
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    QXDefaultPlayer::welcomeOffer(defaults(), deps_.defaultPlayerAssociations, mainExecutor(),
                                  [weak](QXDefaultPlayer::WelcomeOffer offer) {
                                      if (auto self = weak.lock()) self->presentDefaultPlayerOffer(offer);
                                  });
}

void PlayerViewController::presentDefaultPlayerOffer(QXDefaultPlayer::WelcomeOffer offer) {
    if (offer == QXDefaultPlayer::WelcomeOffer::none) return;
    if (!core_ || core_->state() != PlayerEngineState::idle || !welcomeShownInVisibleWindow()) return;
    const bool firstRun = offer == QXDefaultPlayer::WelcomeOffer::setup &&
                          !defaults().boolForKey(QXDefaultPlayer::kPromptShownKey).value_or(false) &&
                          RecentPlays::loadEntries(defaults()).empty();
    if (firstRun) {
        if (platform::log::debugEnabled()) platform::log::debug("[UI] Presenting default-player prompt");
        std::weak_ptr<PlayerViewController> weak = weak_from_this();
        default_player_dialogs::presentFirstRunPrompt(defaultPlayerDialogContext(), [weak](int) {
            if (auto self = weak.lock()) self->showSetDefaultLink();
        });
        return;
    }
    if (platform::log::debugEnabled())
        platform::log::debug("[UI] Showing default-player offer: %s", QXDefaultPlayer::offerName(offer));
    welcome_->setDefaultLinkVisible(localizedText(
        offer == QXDefaultPlayer::WelcomeOffer::restore ? "welcome.restoreDefault" : "defaultPlayer.title"));
}

void PlayerViewController::showSetDefaultLink() {
    if (!core_ || core_->state() != PlayerEngineState::idle || !welcome_ || welcome_->isHidden()) return;
    welcome_->setDefaultLinkVisible(localizedText("defaultPlayer.title"));
}

// ---- Recent volumes -------------------------------------------------------------------

void PlayerViewController::scheduleWelcomeRecentWarm(bool retry) {
    if (!deps_.recentWarmer) return;
    // A newly shown welcome screen: no row has been pointed at yet.
    if (!retry) deps_.recentWarmer->setIntentWarmRequested(false);
    afterWeakly(retry ? kWelcomeWarmRetrySeconds : kWelcomeWarmDelaySeconds,
                [retry](PlayerViewController& self) { self.warmRecentsFromWelcome(retry); });
}

void PlayerViewController::warmRecentsFromWelcome(bool retry) {
    if (hasMediaSession_ || windowDestructionPending_ || !welcomeShownInVisibleWindow()) return;
    PlaybackIOGate& gate = deps_.gate ? *deps_.gate : PlaybackIOGate::shared();
    // Playback elsewhere, or an interaction just now: once more later, then never.
    if (gate.isBusy() || gate.quietUntil() > platform::clock::uptimeSeconds()) {
        if (!retry) scheduleWelcomeRecentWarm(true);
        return;
    }
    std::vector<RecentPlay> entries = RecentPlays::loadEntries(defaults());
    if (entries.size() > kWelcomeWarmCount) entries.resize(kWelcomeWarmCount);
    if (entries.empty()) return;
    deps_.recentWarmer->warmRecents(RecentPlaysWarmer::wakeCandidates(entries, defaults()));
    // A row the pointer rested on since the screen showed already chose the file to warm.
    if (!deps_.recentWarmer->intentWarmRequested()) deps_.recentWarmer->warmFile(entries.front().path, true);
}

void PlayerViewController::refreshWelcomeOnReopen() {
    if (!hasMediaSession_) clearFailureState();
    if (core_ && core_->state() == PlayerEngineState::idle && !hasMediaSession_ && welcome_ && !welcome_->isHidden()) {
        scheduleDefaultPlayerOfferCheck();
        scheduleWelcomeRecentWarm(false);
    }
}
