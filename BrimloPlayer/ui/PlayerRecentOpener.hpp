// Opening a recent play by its path (the welcome screen's rows, the recent
// menus). Recent files often live on volumes that sleep, were unmounted or
// are gone, so the existence of the file and its folder is checked off the
// main thread first: a file that exists opens, the entry of a file deleted
// from a folder that is still there goes (with a notice), and a missing
// volume is named. A sleeping volume can make that check slow, so the open
// goes ahead anyway after 0.25 s. Tokens make exactly one of the two
// outcomes act, and only for the window's newest request; any other open or
// a close of the window supersedes a request still waiting.
//
// One per window, owned by its PlayerViewController. Main thread, except the
// existence checks (the probe queue) and the removal of the entry (the
// resume-save queue); the closures it hands out hold it weakly.
#pragma once

#include "platform/DispatchQueue.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/Url.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QWidget;
class WelcomeScreen;
namespace platform {
class UserDefaults;
}

class PlayerRecentOpener : public std::enable_shared_from_this<PlayerRecentOpener> {
public:
    struct Environment {
        // Where outcomes and the fallback run; null: nothing opens.
        std::shared_ptr<platform::MainExecutor> executor;
        // Where the existence is checked; null: the user-initiated global queue.
        platform::QueuePtr probeQueue;
        // The recent plays an entry is removed from; must outlive the queued removal.
        platform::UserDefaults* defaults = nullptr;
        // The window, brought forward at the request; null while the view is in none.
        std::function<QWidget*()> window;
        // The request is an interaction (the I/O gate's quiet deadline moves ahead).
        std::function<void()> interaction;
        std::function<void(const platform::Url& url)> open;
        // The welcome screen, which tells of a removed entry or a missing volume.
        std::function<WelcomeScreen*()> welcome;
    };

    static std::shared_ptr<PlayerRecentOpener> create(Environment environment);
    PlayerRecentOpener(const PlayerRecentOpener&) = delete;
    PlayerRecentOpener& operator=(const PlayerRecentOpener&) = delete;

    void openRecent(const std::string& path);
    // Another open or a close: a request still waiting acts no more.
    void supersede() {
        token_ += 1;
        settled_ = token_;
    }
    // The newest request's number (for diagnostics).
    std::int64_t token() const { return token_; }

private:
    struct Probe {
        std::string path;
        bool exists = false;
        bool parentExists = false;
    };
    explicit PlayerRecentOpener(Environment environment);
    static void finishProbe(const Probe& probe);
    void showMissingRemoved();
    void fallback(std::int64_t token, long windowNumber, double requestedAt, const std::string& path);
    QWidget* window() const { return env_.window ? env_.window() : nullptr; }

    Environment env_;
    std::int64_t token_ = 0;
    std::int64_t settled_ = 0;
};
