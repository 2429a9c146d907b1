/*
 * Checks how PlayerWindowController sizes, places, shows, closes and reopens its window, with a
 * fake engine factory and a fake welcome screen behind the view controller. The fixture installs a
 * manual scheduler as the main executor and hands it out through deps(), so each test builds
 * controllers from the same set of doubles. Expected geometry is computed from the primary
 * screen's available area rather than written as fixed numbers, except for the small 640 by 360
 * size. The last tests follow the lifetime of the media session, the welcome screen and the view
 * once the window closes or is destroyed.
 */
#include "ui/PlayerWindowController.hpp"

#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "ui/MenuRouter.hpp"
#include "ui/QtTestSupport.hpp"

#include "platform/VirtualClock.hpp"

#include <QGuiApplication>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class PlayerWindowControllerTest : public ::testing::Test {
protected:
    // The scheduler must be installed before deps() runs, because deps() copies whatever
    // platform::mainExecutor() returns at that moment.
    PlayerWindowControllerTest() { scheduler.installAsMainExecutor(); }

    // The engine factory and the gate are passed as plain pointers to fixture members. Controllers
    // are locals of the test bodies, so they are gone before those members are destroyed.
    PlayerViewController::Dependencies deps() {
        PlayerViewController::Dependencies d;
        d.engineFactory = &factory;
        d.mainExecutor = platform::mainExecutor();  // the scheduler
        d.gate = &gate;
        // Keeps a shared reference so the test can inspect the screen the controller was given. It
        // stays null until a welcome screen is asked for, and a later request, even from another
        // controller, replaces it.
        d.makeWelcome = [this](QWidget*) {
            welcome = std::make_shared<FakeWelcomeScreen>();
            return welcome;
        };
        return d;
    }
    // The available geometry leaves out areas the desktop reserves, so its centre can differ from
    // that of the full screen.
    QRect visible() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
    static QSize contentOf(const PlayerWindowController& c) { return c.window()->size(); }

    FakePlayerEngineFactory factory;
    // The main thread on virtual time: later steps run only when the test advances it.
    platform::ManualScheduler scheduler;
    PlaybackIOGate gate;
    std::shared_ptr<FakeWelcomeScreen> welcome;
};

TEST_F(PlayerWindowControllerTest, CreatesAHiddenCentredWindowOfTheInitialSize) {
    auto controller = PlayerWindowController::create(false, false, deps());
    PlayerWindow* window = controller->window();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(contentOf(*controller), QSize(640, 360));
    EXPECT_EQ(window->windowTitle(), "Brimlo");
    EXPECT_EQ(window->minimumSize(), QSize(480, 270));
    EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(window->frameGeometry().center(), visible().center());
    // The view controller's view fills the window; its core exists unless deferred.
    EXPECT_TRUE(controller->playerVC().isViewLoaded());
    EXPECT_EQ(controller->playerVC().view()->parentWidget(), window);
    EXPECT_NE(controller->playerVC().core(), nullptr);
    EXPECT_EQ(controller->playerVC().initialContentSize(), (WindowSize{640, 360}));

    // The first argument defers the engine: with true the controller exists but its core is still
    // null.
    auto deferred = PlayerWindowController::create(true, false, deps());
    EXPECT_EQ(deferred->playerVC().core(), nullptr);
}

TEST_F(PlayerWindowControllerTest, SizedForTheScreenIsTheDefaultContentSizeOfTheMainScreen) {
    auto controller = PlayerWindowController::create(false, true, deps());
    const WindowSize expected = defaultContentSize(visible().width(), visible().height());
    EXPECT_EQ(contentOf(*controller), QSize(int(expected.width), int(expected.height)));
}

