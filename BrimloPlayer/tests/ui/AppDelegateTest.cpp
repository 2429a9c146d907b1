// Program start and window routing of the application delegate, with the fake
// engine and the main thread on virtual time: the launch orders (open
// requests before and after launching finished), the bare-launch hint, the
// same-file rule across windows, cascading, closing and the quit checkpoints.
#include "ui/AppDelegate.hpp"

#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/RecentPlaysWarmer.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "shell/LaunchHint.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Deferred main-thread work runs only when a test calls runDue or advance on the manual scheduler,
// so each test can look at the state between two turns.
class AppDelegateTest : public ::testing::Test {
protected:
    // The main executor is replaced here, before makeDelegate reads platform::mainExecutor() for
    // its dependencies. latestCheckpoints is shared by the whole process, so checkpoints left by
    // an earlier test are cleared first.
    AppDelegateTest() : defaults(scratch.path() / "defaults.json") {
        scheduler.installAsMainExecutor();
        PlayerResumePositions::latestCheckpoints().clear();
    }
    // The order matters. The delegate goes first, while the defaults, gate and factory it points
    // to still exist. The empty sync then waits behind saves already queued, and only after that
    // is the shared checkpoint table emptied for the next test.
    ~AppDelegateTest() override {
        delegate.reset();
        resumeSaveQueue()->sync([] {});
        PlayerResumePositions::latestCheckpoints().clear();
    }

    // The delegate is also kept in the fixture, because vc and visible reach the windows through
    // it. Without an argument there is no command line file, as in a bare start.
    std::shared_ptr<AppDelegate> makeDelegate(std::optional<std::string> commandLineFile = std::nullopt) {
        AppDelegate::Dependencies d;
        d.window.engineFactory = &factory;
        d.window.mainExecutor = platform::mainExecutor();
        d.window.gate = &gate;
        d.window.recentWarmer = warmer;
        // Each welcome screen made is recorded in order of creation, so a test can count them and
        // check which are hidden.
        d.window.makeWelcome = [this](QWidget*) {
            welcomes.push_back(std::make_shared<FakeWelcomeScreen>());
            return welcomes.back();
        };
        d.defaults = &defaults;
        d.commandLineFile = std::move(commandLineFile);
        // Quitting is only counted, so terminate returns and the test can look at what was stored
        // before it.
        d.quitEventLoop = [this] { ++quits; };
        delegate = AppDelegate::create(std::move(d));
        return delegate;
    }
    // A warmer that keeps its crash guard in the test's store and touches no file.
    std::shared_ptr<RecentPlaysWarmer> makeWarmer() {
        RecentPlaysWarmer::Dependencies d;
        d.defaults = &defaults;
        d.gate = &gate;
        d.queue = platform::makeSerialQueue("test.recent-warm", platform::Qos::utility);
        // Every path is refused, and the speculative open below fails at once with -1 should it be
        // reached anyway.
        d.mayTouch = [](const std::string&) { return false; };
        d.speculativeOpen = [](const char*, int (*)(void*), void*, double, double) { return -1; };
        return std::make_shared<RecentPlaysWarmer>(std::move(d));
    }
    static platform::Url url(const std::string& path) { return platform::Url::fileURL(path); }
    // at() throws for a window that does not exist, so a wrong index fails the test instead of
    // reading past the end.
    PlayerViewController& vc(std::size_t i) { return delegate->windowControllers().at(i)->playerVC(); }
    bool visible(std::size_t i) { return delegate->windowControllers().at(i)->window()->isVisible(); }

    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults;
    platform::ManualScheduler scheduler;
    FakePlayerEngineFactory factory;
    PlaybackIOGate gate;
    // Members are initialised in the order they are declared. makeWarmer stores the addresses of
    // defaults and gate, and defaults needs the scratch folder's path, so the warmer has to stay
    // below all three.
    std::shared_ptr<RecentPlaysWarmer> warmer = makeWarmer();
    std::vector<std::shared_ptr<FakeWelcomeScreen>> welcomes;
    std::shared_ptr<AppDelegate> delegate;
    int quits = 0;
};

