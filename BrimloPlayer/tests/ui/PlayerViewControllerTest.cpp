/*
 * Drives the player's view controller in Qt windows over a fake engine, and checks what file
 * drops, keys, window changes and notifications lead to. The fixture passes its own recorders in
 * as dependencies: the factory keeps the engines it made, and the callbacks append notices, alerts
 * and empty states to lists that the tests compare. Delayed and queued work waits on a manual
 * scheduler until a test calls advance() or runDue(), while Qt events are sent directly or pumped.
 * A window made without deferral has its engine at once; a deferred one gets it at the first open.
 */
#include "ui/PlayerViewController.hpp"

#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "support/AppNotificationNames.hpp"
#include "ui/PlayerView.hpp"
#include "ui/PlayerWindowController.hpp"
#include "ui/QtTestSupport.hpp"

#include "platform/VirtualClock.hpp"

#include <QApplication>
#include <QDropEvent>
#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

// The dependency callbacks capture this fixture. Windows and controllers are locals of the tests,
// so they are gone before the recorders they write to.
class PlayerViewControllerTest : public ::testing::Test {
protected:
    // Must come before the first deps(), which asks for the current main executor and hands it to
    // the controller.
    PlayerViewControllerTest() { scheduler.installAsMainExecutor(); }

    // Each call wires a new controller to the same factory, gate and recorders. With two windows
    // the lists are shared, and engines are told apart by their place in factory.made.
    PlayerViewController::Dependencies deps() {
        PlayerViewController::Dependencies d;
        d.engineFactory = &factory;
        d.mainExecutor = platform::mainExecutor();  // the scheduler
        d.gate = &gate;
        d.warmOpenPanelLane = [this](bool includeVolumes) { warmCalls.push_back(includeVolumes); };
        // The fixture keeps a reference of its own, so a test can still read the screen after its
        // window is gone. Until a controller asks for one, welcome is null, which tests read as
        // "never shown".
        d.makeWelcome = [this](QWidget*) {
            welcome = std::make_shared<FakeWelcomeScreen>();
            return welcome;
        };
        d.showPlaybackNotice = [this](const std::string& text) { playbackNotices.push_back(text); };
        // Title and message are joined into one string, so a single comparison covers both, as in
        // "alert.playFailed: refused".
        d.presentAlert = [this](const std::string& title, const std::string& message) {
            alerts.push_back(title + ": " + message);
        };
        d.showEmptyState = [this](PlayerFailureReason reason) { emptyStates.push_back(reason); };
        return d;
    }
    std::shared_ptr<PlayerWindowController> makeWindow(bool deferCore = false) {
        return PlayerWindowController::create(deferCore, false, deps());
    }
    // The environment belongs to the whole process. Clearing it here also covers a test that
    // stopped early at a failed assertion.
    void TearDown() override { unsetenv("QX_FULLSCREEN"); }

    // Sends the enter and then the drop, in the order of a real drag. sendEvent() returns only
    // after the event is handled, so the events can live on the stack and the shared mime data can
    // go at the end of the function.
    static void dropFile(PlayerView& view, const QString& path) {
        std::unique_ptr<QMimeData> mime(mimeWithUrls({QUrl::fromLocalFile(path)}));
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &enter);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &drop);
    }

    // Holds on to the engines after their windows are gone, so their call lists and reference
    // counts can still be checked.
    FakePlayerEngineFactory factory;
    // The main thread on virtual time: later steps run only when the test advances it.
    platform::ManualScheduler scheduler;
    PlaybackIOGate gate;
    std::shared_ptr<FakeWelcomeScreen> welcome;
    std::vector<bool> warmCalls;
    // Notices, alerts and empty states are separate ways of telling the user something. They are
    // kept in separate lists so a test can also show that the wrong one stayed empty.
    std::vector<std::string> playbackNotices;
    std::vector<std::string> alerts;
    std::vector<PlayerFailureReason> emptyStates;
};

