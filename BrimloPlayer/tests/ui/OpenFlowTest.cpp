// The open flow and the engine state handling of a player window, against the
// fake engine: where an open starts (resume rule), the same-file rule, the
// undo of a refused open, the gate's busy slot, the recent list and the empty
// state.
#include "ScriptedWindowTest.hpp"

#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "ui/PlayerWindowController.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <QPropertyAnimation>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Each test makes its own windows.
class OpenFlowTest : public ScriptedWindowTest {
protected:
    // The checkpoint map is reached through a static call and outlives a test, so it is emptied
    // here and again in the destructor. Otherwise a position left by one test could decide where
    // the next test's open of the same path starts.
    OpenFlowTest() {
        scheduler.installAsMainExecutor();
        PlayerResumePositions::latestCheckpoints().clear();
    }
    // The queue is drained first, so that saves still waiting run while the fixture's members
    // exist and before the shared map is emptied for the next test.
    ~OpenFlowTest() override {
        drainSaves();
        PlayerResumePositions::latestCheckpoints().clear();
    }

    // Starts from the scripted dependencies and replaces two callbacks with recorders. An alert
    // keeps its title only; its second text is dropped. Both lambdas capture the fixture, so a
    // window made from them must not call them after the test object is gone. The tests hold their
    // windows in locals, which end with the test body.
    PlayerViewController::Dependencies deps() {
        auto d = scriptedDependencies();
        d.presentAlert = [this](const std::string& title, const std::string&) { alerts.push_back(title); };
        d.showEmptyState = [this](PlayerFailureReason reason) { emptyStates.push_back(reason); };
        return d;
    }
    std::shared_ptr<PlayerWindowController> makeWindow() { return PlayerWindowController::create(false, false, deps()); }
    // Runs an empty block with sync, so the call returns only after the saves queued ahead of it.
    // Call it before reading what a queued save writes to the store.
    static void drainSaves() { resumeSaveQueue()->sync([] {}); }
    static platform::Url url(const std::string& path) { return platform::Url::fileURL(path); }

    platform::ManualScheduler scheduler;
    // Shared by all windows of a test. Comparing the whole vector checks the reason and also that
    // the empty state was shown exactly once.
    std::vector<PlayerFailureReason> emptyStates;
};

// Where an open of /m/film.mkv starts, from what this run and the store know.
TEST_F(OpenFlowTest, TheResumePositionIsUsedAboveTwoSecondsUnlessThePlayCountsAsFinished) {
    // The three optional inputs are the places a resume position can come from. An absent one
    // stays absent in the store, because the loop removes all three before it seeds a case.
    struct Case {
        const char* name;
        std::optional<QXResumeCheckpoint> checkpoint;
        std::optional<double> stored;
        std::optional<RecentPlay> recent;
        const char* expectedCall;
    };
    const std::string path = "/m/film.mkv";
    // The rows sit close to the limits. Exactly 2.0 s opens at the beginning while 2.5 s is used,
    // so the comparison is strict. 1700 of 1800 s counts as finished with 100 s left, 1620 of 1800
    // s (90 %, 180 s left) does not. A checkpoint of 30 beats a stored 900. A recent entry at 1750
    // of 1800 s cancels a stored 500, one at 900 leaves it in force.
    const std::vector<Case> cases = {
        {"nothing known", std::nullopt, std::nullopt, std::nullopt, "openMediaAtURL file:///m/film.mkv"},
        {"stored exactly 2 s", std::nullopt, 2.0, std::nullopt, "openMediaAtURL file:///m/film.mkv"},
        {"stored 2.5 s", std::nullopt, 2.5, std::nullopt, "openMediaAtURL file:///m/film.mkv start=2.500000"},
        {"checkpoint 100 s left at 94 %", QXResumeCheckpoint(1700, 1800), std::nullopt, std::nullopt,
         "openMediaAtURL file:///m/film.mkv"},
        {"checkpoint 180 s left", QXResumeCheckpoint(1620, 1800), std::nullopt, std::nullopt,
         "openMediaAtURL file:///m/film.mkv start=1620.000000"},
        {"checkpoint wins over a larger stored value", QXResumeCheckpoint(30, 1800), 900.0, std::nullopt,
         "openMediaAtURL file:///m/film.mkv start=30.000000"},
        {"stored value but the recent entry finished", std::nullopt, 500.0, RecentPlay{path, "film.mkv", 1750, 1800, 1},
         "openMediaAtURL file:///m/film.mkv"},
        {"stored value, recent entry half way", std::nullopt, 500.0, RecentPlay{path, "film.mkv", 900, 1800, 1},
         "openMediaAtURL file:///m/film.mkv start=500.000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use the same path, so each source has to be reset. Without it the checkpoint
        // of 30 from the sixth case would still win in the seventh, which expects no start
        // position.
        PlayerResumePositions::latestCheckpoints().clear();
        defaults.removeObjectForKey(RecentPlays::positionKey(path));
        RecentPlays::clearAll(defaults);
        if (c.checkpoint) PlayerResumePositions::latestCheckpoints().insert_or_assign(path, *c.checkpoint);
        if (c.stored) defaults.set(RecentPlays::positionKey(path), *c.stored);
        if (c.recent) RecentPlays::saveEntries({*c.recent}, defaults);

        auto window = makeWindow();
        window->playerVC().open(url(path));
        ASSERT_NE(factory.last(), nullptr);
        const auto& calls = factory.last()->calls;
        // rfind with position 0 matches only at the start of the string, so this is a prefix test.
        // It finds the first open among whatever other calls the engine recorded, and the
        // assertion below keeps the end iterator from being dereferenced.
        const auto open = std::find_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("openMediaAtURL", 0) == 0; });
        ASSERT_NE(open, calls.end());
        EXPECT_EQ(*open, c.expectedCall);
    }
}

