// The player window's display-sleep assertion, media information alert and
// screenshot files, against a scripted engine on virtual time: the assertion
// follows playing video and nothing else, the alert lists the rows in their
// fixed order, and a screenshot lands beside the media (else in Pictures)
// under a name that never replaces a file.
#include "ScriptedWindowTest.hpp"

#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "doubles/FakePicture.hpp"
#include "doubles/FakeTransport.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "ui/PlayerScreenshot.hpp"
#include "ui/PlayerWindowController.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes and gives back assertions as the desktop would, counting what is held.
struct SleepLedger {
    // The operations run on the sleep queue while the test reads from its own thread, so the list
    // and the next id are guarded together.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Ids rise from 1 and are not reused, so the number in "uninhibit 2" proves which assertion
    // was given back.
    std::uint32_t nextId = 1;

    // The returned functions keep a pointer to this ledger, so it must outlive each operation
    // still queued.
    QXPlaybackSleepOperations operations() {
        QXPlaybackSleepOperations ops;
        ops.create = [this](const std::string&, std::uint32_t* id) {
            std::lock_guard lock(mutex);
            *id = nextId++;
            calls.push_back("inhibit " + std::to_string(*id));
            // Zero reports success, and the id written above is then the one to release.
            return 0;
        };
        ops.release = [this](std::uint32_t id) {
            std::lock_guard lock(mutex);
            calls.push_back("uninhibit " + std::to_string(id));
            return 0;
        };
        return ops;
    }
    std::vector<std::string> taken() {
        // A fresh controller with no operations is enough to wait for work queued by the window's
        // controller, which relies on the controllers sharing one queue.
        QXPlaybackSleepController(QXPlaybackSleepOperations{}).waitUntilIdle();
        std::lock_guard lock(mutex);
        // Returns a copy and clears nothing, so the lists expected in a test grow from one check
        // to the next.
        return calls;
    }
};

class PlayerMediaExtrasTest : public ScriptedWindowTest {
protected:
    PlayerMediaExtrasTest() : scheduler(1'000'000'000) {
        scheduler.installAsMainExecutor();
        scheduler.installAsUptimeClock();
        // The folders must exist before a screenshot is written to them; the tests that need a
        // missing folder remove it themselves.
        fs::create_directories(media);
        fs::create_directories(pictures);
        auto d = scriptedDependencies();
        // The media information's text holds ": " itself.
        d.presentAlert = [this](const std::string& title, const std::string& message) {
            alerts.push_back(title + "|" + message);
        };
        d.showPlaybackNotice = [this](const std::string& text) { notices.push_back(text); };
        // Replaces the desktop's inhibit calls with the ledger's before the window is built from
        // these dependencies.
        d.sleepOperations = ledger.operations();
        d.picturesFolder = [this]() -> std::optional<std::string> { return pictures.string(); };
        openWindow(std::move(d));
    }

    // The window belongs to the base class and would outlive the ledger, a field of this class.
    // Closing it here lets its last release be queued, and the wait after it lets that release run
    // while the ledger still exists.
    void TearDown() override {
        closeWindow();
        ledger.taken();  // the sleep queue is done with the ledger before it goes
    }

    // The duration and position are set before playing is reported, so that what reacts to the
    // report finds them in place.
    void playFile(const fs::path& path, double position = 10) {
        vc->open(platform::Url::fileURL(path.string()));
        core->durationValue = 100;
        core->positionValue = position;
        core->report(PlayerEngineState::playing);
    }

    // Runs the main queue until the screenshot's notice arrives (the file is
    // written on a background queue).
    std::string screenshotNotice() {
        // Notices are kept through the whole test, so a new one is told by the count having grown.
        const std::size_t before = notices.size();
        vc->perform(player_command::Simple{PlayerSimpleCommand::screenshot});
        // Two clocks are at work: advance runs the main queue, where the notice arrives, and the
        // real 1 ms sleep gives the background write time to finish. 2000 rounds bound the wait if
        // no notice comes.
        for (int i = 0; i < 2000 && notices.size() == before; ++i) {
            scheduler.advance(1ms);
            if (notices.size() == before) std::this_thread::sleep_for(1ms);
        }
        // The fixed text makes a missing notice readable in the failed comparison and avoids
        // back() on an empty list.
        return notices.size() > before ? notices.back() : std::string("(no notice)");
    }

    // The tests check only that a file exists and how long it is, so a few bytes do for a picture.
    static std::vector<std::uint8_t> png() { return {0x89, 'P', 'N', 'G', 1, 2, 3}; }

    // Built from the base class's scratch folder, which exists before the fields of this class are
    // set up.
    fs::path media = scratch.path() / "Films";
    fs::path pictures = scratch.path() / "Pictures";
    platform::ManualScheduler scheduler;
    SleepLedger ledger;
    std::vector<std::string> notices;
};