TEST_F(PlayerViewControllerTest, LoadingTheViewMakesTheCoreForThePlayerViewUnlessDeferred) {
    // Creating the controller loads nothing. The call to view() below builds the root view, the
    // player view in it and, unless deferred, the engine.
    auto vc = PlayerViewController::create(false, {800, 450}, deps());
    EXPECT_FALSE(vc->isViewLoaded());
    QWidget* root = vc->view();
    EXPECT_EQ(root->size(), QSize(800, 450));
    EXPECT_EQ(vc->playerView().parentWidget(), root);
    EXPECT_EQ(vc->playerView().geometry(), root->rect());
    // Shown before the resize, because Qt holds back the resize event of a hidden widget until it
    // is shown.
    root->show();
    root->resize(500, 300);
    EXPECT_EQ(vc->playerView().size(), QSize(500, 300)) << "the player view follows its root view";

    ASSERT_EQ(factory.made.size(), 1u);
    // The factory records host view pointers, so the player view's address is converted to that
    // base first. With more than one base class the two addresses need not be equal.
    EXPECT_EQ(factory.views[0], static_cast<PlayerHostView*>(&vc->playerView()));
    EXPECT_EQ(factory.last()->calls.front(), "setDelegate");
    EXPECT_EQ(factory.last()->delegate.lock().get(), vc.get());

    auto deferred = PlayerViewController::create(true, {640, 360}, deps());
    // Loading the view of a deferred controller makes no engine. That stays so until ensureCore()
    // or an open asks for one.
    deferred->view();
    EXPECT_EQ(deferred->core(), nullptr);
    deferred->showWelcomeIfIdle();  // needs a core
    EXPECT_FALSE(welcome);
    deferred->ensureCore();
    EXPECT_NE(deferred->core(), nullptr);
}

TEST_F(PlayerViewControllerTest, ADroppedMediaFileReachesTheEngineOpen) {
    // Deferred, so the drop itself has to bring about the engine.
    auto window = makeWindow(true);
    PlayerViewController& vc = window->playerVC();
    // Read before the drop, since the open is what moves this time forward.
    const double quietBefore = gate.quietUntil();
    dropFile(vc.playerView(), "/media/films/./Film.mkv");

    ASSERT_NE(factory.last(), nullptr) << "the core is made on the first open";
    EXPECT_EQ(factory.last()->count("openMediaAtURL file:///media/films/./Film.mkv"), 1);
    EXPECT_TRUE(vc.hasMediaSession());
    // The path kept for the session is normalised, from /media/films/./Film.mkv to
    // /media/films/Film.mkv. The engine and the last request keep the URL as it was dropped.
    EXPECT_EQ(vc.openMediaPath(), std::optional<std::string>("/media/films/Film.mkv"));
    EXPECT_EQ(window->window()->windowTitle(), "Film.mkv");
    EXPECT_EQ(vc.lastOpenRequestURL(), platform::Url::fileURL("/media/films/./Film.mkv"));
    EXPECT_GT(gate.quietUntil(), quietBefore) << "the open keeps background disk work away";
}

TEST_F(PlayerViewControllerTest, DroppedSubtitleFilesGoToSubtitleLoading) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    FakePlayerEngine& core = *factory.last();

    // Without a session: a notice, nothing loads.
    dropFile(vc.playerView(), "/m/a.srt");
    EXPECT_EQ(playbackNotices, std::vector<std::string>{"subtitle.load.noVideo"});
    EXPECT_TRUE(core.loadedSubtitles.empty());
    EXPECT_FALSE(vc.hasMediaSession());

    // While the engine opens: kept for the end of the open.
    vc.open(platform::Url::fileURL("/m/film.mkv"));
    // The fake stays in the opening state until the test reports another one, which leaves room to
    // drop a subtitle in the middle of an open.
    ASSERT_EQ(core.state(), PlayerEngineState::opening);
    // The upper-case extension is deliberate input: subtitle files are recognised whatever the
    // case of their extension.
    dropFile(vc.playerView(), "/m/film.ASS");
    EXPECT_EQ(vc.subtitleFiles().pending(), platform::Url::fileURL("/m/film.ASS"));
    EXPECT_TRUE(core.loadedSubtitles.empty());

    // The open completes: the kept file loads. With a playing session: loaded
    // at once, not silently; every subtitle extension counts.
    core.report(PlayerEngineState::playing);
    EXPECT_EQ(core.loadedSubtitles, std::vector<std::string>{"/m/film.ASS"});
    EXPECT_EQ(vc.subtitleFiles().pending(), std::nullopt);
    // Each drop loads at once and adds to the list behind the file kept from the opening phase, so
    // the order of the drops shows in the result.
    for (const char* path : {"/m/a.srt", "/m/b.ass", "/m/c.SSA", "/m/d.vtt"}) dropFile(vc.playerView(), path);
    const std::vector<std::string> expected = {"/m/film.ASS", "/m/a.srt", "/m/b.ass", "/m/c.SSA", "/m/d.vtt"};
    EXPECT_EQ(core.loadedSubtitles, expected);
    EXPECT_EQ(core.count("loadSubtitleFile /m/a.srt silent"), 0);
    EXPECT_EQ(core.count("openMediaAtURL"), 1) << "subtitles never reach the media open";
    EXPECT_EQ(vc.openMediaPath(), std::optional<std::string>("/m/film.mkv"));

    ASSERT_TRUE(core.subtitleCompletion);
    // A file becomes the active one when its load reports success, not when it is requested. This
    // completion answers for the last drop, /m/d.vtt.
    core.subtitleCompletion(true);
    EXPECT_EQ(vc.subtitleFiles().active(), platform::Url::fileURL("/m/d.vtt"));
}