TEST_F(PlayerWindowControllerTest, PrepareToShowSizesAHiddenWindowForTheFile) {
    auto controller = PlayerWindowController::create(false, false, deps());
    const WindowSize media = defaultContentSize(visible().width(), visible().height());

    // The upper-case extension must count as video too: the larger media size is expected, though
    // this test creates no such file.
    controller->prepareToShow(platform::Url::fileURL("/m/film.MKV"));
    EXPECT_EQ(contentOf(*controller), QSize(int(media.width), int(media.height)));
    EXPECT_EQ(controller->window()->frameGeometry().center(), visible().center());

    // The same hidden window goes from the media size back to the small one, so each call decides
    // afresh from the file it is given.
    controller->prepareToShow(platform::Url::fileURL("/m/song.flac"));  // an audio row of the format table
    EXPECT_EQ(contentOf(*controller), QSize(640, 360));
}

TEST_F(PlayerWindowControllerTest, PrepareToShowLeavesVisibleAndFullScreenWindowsAlone) {
    auto controller = PlayerWindowController::create(false, false, deps());
    controller->window()->show();
    controller->prepareToShow(platform::Url::fileURL("/m/film.mkv"));
    EXPECT_EQ(contentOf(*controller), QSize(640, 360));

    auto fullScreen = PlayerWindowController::create(false, false, deps());
    // Showing full screen and then hiding leaves a window that is hidden but still in the
    // full-screen state, so a check of visibility alone would not protect it. The song would
    // otherwise shrink it to 640 by 360.
    fullScreen->window()->showFullScreen();
    fullScreen->window()->hide();
    const QSize before = contentOf(*fullScreen);
    fullScreen->prepareToShow(platform::Url::fileURL("/m/song.flac"));
    EXPECT_EQ(contentOf(*fullScreen), before);
}

TEST_F(PlayerWindowControllerTest, WithAnotherWindowVisibleTheResizeKeepsTheCentreOnScreen) {
    // A second visible window selects the other placement rule: the hidden window grows around its
    // own centre instead of being centred on the screen.
    auto other = PlayerWindowController::create(false, false, deps());
    other->window()->show();

    auto controller = PlayerWindowController::create(false, false, deps());
    // Without frame margins, a 640 by 360 window moved to right - 650, bottom - 370 ends 11 pixels
    // short of both edges: its right edge is right - 650 + 639. Growing by more than about 22
    // pixels in either direction around the same centre crosses an edge.
    const QRect area = visible();
    // Put the hidden window near the bottom-right corner: the larger window
    // centred there would stick out.
    controller->window()->move(area.right() - 650, area.bottom() - 370);
    const QPoint centreBefore = controller->window()->frameGeometry().center();
    controller->prepareToShow(platform::Url::fileURL("/m/film.mkv"));

    const QRect frame = controller->window()->frameGeometry();
    const WindowSize media = defaultContentSize(area.width(), area.height());
    EXPECT_EQ(contentOf(*controller), QSize(int(media.width), int(media.height)));
    EXPECT_TRUE(area.contains(frame)) << "frame stays inside the visible area";
    // Touching both edges exactly shows that the frame was pushed back by the overshoot and no
    // further.
    EXPECT_EQ(frame.right(), area.right());
    EXPECT_EQ(frame.bottom(), area.bottom());
    EXPECT_NE(frame.center(), area.center()) << "not simply centred on the screen";
    // The centre moved only as far as the screen edge demanded.
    EXPECT_LE(frame.center().x(), centreBefore.x());
    EXPECT_LE(frame.center().y(), centreBefore.y());
    other->window()->hide();
}

TEST_F(PlayerWindowControllerTest, ReopenWithoutMediaComesBackSmallAndCentred) {
    // Starts at the screen-based size and is then moved to the corner, so both the small size and
    // the centring must come from reopenAndShow().
    auto controller = PlayerWindowController::create(false, true, deps());
    controller->window()->move(0, 0);
    controller->reopenAndShow();
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_EQ(contentOf(*controller), QSize(640, 360));
    EXPECT_EQ(controller->window()->frameGeometry().center(), visible().center());
    controller->window()->hide();
}

