// The session's subtitle files with a tracks role whose loads the test
// completes itself: the best-ranked sibling loads by itself and a sibling
// that fails gives way to the next, the person's choice stops the automatic
// load, a file asked for while the session opens waits for it, and a load
// that completes after a session boundary changes nothing.
#include "doubles/FakeTransport.hpp"
#include "folders/QXDirectoryMediaSnapshot.hpp"
#include "ui/PlayerSubtitleFiles.hpp"

#include "platform/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Load {
    std::string path;
    bool silent = false;
    std::function<void(bool)> completion;
};

class HeldTracks final : public PlayerTracks {
public:
    std::vector<PlayerTrackEntry> audioTrackList() const override { return {}; }
    int currentAudioTrackIndex() const override { return -1; }
    void selectAudioTrackAtIndex(int) override {}
    std::vector<PlayerTrackEntry> subtitleTrackList() const override { return {}; }
    int currentSubtitleTrackIndex() const override { return -1; }
    void selectSubtitleTrackAtIndex(int) override {}
    double subtitleScale() const override { return 1; }
    void setSubtitleScale(double) override {}
    std::int64_t timelineOriginUs() const override { return 0; }
    // Returning true starts nothing by itself: the load stays unfinished until the test calls the
    // stored completion with its result.
    bool loadSubtitleFile(const std::string& path, bool silent, std::function<void(bool)> completion) override {
        loads.push_back({path, silent, std::move(completion)});
        return true;
    }
    // Only counts the request. Held loads keep their completions, so a test can still finish one
    // afterwards.
    void cancelPendingSubtitleLoad() override { cancels += 1; }
    void beginGeneratedSubtitleTrackWithHeader(const std::string&) override {}
    void appendGeneratedSubtitleEvent(const std::string&, std::int64_t, std::int64_t) override {}
    void endGeneratedSubtitleTrack() override {}
    bool generatedSubtitleActive() const override { return false; }

    // In order of request and never trimmed, so the size is the number of loads asked for so far,
    // finished or not.
    std::vector<Load> loads;
    int cancels = 0;
};

std::string nameOf(const platform::Url& url) { return url.lastPathComponent(); }

class PlayerSubtitleFilesTest : public ::testing::Test {
protected:
    PlayerSubtitleFilesTest() {
        // From here on, work sent to the main executor waits until a test calls runDue.
        scheduler.installAsMainExecutor();
        // Playing is the default because a file asked for in the opening state is held back
        // instead of loaded.
        transport.stateValue = PlayerEngineState::playing;
        PlayerSubtitleFiles::Environment environment;
        environment.transport = [this]() -> PlayerTransport* { return &transport; };
        environment.tracks = [this]() -> PlayerTracks* { return &tracks; };
        environment.hasMediaSession = [this] { return session; };
        environment.openMediaPath = [this]() -> std::optional<std::string> { return playing; };
        subtitles = PlayerSubtitleFiles::create(std::move(environment));
    }

    // The folder of /films/ep1.mkv with two subtitle files for it and one for another episode.
    std::shared_ptr<const QXDirectoryMediaSnapshot> listing() const {
        auto snapshot = std::make_shared<QXDirectoryMediaSnapshot>();
        snapshot->directory = platform::Url::fileURL("/films");
        snapshot->mediaFiles = {platform::Url::fileURL("/films/ep1.mkv"), platform::Url::fileURL("/films/ep2.mkv")};
        // Bare file names, while mediaFiles holds full file URLs.
        snapshot->subtitleFileNames = {"ep2.srt", "ep1.en.srt", "ep1.srt"};
        snapshot->capturedAt = 1;
        return snapshot;
    }