TEST_F(PlayerViewControllerTest, ASubtitleWithoutSessionShowsOnTheVisibleWelcomeScreen) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    // Shown directly, without waiting for the delay that follows an appearance. With the screen
    // visible, the message goes there and not to the playback notice.
    vc.showWelcome();
    ASSERT_TRUE(welcome);
    vc.open(platform::Url::fileURL("/m/a.vtt"));
    EXPECT_EQ(welcome->notices, std::vector<std::string>{"subtitle.load.noVideo"});
    EXPECT_TRUE(playbackNotices.empty());
}

TEST_F(PlayerViewControllerTest, ARefusedOpenLeavesTheWindowAsItWas) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    factory.last()->refuseOpens = true;
    vc.open(platform::Url::fileURL("/m/broken.mkv"));
    EXPECT_FALSE(vc.hasMediaSession());
    EXPECT_EQ(vc.openMediaPath(), std::nullopt);
    // The controller has a title even without media, but marks it hidden, and the window then
    // shows an empty string.
    EXPECT_EQ(vc.windowTitle(), "Brimlo");
    EXPECT_TRUE(vc.windowTitleHidden()) << "the welcome screen shows no title";
    EXPECT_EQ(window->window()->windowTitle(), "");
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(welcome->isHidden());
    // A terminal open failure without a session: the empty state, no alert.
    EXPECT_EQ(emptyStates, std::vector<PlayerFailureReason>{PlayerFailureReason::generic});
    EXPECT_EQ(vc.shownFailureReason(), PlayerFailureReason::generic);
    EXPECT_TRUE(alerts.empty());

    // A URL the engine cannot open at all: an alert.
    vc.open(platform::Url::other("https", "//example.org/a.mp4"));
    // Exactly one entry: the refused file before it went to the empty state and added no alert.
    EXPECT_EQ(alerts, std::vector<std::string>{"alert.playFailed: refused"});
    EXPECT_EQ(vc.shownFailureReason(), std::nullopt) << "the next open clears the failure state";

    // With a session, the session survives a refused open of another file and says so.
    factory.last()->refuseOpens = false;
    // Opens a good file first, so that the next refusal meets a running session.
    vc.open(platform::Url::fileURL("/m/good.mkv"));
    EXPECT_FALSE(vc.windowTitleHidden());
    EXPECT_EQ(window->window()->windowTitle(), "good.mkv");
    factory.last()->refuseOpens = true;
    vc.open(platform::Url::fileURL("/m/other.mkv"));
    EXPECT_TRUE(vc.hasMediaSession());
    EXPECT_EQ(vc.openMediaPath(), std::optional<std::string>("/m/good.mkv"));
    EXPECT_EQ(window->window()->windowTitle(), "good.mkv");
    // The second alert comes from the refused open during the session. The empty state count stays
    // at one, because the picture of the running file must not be replaced.
    EXPECT_EQ(alerts.size(), 2u);
    EXPECT_EQ(emptyStates.size(), 1u);
}

// One row of the key table. In the expected event, the first flag after the characters is set for
// Ctrl, the second for Alt and the fourth for Shift, as the rows below show.
struct KeyCase {
    const char* what;
    int key;
    Qt::KeyboardModifiers modifiers;
    PlayerKeyEvent expected;
};