TEST_F(PlayerWindowControllerTest, TheWelcomeContentIsTheSmallSizeBelowTheMenuBar) {
    auto controller = PlayerWindowController::create(false, false, deps());
    PlayerWindow* window = controller->window();
    ASSERT_TRUE(window->layout());
    auto* bar = new QMenuBar;
    bar->addMenu("File");
    window->layout()->setMenuBar(bar);
    const int menu = MenuRouter::menuBarHeight(window);
    // With a height of zero the size check below could not tell whether the menu bar was added.
    ASSERT_GT(menu, 0);
    controller->playerVC().showWelcome();
    // The content keeps its 360 pixels and the bar is added on top: a bar 22 pixels high would
    // give a window of 640 by 382.
    EXPECT_EQ(window->size(), QSize(640, 360 + menu));
    EXPECT_EQ(window->minimumSize(), window->size()) << "fixed at that size";
    EXPECT_EQ(window->maximumSize(), window->size());
}

TEST_F(PlayerWindowControllerTest, ReopenWithMediaKeepsSizeAndPlace) {
    auto controller = PlayerWindowController::create(false, false, deps());
    // This size and place differ from the small size and from the centre, so a reset on reopening
    // would show in the checks.
    controller->window()->resize(700, 400);
    controller->window()->move(10, 20);
    controller->playerVC().open(platform::Url::fileURL("/m/film.mkv"));
    controller->reopenAndShow();
    EXPECT_EQ(controller->window()->pos(), QPoint(10, 20));
    EXPECT_EQ(contentOf(*controller), QSize(700, 400));
    controller->window()->hide();
}

TEST_F(PlayerWindowControllerTest, ClosingHidesTheWindowAndReportsOrEndsTheSession) {
    auto controller = PlayerWindowController::create(false, false, deps());
    controller->window()->show();
    controller->playerVC().open(platform::Url::fileURL("/m/film.mkv"));
    // The hook reports the controller by reference. Its address is kept to compare it with the one
    // that was closed.
    PlayerWindowController* reported = nullptr;
    controller->onWillClose = [&](PlayerWindowController& c) { reported = &c; };
    controller->window()->close();
    EXPECT_EQ(reported, controller.get());
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_TRUE(controller->playerVC().hasMediaSession()) << "the owner decides";

    // Without an owner hook the window only ends its session and shows the welcome screen.
    controller->onWillClose = nullptr;
    controller->window()->show();
    controller->window()->close();
    EXPECT_FALSE(controller->playerVC().hasMediaSession());
    // The window was closed twice but the session was ended once, so the close with a hook left
    // the session alone.
    EXPECT_EQ(factory.last()->count("closeMediaSession"), 1);
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(welcome->isHidden());
    // The window survives its closing and comes back.
    controller->reopenAndShow();
    EXPECT_TRUE(controller->window()->isVisible());
    controller->window()->hide();
}

TEST_F(PlayerWindowControllerTest, AViewControllerOutlivingItsWindowKeepsItsView) {
    auto controller = PlayerWindowController::create(false, false, deps());
    controller->window()->show();
    std::weak_ptr<PlayerViewController> weak = controller->playerVC().shared_from_this();
    // The second owner. Without it the view controller would go together with the window
    // controller.
    auto kept = weak.lock();
    // Destroying the window would delete its child widgets, and the view was one of them, so it
    // has to leave the window first.
    controller.reset();
    ASSERT_TRUE(kept->isViewLoaded());
    // The core's view is still there to draw into.
    EXPECT_EQ(factory.last()->view.metalLayer().contentsScale(), kept->playerView().metalLayer().contentsScale());
    kept.reset();
    // Only the factory's own reference to the engine remains, so the view controller released its
    // engine when it went.
    EXPECT_EQ(factory.made[0].use_count(), 1);
}

}  // namespace
