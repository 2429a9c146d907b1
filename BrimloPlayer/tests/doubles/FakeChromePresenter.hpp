// A control bar for tests: records every call in order.
#pragma once

#include "player/ChromePresentation.hpp"
#include "player/PlayerChromePresenting.hpp"

#include <string>
#include <vector>

// Notes each call by name in one list, and keeps the values passed to render and layout in lists
// of their own. The nth "render" in calls belongs to the nth entry of rendered, and layout pairs
// with laidOut likewise.
class FakeChromePresenter : public PlayerChromePresenting {
public:
    void render(const ChromePresentation& presentation) override {
        rendered.push_back(presentation);
        calls.push_back("render");
    }
    void show() override { calls.push_back("show"); }
    void hide() override { calls.push_back("hide"); }
    void layout(const ChromeBounds& bounds) override {
        laidOut.push_back(bounds);
        calls.push_back("layout");
    }
    void cancelInteractions() override { calls.push_back("cancelInteractions"); }

    std::vector<ChromePresentation> rendered;
    std::vector<ChromeBounds> laidOut;
    std::vector<std::string> calls;
};
