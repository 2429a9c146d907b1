// Failures, notices and position reports of a player window against a
// scripted engine, on virtual time: alerts versus the empty state with retry,
// the growing-file notices, the grouped skip notices, the resume checkpoints
// and the notice pill itself.
#include "ScriptedWindowTest.hpp"

#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "doubles/ScopedTextLookup.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "ui/PlayerView.hpp"
#include "ui/PlayerWindowController.hpp"
#include "ui/QXPlaybackNoticeView.hpp"
#include "ui/QtTestSupport.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <QFontMetrics>
#include <QLabel>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Builds an error as the engine reports it. Code is -1 throughout, so only domain, diagnosis and
// the terminal flag can steer the window. The description ends up in the alert text, and an empty
// `terminal` leaves its key out altogether.
platform::Error engineError(const char* domain, const char* diagnosis, std::optional<bool> terminal) {
    platform::Error e;
    e.domain = domain;
    e.code = -1;
    e.localizedDescription = std::string("failed: ") + diagnosis;
    e.userInfo[QXPlayerErrorDiagnosisKey] = std::string(diagnosis);
    if (terminal) e.userInfo[QXPlayerErrorTerminalKey] = *terminal;
    return e;
}

class PlayerFailureNoticesTest : public ScriptedWindowTest {
protected:
    // One scheduler is both main executor and uptime clock, so a single advance() runs posted work
    // and ages notices and checkpoints together. It is installed before the window opens so that
    // the window uses it from the start.
    PlayerFailureNoticesTest() : scheduler(1'000'000'000) {
        scheduler.installAsMainExecutor();
        scheduler.installAsUptimeClock();
        auto d = scriptedDependencies();
        d.showEmptyState = [this](PlayerFailureReason reason) { emptyStates.push_back(reason); };
        openWindow(std::move(d));
        // The checkpoint map is shared by the whole process; entries from an earlier test would
        // upset the "no checkpoint yet" checks.
        PlayerResumePositions::latestCheckpoints().clear();
    }

    void fail(const platform::Error& error) {
        if (auto d = core->delegate.lock()) d->playerCoreDidFailWithError(*core, error);
    }
    // Needs a living delegate: the weak pointer is dereferenced without a check, unlike in fail().
    PlayerEngineDelegate& delegate() { return *core->delegate.lock(); }
    // What is posted for "later on the main queue" runs.
    void drain() { scheduler.advance(0us); }
    // Empty both when no pill has been made and when the pill has no text. A test that must tell
    // these apart looks at playbackNotice() itself.
    std::optional<std::string> noticeText() const {
        return vc->playbackNotice() ? vc->playbackNotice()->displayedText() : std::nullopt;
    }
    // The duration is set before the playing report, so the window sees a film of 600 s as soon as
    // playback starts.
    void playFilm() {
        vc->open(platform::Url::fileURL("/m/film.mkv"));
        core->durationValue = 600;
        core->report(PlayerEngineState::playing);
    }

    platform::ManualScheduler scheduler;
    std::vector<PlayerFailureReason> emptyStates;
};

TEST_F(PlayerFailureNoticesTest, ReadWarningsNeverStackAlertsWhileOtherNonTerminalErrorsAlertOnce) {
    playFilm();
    // Twenty in a row, because a damaged file can report one per bad read; a single alert among
    // them would fail the test.
    for (int i = 0; i < 20; ++i) fail(engineError("QXDemuxerError", "readWarning", false));
    // Alerts are posted for later, so without this the list would be empty whatever the window had
    // decided.
    drain();
    EXPECT_TRUE(alerts.empty()) << "playback goes on: a damaged file's read warnings are no alerts";
    EXPECT_TRUE(vc->hasMediaSession());

    // Not terminal either, so the different outcome comes from the kind of error and not from the
    // flag.
    fail(engineError("BrimloPlayer", "subtitleLoad", false));
    EXPECT_TRUE(alerts.empty()) << "the alert comes after the callback";
    drain();
    EXPECT_EQ(alerts, std::vector<std::string>{"alert.playFailed: failed: subtitleLoad"});
    EXPECT_TRUE(emptyStates.empty());
}

