// The welcome screen a player window shows without a media session, as the
// window drives it: shown or hidden, its recent entries reloaded, a notice line.
// The welcome subsystem implements it; main thread.
#pragma once

#include <functional>
#include <string>

// What the welcome screen's own controls ask of the window.
struct WelcomeScreenActions {
    std::function<void(const std::string& path)> play;  // a recent row
    std::function<void()> setDefault;                   // the set-default link
    std::function<void()> dismissSetDefault;            // the link's dismissal
    std::function<void()> openFile;                     // the open button, the failure notice's Open
    std::function<void()> clearHistory;                 // the clear-history link
};

class WelcomeScreen {
public:
    virtual ~WelcomeScreen() = default;
    virtual bool isHidden() const = 0;
    virtual void setHidden(bool hidden) = 0;
    virtual void reloadEntries() = 0;
    virtual void showNotice(const std::string& text) = 0;
    virtual void removeFailureNotice() = 0;
    // The failure notice of the empty state: a title and a detail text.
    virtual void showFailureNotice(const std::string& /*title*/, const std::string& /*detail*/) {}
    // The same with its retry button: enabled when canRetry, running retry
    // when pressed. A screen without the button shows the texts only.
    virtual void showFailureNotice(const std::string& title, const std::string& detail, bool /*canRetry*/,
                                   std::function<void()> /*retry*/) {
        showFailureNotice(title, detail);
    }
    virtual void setRetryEnabled(bool /*enabled*/) {}
    // The failure notice exists (shown since the last removal).
    virtual bool hasFailureNotice() const { return false; }
    // Starts the most recent play (Return on the welcome screen); nothing
    // without recent plays.
    virtual void playMostRecent() {}
    // The window's answers to the screen's controls, bound once.
    virtual void setWindowActions(WelcomeScreenActions /*actions*/) {}
    // The set-default-player link, shown with that title, or hidden.
    virtual void setDefaultLinkVisible(const std::string& /*title*/) {}
    virtual void hideDefaultLink() {}
};