TEST_F(PlayerViewControllerTest, KeysReachTheKeyHandlingWithCtrlAsCommand) {
    auto window = makeWindow();
    window->window()->show();
    PlayerViewController& vc = window->playerVC();
    std::vector<std::pair<PlayerKeyEvent, bool>> seen;
    // Records presses and releases in order, with true for a press, so one click must leave two
    // entries.
    vc.onKeyInput = [&](const PlayerKeyEvent& e, bool down) { seen.emplace_back(e, down); };

    namespace k = player_key_code;
    // Keys with a code of their own are matched by it, C among them. F, M and S arrive as unknown
    // and are told apart by their characters, where Shift gives "M" and Alt leaves "s".
    const KeyCase cases[] = {
        {"left arrow", Qt::Key_Left, Qt::NoModifier, {k::left, "", false, false, false, false, false}},
        {"up arrow", Qt::Key_Up, Qt::NoModifier, {k::up, "", false, false, false, false, false}},
        {"space", Qt::Key_Space, Qt::NoModifier, {k::space, " ", false, false, false, false, false}},
        {"escape", Qt::Key_Escape, Qt::NoModifier, {k::escape, "", false, false, false, false, false}},
        {"return", Qt::Key_Return, Qt::NoModifier, {k::returnKey, "", false, false, false, false, false}},
        {"keypad enter", Qt::Key_Enter, Qt::KeypadModifier, {k::keypadEnter, "", false, false, false, false, false}},
        {"c by position", Qt::Key_C, Qt::NoModifier, {k::c, "c", false, false, false, false, false}},
        {"ctrl+f is command-f", Qt::Key_F, Qt::ControlModifier, {k::unknown, "f", true, false, false, false, false}},
        {"shift+m", Qt::Key_M, Qt::ShiftModifier, {k::unknown, "M", false, false, false, true, false}},
        {"alt+s", Qt::Key_S, Qt::AltModifier, {k::unknown, "s", false, true, false, false, false}},
    };
    for (const auto& c : cases) {
        seen.clear();
        QTest::keyClick(&vc.playerView(), static_cast<Qt::Key>(c.key), c.modifiers);
        ASSERT_EQ(seen.size(), 2u) << c.what;
        EXPECT_EQ(seen[0].first, c.expected) << c.what;
        EXPECT_TRUE(seen[0].second) << c.what;
        EXPECT_FALSE(seen[1].second) << c.what;
    }

    seen.clear();
    // Built by hand because QTest's key functions can't mark a press as auto-repeat, which is the
    // last argument here. It is a press alone, so one entry follows and not two.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(&vc.playerView(), &repeat);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].first.isARepeat);
    EXPECT_EQ(seen[0].first.keyCode, k::right);
    window->window()->hide();
}

TEST_F(PlayerViewControllerTest, AppearanceFocusesTheViewAndInstallsObserversOnce) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    FakePlayerEngine& core = *factory.last();
    window->window()->show();
    window->window()->activateWindow();
    // Focus depends on the window system and arrives in real time, so it is polled for up to two
    // seconds while the scheduler stands still.
    EXPECT_TRUE(waitUntil([&] { return vc.playerView().hasFocus(); }, 2000));
    EXPECT_TRUE(vc.screenObserverInstalled());
    EXPECT_EQ(core.displayScreenChangedCount, 1);
    const std::size_t observers = vc.observerCount();
    EXPECT_GT(observers, 0u);

    // A second appearance must not install the observers again or report the screen to the engine
    // a second time.
    window->window()->hide();
    window->window()->show();
    EXPECT_EQ(vc.observerCount(), observers);
    EXPECT_EQ(core.displayScreenChangedCount, 1);

    // The welcome screen shows 0.3 s after an appearance of an idle window; the
    // open panel warms 0.5 s after it (without volumes).
    scheduler.advance(290ms);
    EXPECT_FALSE(welcome);
    scheduler.advance(20ms);
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(welcome->isHidden());
    EXPECT_TRUE(warmCalls.empty());
    scheduler.advance(200ms);
    EXPECT_EQ(warmCalls, (std::vector<bool>{false, false}));  // one per appearance
    window->window()->hide();
}

