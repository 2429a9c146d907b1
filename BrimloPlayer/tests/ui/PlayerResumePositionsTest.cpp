// A window's resume positions against the transport role alone and a
// defaults file of the test's own: the checkpoint clock, the end of a play
// and its replay, a refused open putting its marks back, and a rename.
#include "doubles/FakeTransport.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "ui/PlayerResumePositions.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"

#include <gtest/gtest.h>

namespace {

class PlayerResumePositionsTest : public ::testing::Test {
protected:
    PlayerResumePositionsTest() {
        session.stateValue = PlayerEngineState::playing;
        session.filePath = "/m/film.mkv";
        session.durationValue = 600;
    }
    ~PlayerResumePositionsTest() override {
        drain();
        PlayerResumePositions::latestCheckpoints().clear();
    }
    static void drain() { resumeSaveQueue()->sync([] {}); }
    std::optional<double> startOf(const std::string& path) {
        drain();
        return PlayerResumePositions::resumeStartPosition(path, defaults);
    }

    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    FakeTransport session;
    PlayerResumePositions resume{defaults};
};

TEST_F(PlayerResumePositionsTest, PositionReportsCheckpointPastTwoSecondsAtMostEveryFiveSeconds) {
    struct Step {
        double position;
        double now;
        std::optional<double> start;  // where the next open starts afterwards
    };
    const std::vector<Step> steps = {
        {1.5, 10.0, std::nullopt},  // at or below 2 s: no checkpoint, the clock does not start
        {40, 10.5, 40},             // the first past 2 s
        {44, 14.0, 40},             // 3.5 s later: too soon
        {46, 15.6, 46},             // 5.1 s later
    };
    for (const Step& step : steps) {
        resume.notePosition(session, step.position, 600, step.now);
        EXPECT_EQ(startOf("/m/film.mkv"), step.start) << "at " << step.now;
    }
    session.filePath.reset();
    resume.notePosition(session, 80, 600, 30);
    EXPECT_EQ(startOf("/m/film.mkv"), 46) << "a report without a file records nothing";
}

TEST_F(PlayerResumePositionsTest, AnEndedPlayStartsOverAndAReplayInTheSessionKeepsItsNewPosition) {
    session.positionValue = 30;
    resume.notePlaying(session);
    drain();
    ASSERT_EQ(RecentPlays::loadEntries(defaults).size(), 1u) << "the first playing state records the play";

    resume.noteEnded(session);
    EXPECT_EQ(startOf("/m/film.mkv"), std::nullopt) << "finished: the next open starts at 0";
    ASSERT_TRUE(resume.marks().replayResetArmedPath);

    session.positionValue = 0;
    resume.notePlaying(session);  // the same file plays again
    EXPECT_FALSE(resume.marks().replayResetArmedPath);
    resume.notePosition(session, 12, 600, 100);
    EXPECT_EQ(startOf("/m/film.mkv"), 12);
}

TEST_F(PlayerResumePositionsTest, ARefusedOpenPutsItsMarksBack) {
    resume.noteEnded(session);
    const PlayerResumePositions::OpenMarks before = resume.marks();
    resume.beginOpen();
    EXPECT_FALSE(resume.marks().recentRecorded);
    EXPECT_FALSE(resume.marks().replayResetArmedPath);
    resume.restoreMarks(before);
    EXPECT_TRUE(resume.marks().recentRecorded);
    EXPECT_EQ(resume.marks().replayResetArmedPath, "/m/film.mkv");
}

TEST_F(PlayerResumePositionsTest, CheckpointsSkipOpeningSessionsAndFollowARename) {
    session.positionValue = 75;
    session.stateValue = PlayerEngineState::opening;
    resume.checkpoint(&session, true);
    EXPECT_EQ(startOf("/m/film.mkv"), std::nullopt) << "an opening session has no position yet";
    resume.checkpoint(nullptr, true);  // no engine: only the defaults are written

    session.stateValue = PlayerEngineState::paused;
    resume.checkpoint(&session, false);
    EXPECT_EQ(startOf("/m/film.mkv"), 75);

    resume.renameFile("/m/film.mkv", "/m/film (1).mkv", "film (1).mkv");
    EXPECT_EQ(startOf("/m/film (1).mkv"), 75);
    EXPECT_EQ(startOf("/m/film.mkv"), std::nullopt);

    resume.clearAll();
    EXPECT_EQ(startOf("/m/film (1).mkv"), std::nullopt);
}

}  // namespace