TEST_F(PlayerMediaExtrasTest, TheDisplayStaysAwakeExactlyWhileVideoPlays) {
    playFile(media / "film.mkv");
    core->report(PlayerEngineState::playing);  // reported twice: still one
    EXPECT_EQ(ledger.taken(), (std::vector<std::string>{"inhibit 1"}));

    // A pause gives the assertion back, and the next play takes a new one with id 2. The end of
    // the film releases that one too.
    core->report(PlayerEngineState::paused);
    core->report(PlayerEngineState::playing);
    core->report(PlayerEngineState::ended);
    EXPECT_EQ(ledger.taken(), (std::vector<std::string>{"inhibit 1", "uninhibit 1", "inhibit 2", "uninhibit 2"}));

    core->report(PlayerEngineState::playing);
    core->report(PlayerEngineState::failed);
    EXPECT_EQ(ledger.taken().back(), "uninhibit 3") << "a failure lets the display sleep";

    playFile(media / "film.mkv");
    // The engine last reported playing, so the release has to come from closing the session and
    // not from a change of state.
    vc->closeSession(false);
    EXPECT_EQ(ledger.taken().back(), "uninhibit 4") << "closing the session lets the display sleep";
}

// A desktop without a screen-saver service refuses at every play start; the
// log says so once per run, not once per film.
TEST(PlaybackSleep, ARefusalIsLoggedOncePerRun) {
    QXPlaybackSleepOperations refusing;
    // A result other than zero is a refusal; no id is written, so there is none to release.
    refusing.create = [](const std::string&, std::uint32_t*) { return 5; };
    refusing.release = [](std::uint32_t) { return 0; };
    ::testing::internal::CaptureStderr();
    // A new controller each time, so the memory of having logged must be kept outside the single
    // controller.
    for (int i = 0; i < 3; ++i) {
        QXPlaybackSleepController controller(refusing);
        controller.setActive(true);
        controller.setActive(false);
        // The refusal happens on the queue. Without this wait its message could come after the
        // capture has ended.
        controller.waitUntilIdle();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (auto at = err.find("Could not prevent idle display sleep"); at != std::string::npos;
         at = err.find("Could not prevent idle display sleep", at + 1))
        ++lines;
    // At most one, not exactly one: an earlier refusal in the same process may already have used
    // up the single message.
    EXPECT_LE(lines, 1u) << err;
}

TEST_F(PlayerMediaExtrasTest, AnAudioOnlyFileNeverKeepsTheDisplayAwakeAndAClosedWindowReleases) {
    // Set before playing is reported, since that report decides whether an assertion is taken.
    core->audioOnlyValue = true;
    playFile(media / "song.flac");
    EXPECT_TRUE(ledger.taken().empty());

    core->audioOnlyValue = false;
    playFile(media / "film.mkv");
    window.reset();  // the window goes while it plays
    // The film gets id 1, which confirms that the song before it took none.
    EXPECT_EQ(ledger.taken(), (std::vector<std::string>{"inhibit 1", "uninhibit 1"}));
}

TEST_F(PlayerMediaExtrasTest, TheMediaInformationAlertListsKnownRowsInOrderThenTheRestAlphabetically) {
    vc->perform(player_command::Simple{PlayerSimpleCommand::mediaInfo});
    EXPECT_TRUE(alerts.empty()) << "no session: the command is dropped";

    playFile(media / "film.mkv");
    // The rows are given out of order, with two unknown keys, zeta before alpha, so that both the
    // fixed order and the sorting of the rest have work to do.
    core->mediaInfoRows = {{"media.audio", "AAC"},       {"media.codec", "H.264"}, {"zeta", "z"},
                           {"media.resolution", "1920×1080"}, {"alpha", ""},      {"media.container", "Matroska"}};
    vc->perform(player_command::Simple{PlayerSimpleCommand::mediaInfo});
    ASSERT_EQ(alerts.size(), 1u);
    // An empty value still gets its row, "alpha: ", and the last row has no line break after it.
    EXPECT_EQ(alerts[0],
              "alert.mediaInfo.title|media.codec: H.264\nmedia.resolution: 1920×1080\nmedia.container: Matroska\n"
              "media.audio: AAC\nalpha: \nzeta: z");

    core->mediaInfoRows.clear();
    vc->showMediaInfo();
    EXPECT_EQ(alerts.back(), "alert.mediaInfo.title|") << "an empty dictionary: the title and no text";
}

TEST(PlayerScreenshotNames, TheStemTakesWholeSecondsTowardZero) {
    // 75.9 gives 75, since the time is cut and not rounded. Only the last extension goes, so
    // clip.2024.mp4 keeps its "clip.2024". A negative position counts as 0.
    const struct {
        const char* path;
        double position;
        const char* stem;
    } cases[] = {
        {"/m/Holiday.mkv", 75.9, "Holiday_screenshot_75"},
        {"/m/clip.2024.mp4", 59.999, "clip.2024_screenshot_59"},
        {"/m/noext", 0.4, "noext_screenshot_0"},
        {"/m/a.mkv", -1, "a_screenshot_0"},
    };
    for (const auto& c : cases) EXPECT_EQ(PlayerScreenshot::stem(c.path, c.position), c.stem) << c.path;
}

TEST(PlayerScreenshotNames, AClashTakesTheNextNumberUpTo999) {
    brimlo::testing::ScratchDir dir;
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    const std::string folder = dir.path().string();
    EXPECT_EQ(PlayerScreenshot::write(bytes, folder, "s"), folder + "/s.png");
    // The plain name counts as the first, so the first clash takes _2 and there is no _1.
    EXPECT_EQ(PlayerScreenshot::write(bytes, folder, "s"), folder + "/s_2.png");
    // Empty files take the names up to _998, which leaves _999 as the last one free.
    for (int n = 3; n <= 998; ++n) std::ofstream(dir.path() / ("s_" + std::to_string(n) + ".png"));
    EXPECT_EQ(PlayerScreenshot::write(bytes, folder, "s"), folder + "/s_999.png");
    EXPECT_EQ(PlayerScreenshot::write(bytes, folder, "s"), std::nullopt) << "999 taken: give up";
    // The first file still holds its own bytes after the clashes, so none of the later writes
    // replaced it.
    std::ifstream in(dir.path() / "s.png", std::ios::binary);
    EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(in), {}), (std::vector<char>{1, 2, 3}));
}