TEST_F(AppDelegateTest, FirstBareLaunchShowsTheWelcomeEarlyAndAFileArrivingBeforeLaunchFinishesOpensInIt) {
    makeDelegate();
    delegate->applicationWillFinishLaunching();
    ASSERT_EQ(delegate->windowControllers().size(), 1u);
    EXPECT_TRUE(visible(0)) << "no hint stored counts as a bare launch";
    ASSERT_EQ(welcomes.size(), 1u);
    EXPECT_FALSE(welcomes[0]->hidden);
    EXPECT_EQ(vc(0).core(), nullptr) << "the core is made after the welcome window is up";
    // Running the due work, without moving the clock, is enough to make the core.
    scheduler.runDue();
    EXPECT_NE(vc(0).core(), nullptr);

    delegate->applicationOpenURLs({url("/m/film.mkv")});
    // The hint turns to a media launch as soon as the open request arrives, before launching has
    // finished.
    EXPECT_EQ(launchHintIsBare(defaults), false);
    EXPECT_TRUE(delegate->launchOpensMedia());
    EXPECT_EQ(delegate->windowControllers().size(), 1u) << "the welcome window takes the file";
    EXPECT_EQ(vc(0).openMediaPath(), std::optional<std::string>("/m/film.mkv"));
    EXPECT_TRUE(welcomes[0]->hidden);

    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(delegate->didFinishLaunchingCompleted());
    EXPECT_EQ(launchHintIsBare(defaults), false) << "did-finish found a visible window";
    // The two steps bracket the 300 ms delay: at 290 ms the menu must still be missing, at 310 ms
    // it must be there.
    scheduler.advance(290ms);
    EXPECT_FALSE(delegate->mainMenuInstalled()) << "a media launch installs the menu 0.3 s later";
    scheduler.advance(20ms);
    EXPECT_TRUE(delegate->mainMenuInstalled());
}

TEST_F(AppDelegateTest, AfterAMediaLaunchTheWindowWaitsHiddenAndTheUntitledRequestShowsTheWelcome) {
    // The stored hint is read when launching begins, so it has to be set before that call. With
    // false the window is made but stays hidden.
    setLaunchHint(defaults, false);
    makeDelegate();
    delegate->applicationWillFinishLaunching();
    EXPECT_FALSE(visible(0));
    EXPECT_NE(vc(0).core(), nullptr) << "a media launch makes the core with the window";
    // The untitled request corrects the wrong guess: the waiting window is shown and the hint goes
    // back to bare.
    delegate->applicationOpenUntitledFile();
    EXPECT_TRUE(visible(0));
    EXPECT_TRUE(launchHintIsBare(defaults));
    delegate->applicationDidFinishLaunching();
    // Finishing the launch after the untitled request must not make a second welcome screen.
    EXPECT_EQ(welcomes.size(), 1u);
    scheduler.runDue();
    EXPECT_TRUE(delegate->mainMenuInstalled()) << "no media: the menu comes on the next turn";
}

TEST_F(AppDelegateTest, OnlyASubtitleFileBeforeLaunchKeepsTheMenuOnTheNextTurn) {
    setLaunchHint(defaults, false);
    makeDelegate();
    delegate->applicationWillFinishLaunching();
    delegate->applicationOpenURLs({url("/m/a.srt")});
    EXPECT_FALSE(launchHintIsBare(defaults));
    // A subtitle alone does not count as media, so the 0.3 s menu delay does not apply and runDue
    // is enough below, with no advance of the clock.
    EXPECT_FALSE(delegate->launchOpensMedia());
    delegate->applicationDidFinishLaunching();
    scheduler.runDue();
    EXPECT_TRUE(delegate->mainMenuInstalled());
}

