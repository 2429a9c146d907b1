// A window test over a scripted engine: the engine factory, the I/O gate, user
// defaults in a scratch folder, a fake welcome screen, the alerts shown, and
// the window with its view controller and engine once opened. Tearing down
// closes the window first and waits for the resume saves it queued, so they
// land before the defaults go.
#pragma once

#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "ui/PlayerViewController.hpp"
#include "ui/PlayerWindowController.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class ScriptedWindowTest : public ::testing::Test {
protected:
    // What every window of these tests gets; a test adds or replaces entries
    // before it opens the window.
    PlayerViewController::Dependencies scriptedDependencies() {
        PlayerViewController::Dependencies d;
        d.engineFactory = &factory;
        d.mainExecutor = platform::mainExecutor();
        d.gate = &gate;
        d.defaults = &defaults;
        d.makeWelcome = [this](QWidget*) {
            welcome = std::make_shared<FakeWelcomeScreen>();
            return welcome;
        };
        d.presentAlert = [this](const std::string& title, const std::string& message) {
            alerts.push_back(title + ": " + message);
        };
        return d;
    }
    void openWindow(PlayerViewController::Dependencies d) {
        window = PlayerWindowController::create(false, false, std::move(d));
        vc = &window->playerVC();
        core = factory.last();
    }
    void closeWindow() {
        window.reset();
        resumeSaveQueue()->sync([] {});
    }
    void TearDown() override { closeWindow(); }

    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    FakePlayerEngineFactory factory;
    PlaybackIOGate gate;
    std::shared_ptr<FakeWelcomeScreen> welcome;
    std::vector<std::string> alerts;
    std::shared_ptr<PlayerWindowController> window;
    PlayerViewController* vc = nullptr;
    FakePlayerEngine* core = nullptr;
};