    // The ranking runs on its own queue and answers on the main queue.
    bool waitForLoads(std::size_t count) {
        // The ranking queue runs in real time, so advancing the scheduler alone would not bring
        // its answer: each round runs what is due, then sleeps 2 ms. 2000 rounds give it at least
        // 4 s before the wait fails.
        for (int i = 0; i < 2000 && tracks.loads.size() < count; ++i) {
            scheduler.runDue();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return tracks.loads.size() >= count;
    }

    platform::ManualScheduler scheduler;
    FakeTransport transport;
    HeldTracks tracks;
    bool session = true;
    std::optional<std::string> playing = "/films/ep1.mkv";
    // Declared last and so destroyed first: the fixture lets go of it while the tracks and
    // transport its callbacks point to still exist.
    std::shared_ptr<PlayerSubtitleFiles> subtitles;
};

TEST_F(PlayerSubtitleFilesTest, TheBestSiblingLoadsByItselfAndAFailedOneGivesWayToTheNext) {
    subtitles->rank(listing(), platform::Url::fileURL("/films/ep1.mkv"), "en");
    ASSERT_TRUE(waitForLoads(1));
    EXPECT_TRUE(tracks.loads[0].silent) << "an automatic load tells nobody of a failure";
    const std::string first = tracks.loads[0].path;
    // The failure below needs a second candidate to fall back on.
    ASSERT_GE(subtitles->candidates().size(), 2u);
    EXPECT_EQ(first, subtitles->candidates()[0].path());

    // No runDue follows, so the next load must be requested inside this call.
    tracks.loads[0].completion(false);
    ASSERT_EQ(tracks.loads.size(), 2u) << "the next candidate moves into the failed one's place";
    EXPECT_NE(tracks.loads[1].path, first);
    tracks.loads[1].completion(true);
    ASSERT_TRUE(subtitles->active());
    EXPECT_EQ(subtitles->active()->path(), tracks.loads[1].path);
    EXPECT_FALSE(subtitles->userTouchedSelection());
}

TEST_F(PlayerSubtitleFilesTest, AFileAskedForWhileOpeningWaitsAndALateCompletionAfterABoundaryIsDropped) {
    transport.stateValue = PlayerEngineState::opening;
    subtitles->loadWhenReady(platform::Url::fileURL("/films/mine.srt"));
    EXPECT_TRUE(tracks.loads.empty());
    ASSERT_TRUE(subtitles->pending());

    transport.stateValue = PlayerEngineState::playing;
    subtitles->sessionReady();
    ASSERT_EQ(tracks.loads.size(), 1u);
    EXPECT_FALSE(tracks.loads[0].silent);
    EXPECT_FALSE(subtitles->pending());
    EXPECT_TRUE(subtitles->userTouchedSelection());

    subtitles->reset(false);  // the session failed: the choice stays until the next open
    // Reporting success matters here: with a failure, active() would be empty even if the boundary
    // were ignored.
    tracks.loads[0].completion(true);
    EXPECT_FALSE(subtitles->active()) << "a completion for the earlier session changes nothing";
    EXPECT_TRUE(subtitles->candidates().empty());
    EXPECT_TRUE(subtitles->userTouchedSelection());
    // Passing true also forgets the person's choice, which reset(false) kept.
    subtitles->reset(true);
    EXPECT_FALSE(subtitles->userTouchedSelection());
}

TEST_F(PlayerSubtitleFilesTest, ThePersonsChoicesStopTheAutomaticLoadAndNeedASession) {
    // The transport still reports playing, so the refusal comes from hasMediaSession alone.
    session = false;
    subtitles->choose(platform::Url::fileURL("/films/mine.srt"));
    EXPECT_TRUE(tracks.loads.empty()) << "nothing to show subtitles over";

    session = true;
    subtitles->choose(platform::Url::fileURL("/films/mine.srt"));
    ASSERT_EQ(tracks.loads.size(), 1u);
    tracks.loads[0].completion(true);
    ASSERT_TRUE(subtitles->active());
    // Nothing has been ranked yet: the chosen file became a candidate by being chosen.
    ASSERT_EQ(subtitles->candidates().size(), 1u);
    EXPECT_EQ(nameOf(subtitles->candidates()[0]), "mine.srt");

    subtitles->menuChose(platform::Url::fileURL("/films/mine.srt"));
    EXPECT_EQ(tracks.loads.size(), 1u) << "the shown file only drops a load on its way";
    EXPECT_EQ(tracks.cancels, 1);

    subtitles->rank(listing(), platform::Url::fileURL("/films/ep1.mkv"), "en");
    // A load that must not happen cannot be waited for, so the ranking gets 100 rounds, at least
    // 200 ms, to answer before the count is checked.
    for (int i = 0; i < 100; ++i) {
        scheduler.runDue();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(tracks.loads.size(), 1u) << "a person's choice is never replaced by a sibling";
    // The listing does not contain mine.srt, so it can be here only because ranking kept it.
    EXPECT_EQ(nameOf(subtitles->candidates().back()), "mine.srt") << "the loaded file stays among the ranked ones";

    // Choosing an embedded track ends the external subtitle and also cancels any load on its way,
    // which takes the count from 1 to 2.
    subtitles->embeddedTrackChosen();
    EXPECT_FALSE(subtitles->active());
    EXPECT_EQ(tracks.cancels, 2);
}

}  // namespace