TEST_F(PlayerViewControllerTest, KeyAndVisibilityChangesReachTheEngine) {
    auto first = makeWindow();
    auto second = makeWindow();
    // Engines are listed in the order they were made, so the first belongs to the first window,
    // the one watched here.
    FakePlayerEngine& core = *factory.made[0];
    first->window()->show();
    second->window()->show();

    QApplication::setActiveWindow(first->window());
    scheduler.runDue();  // the suspension follows on the next main-queue turn
    EXPECT_EQ(core.timelinePreviewSuspended, std::optional<bool>(false));
    EXPECT_EQ(core.windowVisibleForRendering, std::optional<bool>(true));

    // Another window became key: the sweep of this window's timeline pauses.
    QApplication::setActiveWindow(second->window());
    // Runs what is already due without moving the clock, which is enough for work queued for the
    // next turn.
    scheduler.runDue();
    EXPECT_EQ(core.timelinePreviewSuspended, std::optional<bool>(true));

    // Back from the dock: rendering resumes.
    core.windowVisibleForRendering.reset();
    first->window()->setWindowState(Qt::WindowMinimized);
    first->window()->setWindowState(Qt::WindowNoState);
    EXPECT_EQ(core.windowVisibleForRendering, std::optional<bool>(true));

    // A new layout: the engine redraws a picture that stands still.
    const int layoutsBefore = core.layoutChanges;
    first->window()->resize(first->window()->width() + 40, first->window()->height() + 20);
    QApplication::processEvents();
    EXPECT_GT(core.layoutChanges, layoutsBefore);
    first->window()->hide();
    second->window()->hide();
}

TEST_F(PlayerViewControllerTest, ABusyWindowWarmsThePanelLaterAndShowsNoWelcome) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    vc.open(platform::Url::fileURL("/m/film.mkv"));
    window->window()->show();
    // The file was opened before the window appeared, so the appearance finds it busy. Nothing
    // warms by 1.9 s and one warm-up has run by 2.1 s, against half a second for an idle window.
    scheduler.advance(1900ms);
    EXPECT_TRUE(warmCalls.empty());
    scheduler.advance(200ms);
    EXPECT_EQ(warmCalls, std::vector<bool>{false});
    EXPECT_TRUE(!welcome || welcome->isHidden());
    window->window()->hide();
}

TEST_F(PlayerViewControllerTest, DelayedWorkOfAGoneControllerDoesNothing) {
    auto window = makeWindow();
    window->window()->show();
    window->window()->hide();
    // Showing the window queued the welcome screen and the panel warm-up. Dropping it now leaves
    // both in the scheduler, and the five seconds below run past either delay.
    window.reset();
    scheduler.advance(5s);
    EXPECT_FALSE(welcome);
    EXPECT_TRUE(warmCalls.empty());
    ASSERT_EQ(factory.made.size(), 1u);
    EXPECT_EQ(factory.made[0]->calls.back(), "setDelegate nil") << "the core is let go of as a delegate";
    // The one reference left is the factory's own, so neither the window nor its queued work still
    // holds the engine.
    EXPECT_EQ(factory.made[0].use_count(), 1) << "the window held the only other reference";
}

TEST_F(PlayerViewControllerTest, FullScreenFromTheEnvironmentIsAppliedOnce) {
    // Set before the window appears, and set to nothing: it is the variable's presence that asks
    // for full screen, not its content.
    setenv("QX_FULLSCREEN", "", 1);
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    window->window()->show();
    EXPECT_TRUE(vc.fullscreenApplied());
    EXPECT_TRUE(window->window()->isFullScreen());

    // Leaving full screen and then hiding and showing again makes a new appearance with the
    // variable still set.
    window->window()->showNormal();
    window->window()->hide();
    window->window()->show();
    EXPECT_FALSE(window->window()->isFullScreen()) << "applied once per controller";
    window->window()->hide();
}

TEST_F(PlayerViewControllerTest, FullScreenFromTheEnvironmentWaitsWhileAlreadyFullScreen) {
    setenv("QX_FULLSCREEN", "1", 1);
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    window->window()->showFullScreen();
    // The window appeared in full screen already, so there was nothing to apply, and the one
    // chance is not used up.
    EXPECT_FALSE(vc.fullscreenApplied());
    EXPECT_TRUE(window->window()->isFullScreen());

    // The next appearance checks again.
    window->window()->showNormal();
    window->window()->hide();
    window->window()->show();
    EXPECT_TRUE(vc.fullscreenApplied());
    EXPECT_TRUE(window->window()->isFullScreen());
    window->window()->hide();
}

