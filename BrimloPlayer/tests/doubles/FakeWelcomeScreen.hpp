// A welcome screen that records what the window asks of it.
#pragma once

#include "player/WelcomeScreen.hpp"

#include <string>
#include <vector>

class FakeWelcomeScreen : public WelcomeScreen {
public:
    bool hidden = true;
    int reloads = 0;
    int failureNoticeRemovals = 0;
    std::vector<std::string> notices;

    bool isHidden() const override { return hidden; }
    void setHidden(bool h) override { hidden = h; }
    void reloadEntries() override { ++reloads; }
    void showNotice(const std::string& text) override { notices.push_back(text); }
    void removeFailureNotice() override { ++failureNoticeRemovals; }
};
