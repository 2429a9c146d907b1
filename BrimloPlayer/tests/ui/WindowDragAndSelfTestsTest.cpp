// A player window over a scripted engine: which presses on the picture start
// the drag effect (and warm the engine's effect), and the automation
// self-tests: their gate, the seek script's seeks through the control bar,
// and the timeline simulation ending with its window.
#include "ScriptedWindowTest.hpp"
#include "QtTestSupport.hpp"

#include "ui/PlayerControlBar.hpp"
#include "ui/PlayerView.hpp"
#include "ui/WindowOrigin.hpp"

#include "platform/Log.hpp"
#include "platform/VirtualClock.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

// Drives a player window over a fake engine on a virtual clock and checks which mouse presses warm
// the drag effect, when the automation scripts may run and which seeks they make. The fixture
// installs its scheduler as main executor and uptime clock before it opens the window, and
// playFilm then brings the engine to a playing film. Time moves only through scheduler.advance, so
// a test can look just before and just after a script's step is due. The fake engine records seeks
// and effect warm-ups, and the tests read the results there.
class WindowDragAndSelfTests : public ScriptedWindowTest {
protected:
    WindowDragAndSelfTests() : scheduler(1'000'000'000) {
        ::setenv("QX_UI_PIN", "1", 1);
        // Must come before scriptedDependencies, which takes platform::mainExecutor() as it stands
        // at that moment. Installed later, the window would keep the earlier executor and advance
        // would not run its work.
        scheduler.installAsMainExecutor();
        scheduler.installAsUptimeClock();
        openWindow(scriptedDependencies());
        window->window()->resize(800, 450);
        window->window()->show();
    }
    ~WindowDragAndSelfTests() override { ::unsetenv("QX_UI_PIN"); }
    void playFilm() {
        vc->open(platform::Url::fileURL("/m/film.mkv"));
        // A length of 100 makes a percentage of the track equal to the position in it: a click at
        // 60 % must seek to 60. The values are set before playing is reported, so they are there
        // for whoever reads them on the state change.
        core->durationValue = 100;
        core->positionValue = 10;
        core->report(PlayerEngineState::playing);
        scheduler.advance(400ms);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(vc->controlBar().view());
    }

    // The window is closed in TearDown, which runs before the fixture is destroyed, so it is gone
    // before this scheduler is.
    platform::ManualScheduler scheduler;
};

}  // namespace

TEST_F(WindowDragAndSelfTests, OnlyAPlainPressOnAShownPictureStartsTheDragEffect) {
    playFilm();
    PlayerView& view = vc->playerView();
    const QPoint at(200, 150);
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(core->dragEffectPrewarms, 0) << "no picture shown yet in this session";

    // From here on the engine says a picture has been shown, the one thing that differs from the
    // press above.
    core->presentedValue = true;
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(core->dragEffectPrewarms, 1) << "warmed before any movement";
    EXPECT_TRUE(vc->controlBar().isVisible());
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mousePress(&view, Qt::RightButton, Qt::NoModifier, at);
    QTest::mouseRelease(&view, Qt::RightButton, Qt::NoModifier, at);
    // The counter is never reset in this test, so staying at 1 means that the right button added
    // nothing.
    EXPECT_EQ(core->dragEffectPrewarms, 1) << "another button";
    // The second press of a double click.
    QMouseEvent second(QEvent::MouseButtonDblClick, QPointF(at), view.mapToGlobal(QPointF(at)), Qt::LeftButton,
                       Qt::LeftButton, Qt::NoModifier);
    // Sent as a bare event, with no ordinary press beside it that would raise the count by itself.
    QApplication::sendEvent(&view, &second);
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(core->dragEffectPrewarms, 1) << "no tracking for the second press of a double click";
    EXPECT_TRUE(core->dragEffects.empty()) << "the window never moved";
}

// Under Wayland a window's origin is not known: no press starts the effect
// there (and no display link ticks for it); the X server and the offscreen
// platform tell it.
TEST(WindowOrigin, OnlyWaylandPlatformsKeepTheWindowsPlaceToThemselves) {
    struct Case {
        const char* platform;
        bool known;
    };
    // Names with a suffix after "wayland" count as Wayland too, so a comparison with the plain
    // name would not be enough.
    for (const Case& c : {Case{"xcb", true}, Case{"offscreen", true}, Case{"wayland", false},
                          Case{"wayland-egl", false}, Case{"wayland-xcomposite-glx", false}})
        EXPECT_EQ(windowOriginKnownOn(c.platform), c.known) << c.platform;
    EXPECT_TRUE(windowOriginKnown()) << "the tests run on the offscreen platform";
}