TEST_F(PlayerFailureNoticesTest, AURLErrorIsAnAlertEvenWhenTerminal) {
    playFilm();
    // The same diagnosis under two domains: both end in an alert, so the diagnosis alone is enough
    // to overrule the terminal flag.
    fail(engineError("QXURLError", "url", true));
    fail(engineError("QXDemuxerError", "url", true));
    drain();
    EXPECT_EQ(alerts.size(), 2u);
    EXPECT_TRUE(emptyStates.empty());
    EXPECT_EQ(vc->shownFailureReason(), std::nullopt);
}

TEST_F(PlayerFailureNoticesTest, ATerminalFailureShowsItsReasonWhenTheStateFailsAndALaterOneReplacesIt) {
    vc->open(platform::Url::fileURL("/m/broken.mp4"));
    // The engine reports the error first and the failed state after it. Between the two the window
    // only keeps the diagnosis.
    fail(engineError("QXDemuxerError", "zeroHead", true));
    drain();
    EXPECT_TRUE(emptyStates.empty()) << "remembered until the failed state";
    EXPECT_TRUE(alerts.empty());

    // This report turns the remembered diagnosis into a reason: zeroHead becomes incomplete, and
    // the welcome screen appears with retry enabled.
    core->report(PlayerEngineState::failed);
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(welcome->isHidden());
    EXPECT_EQ(vc->shownFailureReason(), PlayerFailureReason::incomplete);
    // No texts are replaced in this test, so the notice reads as its lookup keys, title first and
    // reason second.
    EXPECT_EQ(welcome->failureNotice, "emptyState.title / emptyState.reason.incomplete");
    EXPECT_TRUE(welcome->retryEnabled);
    EXPECT_EQ(vc->lastFailedOpenURL(), platform::Url::fileURL("/m/broken.mp4"));

    // The state is failed already, so this reason replaces the shown one at once, with no new
    // state report and no drain.
    fail(engineError("QXDemuxerError", "decoderCreate", true));
    EXPECT_EQ(vc->shownFailureReason(), PlayerFailureReason::unsupported);
    EXPECT_EQ(welcome->failureNotice, "emptyState.title / emptyState.reason.unsupported");
    drain();
    EXPECT_TRUE(alerts.empty());

    // Retry: the button goes grey at once and the file opens again.
    const int opensBefore = core->count("openMediaAtURL");
    ASSERT_TRUE(welcome->retry);
    welcome->retry();
    // Counted from just before the click, so the first open of the file does not matter.
    EXPECT_EQ(core->count("openMediaAtURL"), opensBefore + 1);
    EXPECT_EQ(vc->shownFailureReason(), std::nullopt) << "the new open starts without a failure";
    EXPECT_TRUE(welcome->failureNotice.empty());
}

TEST_F(PlayerFailureNoticesTest, AFailedStateWithoutARememberedReasonShowsTheGenericOne) {
    vc->open(platform::Url::fileURL("/m/broken.mp4"));
    // No error came before this state, so there is no diagnosis to turn into a reason.
    core->report(PlayerEngineState::failed);
    EXPECT_EQ(vc->shownFailureReason(), PlayerFailureReason::generic);
}

TEST_F(PlayerFailureNoticesTest, AWaitedFileOpensAgainByItselfOnlyFromTheWaitingState) {
    vc->open(platform::Url::fileURL("/m/download.mp4"));
    // This diagnosis gives the waiting reason, which has its own title and is the only one tested
    // here that lets the file reopen by itself.
    fail(engineError("QXDemuxerError", "indexAtTailDownloading", true));
    core->report(PlayerEngineState::failed);
    ASSERT_EQ(vc->shownFailureReason(), PlayerFailureReason::waitingForDownload);
    EXPECT_EQ(welcome->failureNotice, "emptyState.title.waitingForDownload / emptyState.reason.waitingForIndex");

    // The downloader stalls: the detail follows, the reason stays.
    core->waitingForIndexValue = true;
    core->stalledValue = true;
    // Setting the engine's flags changes nothing on its own; the window reads them again when this
    // report arrives.
    delegate().playerCoreDidChangeSourceGrowth(*core);
    EXPECT_EQ(welcome->failureNotice,
              "emptyState.title.waitingForDownload / emptyState.reason.waitingForIndexStalled");

    const int opensBefore = core->count("openMediaAtURL");
    // The reopen needs no click, and it ends the waiting state.
    delegate().playerCoreWaitedSourceBecameReady(*core);
    EXPECT_EQ(core->count("openMediaAtURL"), opensBefore + 1);

    // Another reason on screen: the same report does nothing.
    fail(engineError("QXDemuxerError", "zeroHead", true));
    // The reopened file now fails as incomplete, so a late "ready" report must not open it again:
    // the count stays one above the start.
    core->report(PlayerEngineState::failed);
    ASSERT_EQ(vc->shownFailureReason(), PlayerFailureReason::incomplete);
    delegate().playerCoreWaitedSourceBecameReady(*core);
    EXPECT_EQ(core->count("openMediaAtURL"), opensBefore + 1);
}