TEST_F(OpenFlowTest, AnEndedFileIsRecordedAsFinishedAndItsReplayRecordsItAgain) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    // The factory's last engine is the one belonging to the newest window, so the reference is
    // taken before another window is made.
    FakePlayerEngine& core = *factory.last();
    vc.open(url("/m/film.mkv"));
    // Position and duration are set before the state is reported, because the report is what makes
    // the player record them.
    core.durationValue = 600;
    core.positionValue = 0;
    core.report(PlayerEngineState::playing);
    drainSaves();
    auto entries = RecentPlays::loadEntries(defaults);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "/m/film.mkv");
    EXPECT_EQ(entries[0].title, "film.mkv");

    // 600 of 600 s is stored as it is. The resume rule then reads the entry as finished and gives
    // no start position, rather than 600.
    core.positionValue = 600;
    core.report(PlayerEngineState::ended);
    drainSaves();
    entries = RecentPlays::loadEntries(defaults);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].position, 600);
    EXPECT_EQ(entries[0].duration, 600);
    EXPECT_EQ(PlayerResumePositions::resumeStartPosition("/m/film.mkv", defaults), std::nullopt)
        << "a play that reached its end opens at the beginning";

    // The same file asked for again replays in the same session.
    vc.open(url("/m/film.mkv"));
    // Still one open call in total: the second request for the ended file reaches the engine as a
    // plain play.
    EXPECT_EQ(core.count("openMediaAtURL"), 1);
    EXPECT_EQ(core.calls.back(), "play");
    core.positionValue = 0;
    core.report(PlayerEngineState::playing);
    drainSaves();
    // The replay has to replace the finished position in both places, the checkpoint map and the
    // recent list. If 600 stayed there, the file would go on counting as finished while it plays
    // from 0.
    ASSERT_EQ(PlayerResumePositions::latestCheckpoints().count("/m/film.mkv"), 1u);
    EXPECT_EQ(PlayerResumePositions::latestCheckpoints().at("/m/film.mkv"), QXResumeCheckpoint(0, 600));
    entries = RecentPlays::loadEntries(defaults);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].position, 0) << "the replay is recorded again";
}

TEST_F(OpenFlowTest, TheBusySlotFollowsOpeningAndPlayingAndTheRecentListIsWrittenOncePerOpen) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    FakePlayerEngine& core = *factory.last();
    vc.open(url("/m/a.mkv"));
    // No state has been reported yet, so the slot is taken by the open itself. The first playing
    // report must then keep that slot and not add a second.
    EXPECT_EQ(gate.busyCount(), 1) << "opening holds a slot";
    core.report(PlayerEngineState::playing);
    EXPECT_EQ(gate.busyCount(), 1);
    EXPECT_TRUE(vc.everStartedPlayback());
    drainSaves();
    // The list is emptied after the first recording because a repeated one would leave a single
    // entry for the same path and go unnoticed. Now any later write shows up as a non-empty list.
    RecentPlays::clearAll(defaults);
    core.report(PlayerEngineState::paused);
    EXPECT_EQ(gate.busyCount(), 0);
    core.report(PlayerEngineState::playing);
    EXPECT_EQ(gate.busyCount(), 1);
    // Without this wait a write queued by the second playing report could be missed and the check
    // below would pass wrongly.
    drainSaves();
    EXPECT_TRUE(RecentPlays::loadEntries(defaults).empty()) << "only the first playing of an open records it";
    EXPECT_EQ(vc.chromePresentation().lifecycle, PlayerPresentationLifecycle::playing);
}

