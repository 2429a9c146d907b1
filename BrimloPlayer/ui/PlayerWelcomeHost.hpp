// What a player window does for the welcome screen it shows without media:
// makes it on first use, answers its rows and links, reloads its rows when the
// recent plays change (later, while the window is not visible), offers the
// default-player association when the application is not (or no longer) the
// desktop's default opener, and wakes the volumes of the recent plays so that
// a click on one starts quickly. Every delayed step checks again that the
// window is idle, shows the welcome screen and is visible, and does nothing
// otherwise.
//
// One per window, owned by its PlayerViewController; it reads the engine's
// transport role (whether the window is idle). Main thread; delayed steps hold
// it weakly.
#pragma once

#include "engine/PlayerTransport.hpp"
#include "player/WelcomeScreen.hpp"
#include "shell/QXDefaultPlayer.hpp"

#include "platform/MainExecutor.hpp"

#include <functional>
#include <memory>
#include <string>

class PlaybackIOGate;
class QWidget;
class RecentPlaysWarmer;
struct DefaultPlayerDialogContext;
namespace platform {
class UserDefaults;
}

class PlayerWelcomeHost : public std::enable_shared_from_this<PlayerWelcomeHost> {
public:
    struct Environment {
        // The delayed offer check and recent warm-up; null: neither runs.
        std::shared_ptr<platform::MainExecutor> executor;
        // The window's engine; null while the window has none.
        std::function<PlayerTransport*()> transport;
        std::function<bool()> hasMediaSession;
        // The window is going away: nothing more is warmed.
        std::function<bool()> closing;
        // The window's top-level window; null while the view is in none.
        std::function<QWidget*()> window;
        platform::UserDefaults* defaults = nullptr;
        PlaybackIOGate* gate = nullptr;  // null: the shared gate
        // Made on first show, inside the window's root view.
        std::function<std::shared_ptr<WelcomeScreen>(QWidget* rootView)> make;
        // The screen's actions: a recent play, the open panel, the confirmed clearing of the history.
        std::function<void(const std::string& path)> openRecent;
        std::function<void()> openPanel;
        std::function<void()> clearHistory;
        // The window's transient notice (the association dialogs' results).
        std::function<void(const std::string& text)> showNotice;
        // Null: no default-player offer.
        std::shared_ptr<QXDefaultPlayer::Associations> associations;
        // Null: nothing is warmed.
        std::shared_ptr<RecentPlaysWarmer> recentWarmer;
    };

    static std::shared_ptr<PlayerWelcomeHost> create(Environment environment);
    PlayerWelcomeHost(const PlayerWelcomeHost&) = delete;
    PlayerWelcomeHost& operator=(const PlayerWelcomeHost&) = delete;

    // Shows the screen (made on first use in the root view), with its rows
    // reloaded, the offer check and the recent warm-up scheduled.
    void show(QWidget* rootView);
    void hide();
    bool shown() const { return welcome_ && !welcome_->isHidden(); }
    // The recent plays changed; visible: the window is on screen.
    void recentPlaysChanged(bool visible);
    // The window appeared: rows that changed while it was away reload.
    void appeared();
    // The window came back on a dock click or a launcher reopen.
    void reopened();

    // The screen's actions.
    void setDefault();
    void dismissSetDefault();

    const std::shared_ptr<WelcomeScreen>& screen() const { return welcome_; }
    bool reloadPending() const { return reloadPending_; }

private:
    explicit PlayerWelcomeHost(Environment environment) : env_(std::move(environment)) {}

    void bindActions();
    bool idle() const;
    bool shownInVisibleWindow() const;
    DefaultPlayerDialogContext dialogContext();
    void after(double seconds, std::function<void(PlayerWelcomeHost&)> step);
    void scheduleOfferCheck();
    void armOfferCheck();
    void checkOffer();
    void presentOffer(QXDefaultPlayer::WelcomeOffer offer);
    void showSetDefaultLink();
    void scheduleRecentWarm(bool retry);
    void warmRecents(bool retry);
    platform::UserDefaults& defaults() const;

    Environment env_;
    std::shared_ptr<WelcomeScreen> welcome_;
    bool reloadPending_ = false;
    bool offerCheckPending_ = false;
    int offerRetries_ = 0;
};
