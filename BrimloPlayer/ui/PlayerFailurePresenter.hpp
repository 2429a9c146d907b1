// How a player window tells the person that playback went wrong or is held
// up: an engine error becomes the empty state with its reason and a retry
// button, or an alert (one at a time: a later failure replaces the texts of
// the alert on screen); a waited file opens again once its index arrives;
// skipped stretches of missing content are announced in grouped notices.
//
// One per window, owned by its PlayerViewController, which hands it the
// window's pieces (welcome screen, notice pill, alerts) as callbacks. Main
// thread; the closures it hands out hold it weakly.
#pragma once

#include "player/PlayerFailureReason.hpp"
#include "player/PlayerFailureTracker.hpp"

#include "platform/Error.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/Url.hpp"

#include <QMessageBox>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;
class QXPlaybackNoticeView;
class WelcomeScreen;

class PlayerFailurePresenter : public std::enable_shared_from_this<PlayerFailurePresenter> {
public:
    struct Environment {
        // Where an alert goes after the callback that caused it.
        std::shared_ptr<platform::MainExecutor> executor;
        // The top-level window alerts attach to; null while the view is in none.
        std::function<QWidget*()> window;
        // The window's alert by title key and message; null: the presenter's own box.
        std::function<void(const std::string& titleKey, const std::string& message)> presentAlert;
        // Told every empty state, with its reason; may be null.
        std::function<void(PlayerFailureReason reason)> emptyStateShown;
        // The window's welcome screen, which holds the empty state; null before it is made.
        std::function<WelcomeScreen*()> welcome;
        // The window's notice pill, made on first use; null once the window goes.
        std::function<QXPlaybackNoticeView*()> noticeView;
        // Told every transient text shown on the pill; may be null.
        std::function<void(const std::string& text)> noticeShown;
        // An engine error arrived: the presentation marks a recoverable warning.
        std::function<void()> warningReported;
        // The window's last open request, which a failure's empty state offers to retry.
        std::function<std::optional<platform::Url>()> openRequest;
        // Opens the file again (the retry).
        std::function<void(const platform::Url& url)> open;
    };

    static std::shared_ptr<PlayerFailurePresenter> create(Environment environment);
    PlayerFailurePresenter(const PlayerFailurePresenter&) = delete;
    PlayerFailurePresenter& operator=(const PlayerFailurePresenter&) = delete;

    // An error the engine reported for the session.
    void engineFailed(const platform::Error& error);
    // The engine refused an open of the request: an alert while a session plays
    // on or for a URL error, else the empty state.
    void openRefused(const platform::Error& error, bool hadSession);
    // The engine entered its failed state: the empty state with the pending reason.
    void showPendingEmptyState();
    // A new open, or a history that was cleared: no failure is shown or pending.
    void clear();

    // The failure alert by its title key: the injected one, else the window's own.
    void presentKeyedAlert(const std::string& titleKey, const std::string& informative);
    // An alert with a message and an informative text, attached to the window
    // (shown first when hidden); the box, owned by Qt, goes when dismissed.
    QMessageBox* presentAlert(const std::string& message, const std::string& informative);

    // Opens the file the empty state offers to retry; nothing without one.
    void retryFailedOpen();
    // The engine's waited source became ready: a file the empty state waits for opens again.
    void waitedSourceReady();
    // The engine still waits for the index of a file whose empty state waits for it.
    void stillWaitingForIndex(bool stalled);
    // The engine skipped missing content; `now` in uptime seconds.
    void skippedMissingContent(double from, double to, bool afterSeek, double now);
    // A session boundary: the next skip starts a new group.
    void resetSkipNotices();

    const std::optional<PlayerFailureReason>& shownFailureReason() const { return shownReason_; }
    const std::optional<platform::Url>& lastFailedOpenURL() const { return lastFailedURL_; }

private:
    explicit PlayerFailurePresenter(Environment environment);
    void showEmptyState(PlayerFailureReason reason);
    void showFailureNoticeInWelcome(const std::string& title, const std::string& detail);
    WelcomeScreen* welcome() const { return env_.welcome ? env_.welcome() : nullptr; }

    Environment env_;
    PlayerFailureTracker tracker_;
    std::optional<platform::Url> lastFailedURL_;
    std::optional<PlayerFailureReason> shownReason_;
    QPointer<QMessageBox> failureAlert_;  // the failure alert on screen, if any
    std::int64_t skipNoticeCount_ = 0;
    double skipNoticeLastAt_ = 0;  // uptime seconds
};