TEST_F(PlayerViewControllerTest, ADoubleClickTogglesFullScreen) {
    auto window = makeWindow();
    window->window()->show();
    QTest::mouseDClick(&window->playerVC().playerView(), Qt::LeftButton);
    EXPECT_TRUE(window->window()->isFullScreen());
    QTest::mouseDClick(&window->playerVC().playerView(), Qt::LeftButton);
    EXPECT_FALSE(window->window()->isFullScreen());
    window->window()->hide();
}

TEST_F(PlayerViewControllerTest, RecentPlaysReloadTheWelcomeScreenNowOrAtTheNextAppearance) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    window->window()->show();
    vc.showWelcome();
    ASSERT_TRUE(welcome);
    // The later checks count from here, so they don't depend on how many loads showing the screen
    // takes.
    const int shown = welcome->reloads;  // showing the welcome screen loads its rows
    EXPECT_GE(shown, 1);

    platform::NotificationCenter::defaultCenter().post(kRecentPlaysChangedNotification);
    EXPECT_EQ(welcome->reloads, shown) << "delivered on the main queue, never inline";
    scheduler.runDue();
    EXPECT_EQ(welcome->reloads, shown + 1);

    // While the window is hidden, a change only leaves a mark. The rows stay as they are until the
    // next appearance.
    window->window()->hide();
    platform::NotificationCenter::defaultCenter().post(kRecentPlaysChangedNotification);
    scheduler.runDue();
    EXPECT_EQ(welcome->reloads, shown + 1);
    EXPECT_TRUE(vc.welcomeHost().reloadPending());
    window->window()->show();
    // The pending reload happens in show() itself: the scheduler is not run between the show and
    // this check.
    EXPECT_EQ(welcome->reloads, shown + 2);
    EXPECT_FALSE(vc.welcomeHost().reloadPending());
    window->window()->hide();

    // A delivery still queued when the window goes finds no one.
    platform::NotificationCenter::defaultCenter().post(kRecentPlaysChangedNotification);
    // The delivery is queued before the window goes and run after it. The count can still be read
    // because the fixture holds the welcome screen.
    window.reset();
    scheduler.runDue();
    EXPECT_EQ(welcome->reloads, shown + 2);
}

TEST_F(PlayerViewControllerTest, TheCaptionsControllerIsMadeOnceWithItsHooksBound) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    FakePlayerEngine& core = *factory.last();
    CaptionsController& captions = vc.captionsController();
    // The controller is made on the first request, and later requests must return the same object,
    // since its hooks are bound to this one.
    EXPECT_EQ(&vc.captionsController(), &captions);

    vc.open(platform::Url::fileURL("/m/film.mkv"));
    core.report(PlayerEngineState::playing);
    // The same open() as for films: with a session running, a subtitle file is loaded beside the
    // film and does not replace it.
    vc.open(platform::Url::fileURL("/m/film.srt"));
    EXPECT_EQ(captions.displayGeneration, 2) << "the open's media change and the external load each take one";
    core.subtitleCompletion(true);
    ASSERT_TRUE(vc.subtitleFiles().active());

    // Calls the hooks by hand, as the captions controller would. Choosing a caption cancels a
    // subtitle load still under way.
    captions.onDisplaySelection();
    EXPECT_EQ(core.count("cancelPendingSubtitleLoad"), 1);
    // Once another caption is attached, the external file is no longer the active one, and the
    // selection counts as the user's own.
    captions.onDisplayAttached();
    EXPECT_FALSE(vc.subtitleFiles().active());
    EXPECT_TRUE(vc.subtitleFiles().userTouchedSelection());
}

TEST_F(PlayerViewControllerTest, AControllerWhoseViewWasNeverLoadedGoesQuietly) {
    // view() is never called, so neither a player view nor an engine exists when the controller
    // goes. Its destruction must cope with that and must not create them on the way out.
    auto vc = PlayerViewController::create(true, {640, 360}, deps());
    vc.reset();
    scheduler.advance(5s);
    EXPECT_TRUE(factory.made.empty());
}

}  // namespace