TEST_F(WindowDragAndSelfTests, TheScriptsAndTheSimulationActOnlyInAutomationMode) {
    // In automation mode the requests would be honoured and the expectations below would not
    // apply.
    if (platform::log::automationEnabled()) GTEST_SKIP() << "runs without QX_DEBUG and QX_AUTOMATION";
    ::setenv("QX_UI_HOVERTEST", "1", 1);
    ::setenv("QX_UI_SEEKTEST", "1", 1);
    ::setenv("QX_UI_TLSIM", "scrub:16:2", 1);
    // The variables are read once, here, and taken away again at once so that later tests do not
    // see them.
    const PlayerWindowSelfTests::Requests requests = PlayerWindowSelfTests::requestsFromEnvironment();
    ::unsetenv("QX_UI_HOVERTEST");
    ::unsetenv("QX_UI_SEEKTEST");
    ::unsetenv("QX_UI_TLSIM");
    EXPECT_FALSE(requests.any());
    playFilm();
    EXPECT_EQ(vc->controlBar().selfTests(), nullptr);
}

TEST_F(WindowDragAndSelfTests, TheSeekScriptClicksAndDragsTheTrackThroughTheBarsClosures) {
    playFilm();
    // Forgets seeks made while the film was opened, so the first entry is the script's own.
    core->seeks.clear();
    PlayerWindowSelfTests::Requests requests;
    // Filled in by hand, so the script runs here without the environment's automation gate.
    requests.seek = true;
    vc->controlBar().startSelfTests(requests);
    scheduler.advance(1900ms);
    EXPECT_TRUE(core->seeks.empty());
    // The clock now stands 2.1 s after the start; with nothing at 1.9 s, the first click must fall
    // between the two.
    scheduler.advance(200ms);
    ASSERT_FALSE(core->seeks.empty());
    EXPECT_DOUBLE_EQ(core->seeks.front().position, 60) << "the click at 60 %";
    scheduler.advance(3s);
    // At least the click, the start of the drag and one more seek, so that seeks[1] and the drag's
    // end are different entries.
    ASSERT_GE(core->seeks.size(), 3u);
    EXPECT_DOUBLE_EQ(core->seeks[1].position, 30) << "the drag starts at 30 %";
    EXPECT_NEAR(core->seeks.back().position, 70, 1e-9) << "and ends at 70 %";
    EXPECT_FALSE(vc->controlBar().isScrubbing());
}

TEST_F(WindowDragAndSelfTests, TheTimelineSimulationSweepsTheTrackAndEndsWithItsWindow) {
    playFilm();
    core->seeks.clear();
    PlayerWindowSelfTests::Requests requests;
    requests.timeline = timelineSimulationFrom(true, std::string("scrub:16:0.5:0.2:0.8"));
    ASSERT_TRUE(requests.timeline);
    vc->controlBar().startSelfTests(requests);
    // The clock stops at 0.9 s and then, after the next advance, at 1.6 s, on either side of the
    // first tick at 1 s.
    scheduler.advance(900ms);
    EXPECT_TRUE(core->seeks.empty()) << "the first tick comes a second after the start";
    scheduler.advance(700ms);
    ASSERT_FALSE(core->seeks.empty()) << "the sweep scrubs";
    // The sweep is asked to start at 0.2 of the track, which is 20 of 100; the tolerance of 1
    // leaves room for a first step already on its way.
    EXPECT_NEAR(core->seeks.front().position, 20, 1);

    // vc points into the window and must not be used after this. TearDown closes again, which does
    // no harm to an empty pointer.
    closeWindow();
    // Counted after the close, so a seek made while closing would not be taken for a late tick.
    const std::size_t seeks = core->seeks.size();
    scheduler.advance(2s);
    EXPECT_EQ(core->seeks.size(), seeks) << "nothing runs once the window is gone";
}
