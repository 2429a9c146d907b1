// The pointer follows the control bar only while every condition for hiding
// holds, and comes back the moment one fails; the desktop's answers are
// scripted, menus and window events are real Qt ones under the offscreen
// platform.
#include "ui/QXPlaybackCursorController.hpp"

#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "ui/PlayerViewController.hpp"
#include "ui/PlayerWindowController.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// The scripted answers of the desktop. The defaults are the state in which the pointer may hide,
// so a test changes just the one condition it wants to fail.
struct Desktop {
    bool active = true, menu = false, modal = false, button = false, windowOk = true, pointerIn = true;
};

class CursorTest : public ::testing::Test {
protected:
    // The layout makes the view a child of the window, which then deletes it, so the raw pointer
    // needs no cleanup.
    CursorTest() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(view);
        window.resize(320, 180);
        window.show();
    }

    // Builds a controller whose probes read the desktop member at each call, so a test can change
    // an answer after construction. The lambdas capture the fixture, so the controller must not
    // outlive it. With useDefaultClosure the closure stays empty and the controller changes the
    // view's real cursor, while otherwise each hide or show is logged in calls.
    std::unique_ptr<QXPlaybackCursorController> make(bool useDefaultClosure = false) {
        QXPlaybackCursorController::Probe probe;
        probe.applicationActive = [this] { return desktop.active; };
        probe.modalWindowOpen = [this] { return desktop.modal; };
        probe.menuOpen = [this] { return desktop.menu; };
        probe.mouseButtonPressed = [this] { return desktop.button; };
        probe.windowActiveAndVisible = [this](QWidget&) { return desktop.windowOk; };
        probe.pointerInView = [this](QWidget&) { return desktop.pointerIn; };
        std::function<void(bool)> closure;
        if (!useDefaultClosure) closure = [this](bool hidden) { calls.push_back(hidden ? "hide" : "show"); };
        return std::make_unique<QXPlaybackCursorController>(view, closure, probe);
    }

    QWidget window;
    QWidget* view = new QWidget;
    Desktop desktop;
    std::vector<std::string> calls;
};