TEST_F(PlayerFailureNoticesTest, GrowingFileNoticesFollowTheSourceAndARenamedFileMovesItsHistory) {
    // Replaces the lookup for the life of this object, so the notices can be compared with short
    // fixed words.
    const ScopedTextLookup texts{{"playback.notice.waitingForDownload", "Waiting"},
                                 {"playback.notice.downloadStalled", "Stalled"},
                                 {"playback.notice.searchingContent", "Searching"}};
    playFilm();
    delegate().playerCoreDidChangeSourceGrowth(*core);
    EXPECT_EQ(vc->playbackNotice(), nullptr) << "nothing to clear: no pill is made for it";

    core->waitingValue = true;
    delegate().playerCoreDidChangeSourceGrowth(*core);
    EXPECT_EQ(noticeText(), std::optional<std::string>("Waiting"));
    core->stalledValue = true;
    // Waiting and stalled are both true now, and the stalled text wins.
    delegate().playerCoreDidChangeSourceGrowth(*core);
    EXPECT_EQ(noticeText(), std::optional<std::string>("Stalled"));
    core->waitingValue = false;
    core->stalledValue = false;
    core->searchingValue = true;
    delegate().playerCoreDidChangeSourceGrowth(*core);
    EXPECT_EQ(noticeText(), std::optional<std::string>("Searching"));
    core->searchingValue = false;
    // With no flag left the text is cleared, though the pill made earlier still exists.
    delegate().playerCoreDidChangeSourceGrowth(*core);
    EXPECT_EQ(noticeText(), std::nullopt);

    // The writer renames the file while it plays.
    RecentPlays::recordPlay("/m/film.mkv", "film.mkv", 30, 600, defaults);
    // Together with the play recorded above, the old path is now known in two places, the saved
    // list and the checkpoints in memory. The rename has to move both.
    PlayerResumePositions::latestCheckpoints().insert_or_assign("/m/film.mkv", QXResumeCheckpoint(30, 600));
    // The window learns of the rename only through the engine's path, at the next growth report.
    core->filePath = "/m/film.final.mkv";
    delegate().playerCoreDidChangeSourceGrowth(*core);
    EXPECT_EQ(vc->openMediaPath(), std::optional<std::string>("/m/film.final.mkv"));
    EXPECT_EQ(window->window()->windowTitle(), "film.final.mkv");
    EXPECT_FALSE(PlayerResumePositions::latestCheckpoints().contains("/m/film.mkv"));
    EXPECT_TRUE(PlayerResumePositions::latestCheckpoints().contains("/m/film.final.mkv"));
    // The empty job waits until writes queued before it are done, so the list read next already
    // has the new path.
    resumeSaveQueue()->sync([] {});
    const auto entries = RecentPlays::loadEntries(defaults);
    // One entry and not two: the old one is moved, and no second play is added.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "/m/film.final.mkv");
    EXPECT_EQ(entries[0].title, "film.final.mkv");

    // A report from an old core is ignored.
    FakePlayerEngine stranger(vc->playerView());
    stranger.waitingValue = true;
    // The stranger's waiting flag would show "Waiting" if the window went by the report alone; it
    // compares the sender with its own engine first.
    delegate().playerCoreDidChangeSourceGrowth(stranger);
    EXPECT_EQ(noticeText(), std::nullopt);
}