TEST_F(AppDelegateTest, RequestsBeforeAnyWindowWaitForLaunchToFinish) {
    makeDelegate();
    // Sent before applicationWillFinishLaunching, so there is no window that could take the files
    // yet. They are held and opened in their order once launching has finished.
    delegate->applicationOpenURLs({url("/m/a.mkv"), url("/m/b.mkv")});
    EXPECT_TRUE(delegate->windowControllers().empty());
    EXPECT_EQ(delegate->pendingOpenURLs().size(), 2u);
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(delegate->pendingOpenURLs().empty());
    ASSERT_EQ(delegate->windowControllers().size(), 2u) << "the second film gets a window of its own";
    EXPECT_EQ(vc(0).openMediaPath(), std::optional<std::string>("/m/a.mkv"));
    EXPECT_EQ(vc(1).openMediaPath(), std::optional<std::string>("/m/b.mkv"));
}

TEST_F(AppDelegateTest, ACommandLineFileOpensAtOnceAndNoWelcomeIsShown) {
    makeDelegate(std::string("/m/cli.mkv"));
    delegate->applicationWillFinishLaunching();
    // The open is issued while launching begins, without waiting for
    // applicationDidFinishLaunching.
    EXPECT_TRUE(delegate->cliOpenIssued());
    EXPECT_TRUE(visible(0));
    EXPECT_EQ(vc(0).openMediaPath(), std::optional<std::string>("/m/cli.mkv"));
    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(delegate->launchOpensMedia());
    // This holds both when no welcome screen was made and when one was made but hidden.
    for (const auto& w : welcomes) EXPECT_TRUE(w->hidden);
}

TEST_F(AppDelegateTest, OpenRequestsAfterLaunchRouteByFileCascadeAndBringThePlayingWindowForward) {
    makeDelegate();
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    scheduler.runDue();

    // The window on the welcome screen takes the first film, so the count stays at one. The next
    // film finds that window in use and gets a second one.
    delegate->applicationOpenURLs({url("/m/a.mkv")});
    ASSERT_EQ(delegate->windowControllers().size(), 1u);
    factory.made[0]->report(PlayerEngineState::playing);

    delegate->applicationOpenURLs({url("/m/b.mkv")});
    ASSERT_EQ(delegate->windowControllers().size(), 2u);
    const QRect first = delegate->windowControllers()[0]->window()->frameGeometry();
    const QRect second = delegate->windowControllers()[1]->window()->frameGeometry();
    EXPECT_NE(first.topLeft(), second.topLeft()) << "the new window is cascaded";

    // The same file again: the playing window is brought forward, nothing reopens.
    delegate->applicationOpenURLs({url("/m/./a.mkv")});
    // The path with the extra dot part still matches /m/a.mkv. One open call on each engine shows
    // that neither film was started again.
    EXPECT_EQ(delegate->windowControllers().size(), 2u);
    EXPECT_EQ(factory.made[0]->count("openMediaAtURL"), 1);
    EXPECT_EQ(factory.made[1]->count("openMediaAtURL"), 1);
    // Asked of the other window directly (a drop): the playing window takes it, this one stays.
    vc(1).open(url("/m/a.mkv"));
    EXPECT_EQ(vc(1).openMediaPath(), std::optional<std::string>("/m/b.mkv"));
    EXPECT_EQ(factory.made[1]->count("openMediaAtURL"), 1);
    EXPECT_EQ(factory.made[0]->count("openMediaAtURL"), 1);

    // Film and its subtitle together: the subtitle goes to the film's window,
    // loaded once the film has opened.
    delegate->applicationOpenURLs({url("/m/c.srt"), url("/m/c.mkv")});
    // The subtitle stands first in the request, yet it must wait for the film named after it,
    // which gets the third engine.
    ASSERT_EQ(factory.made.size(), 3u);
    EXPECT_TRUE(factory.made[2]->loadedSubtitles.empty());
    factory.made[2]->report(PlayerEngineState::playing);
    EXPECT_EQ(factory.made[2]->loadedSubtitles, std::vector<std::string>{"/m/c.srt"});
    // The subtitle must not go to a window that was already playing another film.
    EXPECT_TRUE(factory.made[0]->loadedSubtitles.empty());
}