// The screenshot takes only the transport and picture roles: without an open
// file the picture is not asked; a picture that has nothing on screen fails
// at once and writes nothing.
TEST(PlayerScreenshotRoles, NoFileAsksNothingAndNoPictureFailsAtOnce) {
    brimlo::testing::ScratchDir dir;
    FakeTransport transport;
    FakePicture picture;
    int failures = 0;
    PlayerScreenshot::Environment env;
    // Only the failure callback is set, as neither call below gets as far as writing a file.
    env.failed = [&] { ++failures; };
    PlayerScreenshot::take(transport, picture, env);
    EXPECT_EQ(picture.count("captureScreenshotPNG"), 0) << "no file open";
    EXPECT_EQ(failures, 0);

    // Just a path: the film is never created, so the folder is empty unless the screenshot writes
    // to it.
    transport.filePath = (dir.path() / "film.mkv").string();
    transport.positionValue = 12.5;
    PlayerScreenshot::take(transport, picture, env);
    EXPECT_EQ(picture.count("captureScreenshotPNG"), 1);
    EXPECT_EQ(failures, 1) << "nothing on screen";
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(PlayerMediaExtrasTest, AScreenshotLandsBesideTheMediaAndASecondGetsANewName) {
    playFile(media / "Holiday.mkv", 75.9);
    core->screenshotPNG = png();
    EXPECT_EQ(screenshotNotice(), "screenshot.notice.savedToFmt");  // the key stands for itself in tests
    EXPECT_TRUE(fs::exists(media / "Holiday_screenshot_75.png"));
    // The position has not moved, so the stem is the same and the name clash is certain.
    screenshotNotice();
    EXPECT_TRUE(fs::exists(media / "Holiday_screenshot_75_2.png"));
    EXPECT_EQ(fs::file_size(media / "Holiday_screenshot_75_2.png"), png().size());
}

TEST_F(PlayerMediaExtrasTest, AMediaFolderThatTakesNoFileSendsTheScreenshotToPictures) {
    // A folder gone since the open takes no file, as a read-only volume would
    // (which root could still write).
    playFile(media / "film.mkv", 3);
    core->screenshotPNG = png();
    fs::remove_all(media);
    screenshotNotice();
    // The missing folder is not created again to make room for the picture; the Pictures folder is
    // used instead.
    EXPECT_FALSE(fs::exists(media));
    EXPECT_TRUE(fs::exists(pictures / "film_screenshot_3.png"));
}

TEST_F(PlayerMediaExtrasTest, WithoutAPictureNothingIsWrittenAndTheFailureIsNoticed) {
    vc->perform(player_command::Simple{PlayerSimpleCommand::screenshot});
    EXPECT_EQ(core->count("captureScreenshotPNG"), 0) << "no session: the command is dropped";

    playFile(media / "song.mkv", 5);
    // The engine has no picture to give, so the failure comes before any folder is tried. Both
    // folders stay empty, without even a file of zero length.
    core->screenshotPNG.reset();
    EXPECT_EQ(screenshotNotice(), "alert.screenshotFailed");
    EXPECT_TRUE(fs::is_empty(media));
    EXPECT_TRUE(fs::is_empty(pictures));
}

TEST_F(PlayerMediaExtrasTest, AMediaFileInsidePicturesTriesOnlyThatFolder) {
    // The media folder and the fallback are the same here, so once it is gone there is no second
    // place to try.
    playFile(pictures / "film.mkv", 3);
    core->screenshotPNG = png();
    fs::remove_all(pictures);
    EXPECT_EQ(screenshotNotice(), "alert.screenshotFailed");
    // The film folder still exists and could take a file, but it is not this film's folder and
    // must stay untouched.
    EXPECT_TRUE(fs::is_empty(media));
}

}  // namespace