TEST_F(CursorTest, HidesWithTheControlsOnlyWhenEveryConditionHolds) {
    // Each case breaks one condition. The first six change a desktop answer, which the controller
    // learns of at its next update(), and the last two go through the controller's own setters.
    const struct {
        const char* name;
        void (*spoil)(Desktop&, QXPlaybackCursorController&);
    } cases[] = {
        {"another application is active", [](Desktop& d, QXPlaybackCursorController&) { d.active = false; }},
        {"a menu is open", [](Desktop& d, QXPlaybackCursorController&) { d.menu = true; }},
        {"a modal window is open", [](Desktop& d, QXPlaybackCursorController&) { d.modal = true; }},
        {"a mouse button is held", [](Desktop& d, QXPlaybackCursorController&) { d.button = true; }},
        {"the window is not the active one", [](Desktop& d, QXPlaybackCursorController&) { d.windowOk = false; }},
        {"the pointer is outside the video", [](Desktop& d, QXPlaybackCursorController&) { d.pointerIn = false; }},
        {"full screen is changing", [](Desktop&, QXPlaybackCursorController& c) { c.setTransitioningFullscreen(true); }},
        {"the file has no video", [](Desktop&, QXPlaybackCursorController& c) { c.setHasVideo(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the answer spoiled by the previous case, as the desktop is shared by all rounds
        // of the loop.
        desktop = {};
        calls.clear();
        auto cursor = make();
        cursor->setHasVideo(true);
        cursor->setChromeHidden(false);
        EXPECT_TRUE(calls.empty()) << "the controls show: the pointer stays";
        cursor->setChromeHidden(true);
        ASSERT_EQ(calls, (std::vector<std::string>{"hide"}));
        cursor->update();
        EXPECT_EQ(calls.size(), 1u) << "an unchanged answer calls nothing";

        c.spoil(desktop, *cursor);
        // The setter cases get this update too, and the log must still hold a single show.
        cursor->update();
        EXPECT_EQ(calls, (std::vector<std::string>{"hide", "show"}));

        // Spoiled before the bar hides: the pointer never goes.
        calls.clear();
        // The condition is still broken here. Showing the bar logs nothing because the pointer is
        // already visible, and hiding it logs nothing because the pointer may not go.
        cursor->setChromeHidden(false);
        cursor->setChromeHidden(true);
        EXPECT_TRUE(calls.empty());
    }
}

TEST_F(CursorTest, ClosingTheWindowOrDroppingTheControllerShowsThePointer) {
    {
        auto cursor = make();
        cursor->setHasVideo(true);
        cursor->setChromeHidden(true);
        window.close();
        EXPECT_EQ(calls, (std::vector<std::string>{"hide", "show"}));
        // Closing also drops the video flag, so a later hiding of the controls cannot take the
        // pointer away until a video is reported again.
        EXPECT_FALSE(cursor->hasVideo());
    }
    // Starts a new log after the first controller is gone, so nothing it did on destruction counts
    // below.
    calls.clear();
    window.show();
    {
        auto cursor = make();
        cursor->setHasVideo(true);
        cursor->setChromeHidden(true);
    }
    // Checked after the inner scope because the show comes from the destruction of a controller
    // that still hides the pointer.
    EXPECT_EQ(calls, (std::vector<std::string>{"hide", "show"}));
}

TEST_F(CursorTest, TheBlankPointerComesBackOnTheNextMouseMovement) {
    // True leaves the closure empty, so the test sees the cursor shape set on the view itself.
    auto cursor = make(true);
    cursor->setHasVideo(true);
    cursor->setChromeHidden(true);
    EXPECT_EQ(view->cursor().shape(), Qt::BlankCursor);
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // Sent straight to the view, so the result does not depend on where the real pointer is.
    QApplication::sendEvent(view, &move);
    EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor);
    EXPECT_TRUE(cursor->ownsHiddenCursor()) << "until the next update, as after the system's own unhiding";
    cursor->setChromeHidden(false);
    // Showing the controls runs the decision again, and that clears the ownership left over from
    // the movement.
    EXPECT_FALSE(cursor->ownsHiddenCursor());
}

// The player window tells its controller whether a video plays.
TEST(PlayerWindowCursor, FollowsTheSessionsVideo) {
    platform::ManualScheduler scheduler(1'000'000'000);
    // Installed before the dependencies are filled, since mainExecutor is read from the platform
    // below.
    scheduler.installAsMainExecutor();
    scheduler.installAsUptimeClock();
    brimlo::testing::ScratchDir scratch;
    // Settings go to a file in the scratch folder, so the user's own are not touched.
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    FakePlayerEngineFactory factory;
    PlaybackIOGate gate;
    PlayerViewController::Dependencies d;
    d.engineFactory = &factory;
    d.mainExecutor = platform::mainExecutor();
    d.gate = &gate;
    d.defaults = &defaults;
    d.makeWelcome = [](QWidget*) { return std::make_shared<FakeWelcomeScreen>(); };
    d.sleepOperations = QXPlaybackSleepOperations{};
    auto window = PlayerWindowController::create(false, false, d);
    window->window()->show();
    PlayerViewController& vc = window->playerVC();
    // The window was created without deferring, so its engine already exists and is the last one
    // the factory made.
    FakePlayerEngine* core = factory.last();
    ASSERT_NE(vc.playbackCursor(), nullptr);

    vc.open(platform::Url::fileURL("/m/film.mkv"));
    core->report(PlayerEngineState::playing);
    EXPECT_TRUE(vc.playbackCursor()->hasVideo());
    // Hides the bar directly instead of waiting for its timer. The cursor controller must hear of
    // it through the window's own wiring.
    vc.controlBar().hide();
    EXPECT_TRUE(vc.playbackCursor()->chromeHidden());
    vc.perform(player_command::Simple{PlayerSimpleCommand::playPause});
    EXPECT_FALSE(vc.playbackCursor()->chromeHidden()) << "a command shows the controls";

    // Changing the fake's value tells nobody. The window reads it when the engine reports a state,
    // hence the report after each change.
    core->audioOnlyValue = true;
    core->report(PlayerEngineState::playing);
    EXPECT_FALSE(vc.playbackCursor()->hasVideo()) << "an audio-only file never hides the pointer";
    // Brings the video back first, so that closing the session has a set flag to clear.
    core->audioOnlyValue = false;
    core->report(PlayerEngineState::playing);
    vc.closeSession(false);
    EXPECT_FALSE(vc.playbackCursor()->hasVideo());
    window.reset();
    // The window is gone by now. Waiting for the save queue here lets pending saves finish while
    // the defaults and the scratch folder still exist.
    resumeSaveQueue()->sync([] {});
}

}  // namespace