TEST_F(AppDelegateTest, ClosingKeepsTheLastWindowOnTheWelcomeScreenAndReleasesOthersOnTheNextTurn) {
    makeDelegate();
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    delegate->applicationOpenURLs({url("/m/a.mkv")});
    factory.made[0]->report(PlayerEngineState::playing);
    delegate->applicationOpenURLs({url("/m/b.mkv")});
    ASSERT_EQ(delegate->windowControllers().size(), 2u);

    // A weak pointer lets the test see the release without keeping the controller alive itself.
    // The lock below lasts only for its own statement.
    std::weak_ptr<PlayerWindowController> second = delegate->windowControllers()[1];
    second.lock()->window()->close();
    EXPECT_EQ(delegate->windowControllers().size(), 1u);
    EXPECT_FALSE(second.expired()) << "held until the close notification has returned";
    // The delegate lets go of the closed controller on this turn; with the test holding no strong
    // reference, the weak pointer then expires.
    scheduler.runDue();
    EXPECT_TRUE(second.expired());

    delegate->windowControllers()[0]->window()->close();
    ASSERT_EQ(delegate->windowControllers().size(), 1u) << "the last window stays";
    EXPECT_FALSE(vc(0).hasMediaSession());
    // The welcome screen made at launch comes back once the media session has ended.
    EXPECT_FALSE(welcomes[0]->hidden);
    EXPECT_EQ(quits, 0) << "closing the last window never quits";

    delegate->applicationShouldHandleReopen();
    EXPECT_TRUE(visible(0));
}

TEST_F(AppDelegateTest, QuittingWritesTheCheckpointOfEveryWindowPastTwoSeconds) {
    makeDelegate();
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    delegate->applicationOpenURLs({url("/m/a.mkv")});
    // The reference is to the engine and not to the factory's list entry, so it stays valid when
    // the second window adds another engine.
    FakePlayerEngine& a = *factory.made[0];
    a.report(PlayerEngineState::playing);
    delegate->applicationOpenURLs({url("/m/b.mkv")});
    FakePlayerEngine& b = *factory.made[1];
    b.report(PlayerEngineState::playing);
    // Past the 2 s limit, so this position must reach both the per-file key and the newest recent
    // entry.
    a.positionValue = 95.5;
    a.durationValue = 600;
    b.positionValue = 1.5;  // at or below 2 s: no checkpoint
    // The guarded warm is begun and never ended, so its path is still in the in-flight marker when
    // the program quits and the quit itself has to remove it.
    ASSERT_TRUE(warmer->beginGuardedWarm("/m/a.mkv"));  // a speculative open still running at quit

    delegate->terminate();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(defaults.doubleForKey(RecentPlays::positionKey("/m/a.mkv")), 95.5) << "written before quitting";
    EXPECT_EQ(defaults.doubleForKey(RecentPlays::positionKey("/m/b.mkv")), std::nullopt);
    const auto entries = RecentPlays::loadEntries(defaults);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().path, "/m/a.mkv");
    EXPECT_EQ(entries.front().position, 95.5);
    EXPECT_FALSE(defaults.objectForKey(RecentPlaysWarmer::kInFlightKey).has_value());
    // The quit forgot the running open in memory too: a warm that starts
    // after it does not write the old path back into the marker.
    ASSERT_TRUE(warmer->beginGuardedWarm("/m/c.mkv"));
    EXPECT_EQ(defaults.stringArrayForKey(RecentPlaysWarmer::kInFlightKey), std::vector<std::string>{"/m/c.mkv"});

    // A second terminate must not ask the event loop to quit again, so the count stays at 1.
    delegate->terminate();
    EXPECT_EQ(quits, 1) << "one quit";
}

}  // namespace
