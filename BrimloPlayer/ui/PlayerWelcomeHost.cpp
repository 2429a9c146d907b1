/*
 * Runs the welcome screen of a player window: creates it on first use, fills it with recent plays
 * and wires its buttons to the window's environment. Each show, and each reopening while idle,
 * starts two delayed jobs: a check whether to offer becoming the default player, and a warm-up of
 * recent files. Both run later on the executor, so they look again at the engine, session and
 * window before acting. Callbacks hold the host weakly and do nothing once it is gone.
 */
#include "ui/PlayerWelcomeHost.hpp"

#include "recents/RecentPlays.hpp"
#include "recents/RecentPlaysWarmer.hpp"
#include "support/LocalizedText.hpp"
#include "support/PlaybackIOGate.hpp"
#include "ui/DefaultPlayerDialogs.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"

#include <QWidget>

#include <chrono>
#include <cmath>

namespace {

constexpr double kDefaultPlayerOfferDelaySeconds = 0.6;
constexpr int kDefaultPlayerOfferRetries = 5;
constexpr double kWelcomeWarmDelaySeconds = 0.15;
constexpr double kWelcomeWarmRetrySeconds = 1.2;
constexpr std::size_t kWelcomeWarmCount = 6;

}  // namespace

std::shared_ptr<PlayerWelcomeHost> PlayerWelcomeHost::create(Environment environment) {
    return std::shared_ptr<PlayerWelcomeHost>(new PlayerWelcomeHost(std::move(environment)));
}

platform::UserDefaults& PlayerWelcomeHost::defaults() const {
    return env_.defaults ? *env_.defaults : platform::UserDefaults::standard();
}

