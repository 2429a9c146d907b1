// A welcome screen that records what the window asks of it.
#pragma once

#include "player/WelcomeScreen.hpp"

#include <functional>
#include <string>
#include <vector>

// Keeps what the window last set on the welcome screen, and counts or lists the requests that
// leave no state. The failure notice is its text, its retry flag and its retry action: showing
// sets all three, and removing clears them together. The action is only stored, so a test calls
// retry itself to act as the user.
class FakeWelcomeScreen : public WelcomeScreen {
public:
    bool hidden = true;
    int reloads = 0;
    int failureNoticeRemovals = 0;
    std::vector<std::string> notices;
    // The failure notice as last shown: "title / detail"; empty when removed.
    std::string failureNotice;
    bool retryEnabled = false;
    std::function<void()> retry;
    int mostRecentPlays = 0;

    bool isHidden() const override { return hidden; }
    void setHidden(bool h) override { hidden = h; }
    void reloadEntries() override { ++reloads; }
    void showNotice(const std::string& text) override { notices.push_back(text); }
    void removeFailureNotice() override {
        // Counts every request, even when no notice is up.
        ++failureNoticeRemovals;
        failureNotice.clear();
        retry = nullptr;
        retryEnabled = false;
    }
    using WelcomeScreen::showFailureNotice;
    void showFailureNotice(const std::string& title, const std::string& detail, bool canRetry,
                           std::function<void()> action) override {
        // The separator keeps this non-empty even for an empty title and detail, which
        // hasFailureNotice relies on.
        failureNotice = title + " / " + detail;
        retryEnabled = canRetry;
        retry = std::move(action);
    }
    // Changes only the flag; the stored action stays in place.
    void setRetryEnabled(bool enabled) override { retryEnabled = enabled; }
    bool hasFailureNotice() const override { return !failureNotice.empty(); }
    void playMostRecent() override { ++mostRecentPlays; }
    WelcomeScreenActions actions;
    std::string defaultLinkTitle;  // empty: hidden
    void setWindowActions(WelcomeScreenActions a) override { actions = std::move(a); }
    void setDefaultLinkVisible(const std::string& title) override { defaultLinkTitle = title; }
    void hideDefaultLink() override { defaultLinkTitle.clear(); }
};