TEST_F(OpenFlowTest, AFailedOpenReleasesTheSlotAndLeavesTheWelcomeScreenWithTheEmptyState) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    FakePlayerEngine& core = *factory.last();
    vc.open(url("/m/broken.mkv"));
    EXPECT_EQ(gate.busyCount(), 1);
    // Here the engine accepted the open and fails afterwards by a state report, unlike a refused
    // open, which fails within the call.
    core.report(PlayerEngineState::failed);
    EXPECT_EQ(gate.busyCount(), 0);
    EXPECT_FALSE(vc.hasMediaSession());
    EXPECT_EQ(vc.openMediaPath(), std::nullopt);
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(welcome->hidden);
    EXPECT_EQ(emptyStates, std::vector<PlayerFailureReason>{PlayerFailureReason::generic});
    EXPECT_EQ(vc.chromePresentation().lifecycle, PlayerPresentationLifecycle::failed);
}

TEST_F(OpenFlowTest, ARefusedOpenIsUndoneAndThePlayingSessionContinues) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    FakePlayerEngine& core = *factory.last();
    vc.open(url("/m/a.mkv"));
    core.report(PlayerEngineState::playing);
    // Set only after a.mkv is playing, so that the refusal meets a live session. Path, title,
    // lifecycle and busy slot must then all be a.mkv's again. The user is told by an alert, since
    // the empty state would cover a running film.
    core.refuseOpens = true;
    vc.open(url("/m/b.mkv"));
    EXPECT_TRUE(vc.hasMediaSession());
    EXPECT_EQ(vc.openMediaPath(), std::optional<std::string>("/m/a.mkv"));
    EXPECT_EQ(window->window()->windowTitle(), "a.mkv");
    EXPECT_EQ(alerts, std::vector<std::string>{"alert.playFailed"});
    EXPECT_TRUE(emptyStates.empty());
    EXPECT_EQ(vc.chromePresentation().lifecycle, PlayerPresentationLifecycle::playing);
    EXPECT_EQ(gate.busyCount(), 1);

    // Without a session the window returns to the welcome screen and shows why.
    auto second = makeWindow();
    // The last engine is now the second window's; core still refers to the first. The recorder was
    // empty up to here, so the single entry checked below comes from this window.
    factory.last()->refuseOpens = true;
    second->playerVC().open(url("/m/c.mkv"));
    EXPECT_FALSE(second->playerVC().hasMediaSession());
    EXPECT_EQ(second->playerVC().openMediaPath(), std::nullopt);
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(welcome->hidden);
    EXPECT_EQ(emptyStates, std::vector<PlayerFailureReason>{PlayerFailureReason::generic});
}

TEST_F(OpenFlowTest, ClosingCheckpointsThePositionAndEndsInTheEmptyWelcomeState) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    FakePlayerEngine& core = *factory.last();
    vc.open(url("/m/a.mkv"));
    core.report(PlayerEngineState::playing);
    drainSaves();
    // Set after the earlier saves were drained, so a stored 42 can only come from the close. The
    // store is read below without draining, which proves that the close itself waits for its save.
    core.positionValue = 42;
    core.durationValue = 600;
    vc.closeSession(false);
    EXPECT_EQ(core.count("closeMediaSession"), 1);
    EXPECT_FALSE(vc.hasMediaSession());
    EXPECT_EQ(gate.busyCount(), 0);
    EXPECT_EQ(vc.chromePresentation().lifecycle, PlayerPresentationLifecycle::empty);
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(welcome->hidden);
    EXPECT_EQ(defaults.doubleForKey(RecentPlays::positionKey("/m/a.mkv")), 42.0) << "written before close returned";
    EXPECT_EQ(PlayerResumePositions::resumeStartPosition("/m/a.mkv", defaults), 42.0);
}