TEST_F(PlayerFailureNoticesTest, SkipsCloseTogetherAreCountedAndASeekLandingStartsOver) {
    const ScopedTextLookup texts{{"playback.notice.skippedMissing", "skipped %@-%@"},
                                 {"playback.notice.skippedMissingCount", "skipped {0, plural, one {# time} other {# times}}"},
                                 {"playback.notice.seekLandedAfterMissing", "landed %@-%@"}};
    playFilm();
    struct Step {
        // Time since the previous step, not since the start of the test.
        std::chrono::milliseconds after;
        double from, to;
        bool afterSeek;
        const char* shown;
    };
    // Steps 2 and 3 follow within a second, so the count goes to 2 and 3. After 4 s a new run
    // begins and a single skip shows its range: 3700 s is 1:01:40. A seek landing has its own text
    // and ends the run, so the skip 500 ms later stands alone again.
    const Step steps[] = {
        {0ms, 61, 65, false, "skipped 1:01-1:05"},
        {1000ms, 70, 72, false, "skipped 2 times"},
        {1000ms, 80, 81, false, "skipped 3 times"},
        {4000ms, 3700, 3725, false, "skipped 1:01:40-1:02:05"},
        {500ms, 90, 95, true, "landed 1:30-1:35"},
        {500ms, 99, 100, false, "skipped 1:39-1:40"},
    };
    for (const auto& s : steps) {
        scheduler.advance(s.after);
        delegate().playerCoreDidSkipMissingContentFrom(*core, s.from, s.to, s.afterSeek);
        EXPECT_EQ(noticeText(), std::optional<std::string>(s.shown));
    }
    scheduler.advance(3100ms);
    EXPECT_EQ(noticeText(), std::nullopt) << "transient: gone after 3 s";

    // The next session starts without a burst.
    delegate().playerCoreDidSkipMissingContentFrom(*core, 10, 12, false);
    // Opening another file takes the notice down at once, before its 3 s are over.
    vc->open(platform::Url::fileURL("/m/other.mkv"));
    EXPECT_EQ(noticeText(), std::nullopt);
    // No virtual time has passed since the last skip, so a range in place of "2 times" proves that
    // the new session dropped the count.
    delegate().playerCoreDidSkipMissingContentFrom(*core, 10, 12, false);
    EXPECT_EQ(noticeText(), std::optional<std::string>("skipped 0:10-0:12"));
}

TEST_F(PlayerFailureNoticesTest, PositionReportsMoveTheTimelineAndCheckpointAtMostEvery5Seconds) {
    playFilm();
    const std::string path = "/m/film.mkv";
    // Waits for the save queue before reading, so a pending write is not missed. Empty when
    // nothing is stored for the path.
    auto stored = [&] {
        resumeSaveQueue()->sync([] {});
        return defaults.doubleForKey(RecentPlays::positionKey(path));
    };
    // The timeline follows each report, including those too early for a checkpoint.
    delegate().playerCoreDidUpdatePosition(*core, 1.5, 600);
    EXPECT_EQ(vc->chromePresentation().position, 1.5);
    EXPECT_EQ(vc->chromePresentation().duration, 600);
    EXPECT_FALSE(PlayerResumePositions::latestCheckpoints().contains(path)) << "at or below 2 s: no checkpoint";

    delegate().playerCoreDidUpdatePosition(*core, 3, 600);
    ASSERT_TRUE(PlayerResumePositions::latestCheckpoints().contains(path)) << "the first report above 2 s, at once";
    EXPECT_EQ(PlayerResumePositions::latestCheckpoints().at(path).position(), 3);
    EXPECT_EQ(stored(), 3);

    // Four seconds after the save at position 3, so 7 moves the timeline but is not saved.
    scheduler.advance(4s);
    delegate().playerCoreDidUpdatePosition(*core, 7, 600);
    EXPECT_EQ(PlayerResumePositions::latestCheckpoints().at(path).position(), 3);
    // Now 5.1 s have passed since that save and the next report goes through. The report at 7 did
    // not restart the wait.
    scheduler.advance(1100ms);
    delegate().playerCoreDidUpdatePosition(*core, 8, 600);
    EXPECT_EQ(PlayerResumePositions::latestCheckpoints().at(path).position(), 8);
    EXPECT_EQ(stored(), 8);
    EXPECT_EQ(vc->chromePresentation().position, 8);
    // Testing for an empty list first keeps front() from being called on one.
    EXPECT_TRUE(RecentPlays::loadEntries(defaults).empty() ||
                RecentPlays::loadEntries(defaults).front().position != 8)
        << "periodic checkpoints leave the recent list alone";

    // Near the end the play counts as finished: the stored position goes.
    scheduler.advance(6s);
    // The six seconds above put this report past the 5 s limit. Had it been held back, the stored
    // value would still be 8 and not gone.
    delegate().playerCoreDidUpdatePosition(*core, 590, 600);
    EXPECT_EQ(stored(), std::nullopt);
}