// Runs a step on this host after a delay. The posted task holds only a weak pointer, so a pending
// step neither keeps the host alive nor runs after its end. Without an executor the step is
// dropped.
void PlayerWelcomeHost::after(double seconds, std::function<void(PlayerWelcomeHost&)> step) {
    if (!env_.executor) return;
    std::weak_ptr<PlayerWelcomeHost> weak = weak_from_this();
    env_.executor->postAfter(std::chrono::microseconds(std::llround(seconds * 1e6)), [weak, step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

// A window that has no engine yet does not count as idle.
bool PlayerWelcomeHost::idle() const {
    PlayerTransport* transport = env_.transport ? env_.transport() : nullptr;
    return transport && transport->state() == PlayerEngineState::idle;
}

// ---- The screen ----------------------------------------------------------------------

void PlayerWelcomeHost::show(QWidget* rootView) {
    // The screen is made once and its actions bound once; later calls reuse it, reload its entries
    // before unhiding it and schedule the delayed jobs again.
    if (!welcome_ && env_.make) {
        welcome_ = env_.make(rootView);
        bindActions();
    }
    if (!welcome_) return;
    welcome_->reloadEntries();
    welcome_->setHidden(false);
    scheduleOfferCheck();
    scheduleRecentWarm(false);
}

void PlayerWelcomeHost::hide() {
    if (welcome_) welcome_->setHidden(true);
}

void PlayerWelcomeHost::recentPlaysChanged(bool visible) {
    // A hidden screen needs no note of the change, since show() reloads the entries anyway. When
    // it is shown but the caller reports it not visible, the reload waits for appeared().
    if (!shown()) return;
    if (visible) welcome_->reloadEntries();
    else reloadPending_ = true;
}

void PlayerWelcomeHost::appeared() {
    if (!reloadPending_ || !shown()) return;
    reloadPending_ = false;
    welcome_->reloadEntries();
}

void PlayerWelcomeHost::reopened() {
    const bool session = env_.hasMediaSession && env_.hasMediaSession();
    if (idle() && !session && shown()) {
        scheduleOfferCheck();
        scheduleRecentWarm(false);
    }
}

void PlayerWelcomeHost::bindActions() {
    // The screen is kept by this host, so a strong pointer in its callbacks could keep the host
    // alive through its own screen.
    std::weak_ptr<PlayerWelcomeHost> weak = weak_from_this();
    WelcomeScreenActions actions;
    actions.play = [weak](const std::string& path) {
        auto self = weak.lock();
        if (self && self->env_.openRecent) self->env_.openRecent(path);
    };
    actions.setDefault = [weak] {
        if (auto self = weak.lock()) self->setDefault();
    };
    actions.dismissSetDefault = [weak] {
        if (auto self = weak.lock()) self->dismissSetDefault();
    };
    // The window's own open panel (remembered folder, warm-up, reuse) and the
    // application's confirmed clearing of this window's history, as the menus do.
    actions.openFile = [weak] {
        auto self = weak.lock();
        if (self && self->env_.openPanel) self->env_.openPanel();
    };
    actions.clearHistory = [weak] {
        auto self = weak.lock();
        if (self && self->env_.clearHistory) self->env_.clearHistory();
    };
    welcome_->setWindowActions(std::move(actions));
}

DefaultPlayerDialogContext PlayerWelcomeHost::dialogContext() {
    DefaultPlayerDialogContext context;
    context.associations = env_.associations;
    context.defaults = &defaults();
    context.executor = env_.executor;
    context.window = env_.window ? env_.window() : nullptr;
    context.showNotice = env_.showNotice;
    return context;
}

void PlayerWelcomeHost::setDefault() {
    std::weak_ptr<PlayerWelcomeHost> weak = weak_from_this();
    default_player_dialogs::presentDialog(dialogContext(), [weak] {
        auto self = weak.lock();
        if (self && self->welcome_) self->welcome_->hideDefaultLink();
    });
}

void PlayerWelcomeHost::dismissSetDefault() {
    defaults().set(QXDefaultPlayer::kWelcomeDismissedKey, true);
    if (welcome_) welcome_->showNotice(localizedText("welcome.setDefault.dismissed"));
}

// The minimized state is tested separately because Qt still reports a minimized window as visible.
bool PlayerWelcomeHost::shownInVisibleWindow() const {
    QWidget* window = env_.window ? env_.window() : nullptr;
    return shown() && window && window->isVisible() && !window->isMinimized();
}

// ---- Default-player offer -----------------------------------------------------------

void PlayerWelcomeHost::scheduleOfferCheck() {
    // One chain of checks at a time: showing the screen again while a check is pending neither
    // adds a second chain nor resets the retry count.
    if (!env_.associations || offerCheckPending_) return;
    offerCheckPending_ = true;
    offerRetries_ = 0;
    armOfferCheck();
}

void PlayerWelcomeHost::armOfferCheck() {
    after(kDefaultPlayerOfferDelaySeconds, [](PlayerWelcomeHost& self) {
        // Cleared before the check, because checkOffer() sets it again when it arms a retry; the
        // other order would wipe that out.
        self.offerCheckPending_ = false;
        self.checkOffer();
    });
}

void PlayerWelcomeHost::checkOffer() {
    if ((env_.hasMediaSession && env_.hasMediaSession()) || !shown()) return;
    // The first window at launch shows its welcome screen before it appears
    // and before its engine exists: a few more looks while it settles.
    PlayerTransport* transport = env_.transport ? env_.transport() : nullptr;
    if (!transport || !shownInVisibleWindow()) {
        // Five retries follow the first look. With 0.6 s between them, the sixth and last look
        // comes about 3.6 s after scheduling; there the count reaches 6 and the chain ends until
        // the screen is shown or reopened again.
        if (++offerRetries_ <= kDefaultPlayerOfferRetries) {
            offerCheckPending_ = true;
            armOfferCheck();
        }
        return;
    }
    if (transport->state() != PlayerEngineState::idle) return;
    std::weak_ptr<PlayerWelcomeHost> weak = weak_from_this();
    QXDefaultPlayer::welcomeOffer(defaults(), env_.associations, env_.executor,
                                  [weak](QXDefaultPlayer::WelcomeOffer offer) {
                                      if (auto self = weak.lock()) self->presentOffer(offer);
                                  });
}

void PlayerWelcomeHost::presentOffer(QXDefaultPlayer::WelcomeOffer offer) {
    if (offer == QXDefaultPlayer::WelcomeOffer::none) return;
    // The offer arrives through a callback, and a file may have been opened or the window
    // minimized since it was requested, so both conditions are tested again.
    if (!idle() || !shownInVisibleWindow()) return;
    // The full prompt needs a setup offer, no record of an earlier prompt (an unset key counts as
    // none) and an empty history. Any other offer only shows the link on the screen.
    const bool firstRun = offer == QXDefaultPlayer::WelcomeOffer::setup &&
                          !defaults().boolForKey(QXDefaultPlayer::kPromptShownKey).value_or(false) &&
                          RecentPlays::loadEntries(defaults()).empty();
    if (firstRun) {
        if (platform::log::debugEnabled()) platform::log::debug("[UI] Presenting default-player prompt");
        std::weak_ptr<PlayerWelcomeHost> weak = weak_from_this();
        default_player_dialogs::presentFirstRunPrompt(dialogContext(), [weak](int) {
            // The link appears whatever result the prompt reports, as the argument is ignored.
            if (auto self = weak.lock()) self->showSetDefaultLink();
        });
        return;
    }
    if (platform::log::debugEnabled())
        platform::log::debug("[UI] Showing default-player offer: %s", QXDefaultPlayer::offerName(offer));
    welcome_->setDefaultLinkVisible(localizedText(
        offer == QXDefaultPlayer::WelcomeOffer::restore ? "welcome.restoreDefault" : "defaultPlayer.title"));
}

void PlayerWelcomeHost::showSetDefaultLink() {
    // Runs when the prompt calls back, by which time playback may have started or the screen been
    // hidden.
    if (!idle() || !shown()) return;
    welcome_->setDefaultLinkVisible(localizedText("defaultPlayer.title"));
}

// ---- Recent volumes -------------------------------------------------------------------

void PlayerWelcomeHost::scheduleRecentWarm(bool retry) {
    if (!env_.recentWarmer) return;
    // A newly shown welcome screen: no row has been pointed at yet.
    if (!retry) env_.recentWarmer->setIntentWarmRequested(false);
    // A retry keeps the intent flag as it is, so a row pointed at during the wait still decides
    // which file is warmed.
    after(retry ? kWelcomeWarmRetrySeconds : kWelcomeWarmDelaySeconds,
          [retry](PlayerWelcomeHost& self) { self.warmRecents(retry); });
}

void PlayerWelcomeHost::warmRecents(bool retry) {
    if ((env_.hasMediaSession && env_.hasMediaSession()) || (env_.closing && env_.closing()) ||
        !shownInVisibleWindow()) {
        return;
    }
    PlaybackIOGate& gate = env_.gate ? *env_.gate : PlaybackIOGate::shared();
    // Playback elsewhere, or an interaction just now: once more later, then never.
    if (gate.isBusy() || gate.quietUntil() > platform::clock::uptimeSeconds()) {
        // Only the first attempt schedules another: one look after 0.15 s, a second 1.2 s later,
        // and if the gate is still busy or not yet quiet the warm-up is given up.
        if (!retry) scheduleRecentWarm(true);
        return;
    }
    std::vector<RecentPlay> entries = RecentPlays::loadEntries(defaults());
    // Guarded because resize() would otherwise pad a shorter list with blank entries.
    if (entries.size() > kWelcomeWarmCount) entries.resize(kWelcomeWarmCount);
    if (entries.empty()) return;
    // Two stages: the candidates picked from up to six entries go to the warmer first, then the
    // file of the first entry alone is warmed, unless a row has already asked for its own. The
    // empty check above is what allows front() here.
    env_.recentWarmer->warmRecents(RecentPlaysWarmer::wakeCandidates(entries, defaults()));
    // A row the pointer rested on since the screen showed already chose the file to warm.
    if (!env_.recentWarmer->intentWarmRequested()) env_.recentWarmer->warmFile(entries.front().path, true);
}