TEST_F(OpenFlowTest, TheFirstPictureFitsTheWindowToTheVideoAndLaterOnesKeepTheWidth) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    FakePlayerEngine& core = *factory.last();
    // The fit animates the window's geometry; here it is moved to its end at once.
    auto finishFit = [&vc] {
        // Setting the current time to the full duration applies the end geometry and stops the
        // animation without waiting for real time. With no fit running this does nothing.
        if (QPropertyAnimation* fit = vc.frame().fitAnimation()) fit->setCurrentTime(fit->duration());
    };
    window->window()->show();
    vc.open(url("/m/wide.mkv"));
    // The size is in place before playing is reported, because that report starts the fit; until
    // then the window keeps waiting for it.
    core.video = {1920, 800, 25, 60, true};
    EXPECT_TRUE(vc.windowAwaitingFirstMediaFit());
    const QSize before = window->window()->size();
    core.report(PlayerEngineState::playing);
    EXPECT_FALSE(vc.windowAwaitingFirstMediaFit());
    ASSERT_NE(vc.frame().fitAnimation(), nullptr) << "the fit animates";
    EXPECT_EQ(vc.frame().fitAnimation()->duration(), 220);
    EXPECT_EQ(window->window()->size(), before) << "nothing moved before the animation ran";
    EXPECT_EQ(vc.frame().contentAspectRatio(), QSize(1920, 800)) << "the content keeps the video's shape";
    finishFit();
    EXPECT_EQ(vc.frame().fitAnimation(), nullptr) << "gone once it ended";
    // The width after the first fit is the reference for the rest of the test. 1920 by 800 gives a
    // height of width / 2.4, with one pixel allowed for rounding.
    const int width = window->window()->width();
    EXPECT_NEAR(window->window()->height(), width * 800.0 / 1920.0, 1.0);

    vc.open(url("/m/twoToOne.mkv"));
    core.video = {1000, 500, 25, 60, true};
    core.report(PlayerEngineState::playing);
    finishFit();
    EXPECT_EQ(window->window()->width(), width) << "later fits keep the width";
    EXPECT_NEAR(window->window()->height(), width / 2.0, 1.0);

    // A fit half way through another is retargeted from where the window stands.
    vc.open(url("/m/wide.mkv"));
    core.video = {1920, 800, 25, 60, true};
    core.report(PlayerEngineState::playing);
    ASSERT_NE(vc.frame().fitAnimation(), nullptr);
    // Half of the 220 ms. The height is moving from width / 2 to width / 2.4, for a width of 960
    // from 480 to 400, so it must now lie between the two by more than 2 pixels. The integer bound
    // multiplies first, as 800 / 1920 alone would be 0.
    vc.frame().fitAnimation()->setCurrentTime(110);
    const QRect midway = window->window()->geometry();
    EXPECT_GT(midway.height(), width * 800 / 1920 + 2);
    EXPECT_LT(midway.height(), width / 2 - 2);
    vc.open(url("/m/square.mkv"));
    core.video = {600, 600, 25, 60, true};
    core.report(PlayerEngineState::playing);
    ASSERT_NE(vc.frame().fitAnimation(), nullptr);
    // The new fit has to begin at the rectangle on screen. Beginning at the end of the interrupted
    // fit would make the window jump.
    EXPECT_EQ(vc.frame().fitAnimation()->startValue().toRect(), midway);
    finishFit();
    EXPECT_EQ(window->window()->width(), width);
    EXPECT_NEAR(window->window()->height(), width, 1.0);
    EXPECT_EQ(vc.frame().contentAspectRatio(), QSize(600, 600));

    // In full screen the aspect follows the video; the frame stays.
    vc.toggleFullScreen();
    ASSERT_TRUE(vc.windowIsFullScreen());
    const QSize full = window->window()->size();
    vc.open(url("/m/wide.mkv"));
    core.video = {1920, 800, 25, 60, true};
    core.report(PlayerEngineState::playing);
    EXPECT_EQ(vc.frame().fitAnimation(), nullptr);
    EXPECT_EQ(window->window()->size(), full);
    EXPECT_EQ(vc.frame().contentAspectRatio(), QSize(1920, 800));
}

TEST_F(OpenFlowTest, ClearingTheHistoryForgetsThisRunsCheckpointsAndTheStore) {
    auto window = makeWindow();
    PlayerViewController& vc = window->playerVC();
    FakePlayerEngine& core = *factory.last();
    vc.open(url("/m/a.mkv"));
    core.report(PlayerEngineState::playing);
    // Set before b.mkv is opened, since switching files is what takes a.mkv's checkpoint.
    core.positionValue = 50;
    core.durationValue = 600;
    vc.open(url("/m/b.mkv"));  // a.mkv's checkpoint is queued
    defaults.set("NSOSPLastRootDirectory", std::string("/m"));
    vc.clearAllHistory();
    // Checked before the drain: the map must be empty as soon as the call returns.
    EXPECT_TRUE(PlayerResumePositions::latestCheckpoints().empty());
    // Lets a.mkv's queued save take its turn after the clearing. The checks below fail if that
    // late write brings the entry or the position back.
    drainSaves();
    EXPECT_TRUE(RecentPlays::loadEntries(defaults).empty());
    EXPECT_EQ(defaults.objectForKey(RecentPlays::positionKey("/m/a.mkv")), std::nullopt);
    EXPECT_EQ(defaults.objectForKey("NSOSPLastRootDirectory"), std::nullopt);
    EXPECT_EQ(PlayerResumePositions::resumeStartPosition("/m/a.mkv", defaults), std::nullopt);
}

}  // namespace