// ---------------------------------------------------------------------------
// The pill

class PlaybackNoticeViewTest : public ::testing::Test {
protected:
    PlaybackNoticeViewTest() { scheduler.installAsMainExecutor(); }
    // Drives the 3 s of a transient text. The fade runs on real time, so tests wait for it with
    // waitUntil().
    platform::ManualScheduler scheduler;
    // Parent of each pill made with new below, so Qt deletes the pill with it. Declared after the
    // scheduler and therefore destroyed before it.
    QWidget container;
};

TEST_F(PlaybackNoticeViewTest, ThePillSitsBelowTheTitleBarCentredAndNeverNarrowerThanItsMinimum) {
    auto* notice = new QXPlaybackNoticeView(&container);
    container.resize(1280, 720);
    notice->layoutIn(QRect(0, 0, 1280, 720), 28);
    notice->showTransient("Saved");
    // Measured with the label's own font, so the expected width holds whichever font the machine
    // has.
    const int textWidth = QFontMetrics(notice->findChild<QLabel*>()->font()).horizontalAdvance("Saved");
    // The area's top is 0, so the pill starts at 28 for the title bar plus a gap of 24, which is
    // 52.
    EXPECT_EQ(notice->geometry().top(), 28 + 24);
    EXPECT_EQ(notice->height(), 30);
    EXPECT_EQ(notice->width(), textWidth + 28);
    // Whole pixels cannot always be centred exactly, hence the tolerance of 1.
    EXPECT_NEAR(notice->geometry().center().x(), 640, 1);
    EXPECT_FALSE(notice->isHidden());

    // A 60-point container: an 80-point pill overhanging by 10 on each side, the text cut in the middle.
    const std::string longText(200, 'x');
    notice->layoutIn(QRect(0, 0, 60, 400), 0);
    notice->showTransient(longText);
    EXPECT_EQ(notice->width(), 80);
    // Centred even when wider than its container: (60 - 80) / 2 = -10.
    EXPECT_EQ(notice->geometry().left(), -10);
    EXPECT_NE(notice->labelText().toStdString(), longText);
    // U+2026 is the ellipsis put in place of the cut part.
    EXPECT_TRUE(notice->labelText().contains(QChar(0x2026)));
}

TEST_F(PlaybackNoticeViewTest, ATransientTextCoversTheStickyOneForThreeSeconds) {
    auto* notice = new QXPlaybackNoticeView(&container);
    notice->setStickyText(std::string("Waiting"));
    notice->refresh();
    EXPECT_EQ(notice->displayedText(), std::optional<std::string>("Waiting"));

    notice->showTransient("one");
    scheduler.advance(2s);
    notice->showTransient("two");  // restarts the 3 s
    // Four seconds after "one" but only two after "two": without the restart the sticky text would
    // be back by now.
    scheduler.advance(2s);
    EXPECT_EQ(notice->displayedText(), std::optional<std::string>("two"));
    scheduler.advance(1100ms);
    EXPECT_EQ(notice->displayedText(), std::optional<std::string>("Waiting")) << "the sticky text returns";
    EXPECT_FALSE(notice->isHidden()) << "without fading out in between";

    notice->showTransient("three");
    // Drops the sticky text as well as the transient one, otherwise "Waiting" would return. The
    // text is gone at once, while the pill stays until its fade ends.
    notice->clearAll();
    EXPECT_EQ(notice->displayedText(), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return notice->isHidden(); }, 2000)) << "fades out and hides";
    // Runs past the 3 s that "three" had been given, to show that its end brings no text back.
    scheduler.advance(5s);
    EXPECT_EQ(notice->displayedText(), std::nullopt);
}

TEST_F(PlaybackNoticeViewTest, ClicksPassThroughThePill) {
    auto* notice = new QXPlaybackNoticeView(&container);
    // With this attribute Qt hands mouse events to the widget underneath, so the pill never blocks
    // the video or the controls.
    EXPECT_TRUE(notice->testAttribute(Qt::WA_TransparentForMouseEvents));
}

}  // namespace
