// The folder playlist and sibling subtitles of a player window, with a
// scripted engine and the real folder index over a scratch folder: previous
// and next step through the folder in file-manager order with wrap-around,
// and each file gets its best-ranked sibling subtitle loaded by itself (the
// next candidate when one fails, none once the person chose one). The
// playlist alone, on the engine's media status role only: the listing waits
// for the first picture (or a file without video) and the engine's leave for
// background reads, then previous and next walk the listing.
#include "ScriptedWindowTest.hpp"

#include "doubles/FakeMediaStatus.hpp"
#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "player/PlayerCommand.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "ui/PlayerFolderPlaylist.hpp"
#include "ui/PlayerWindowController.hpp"
#include "ui/QtTestSupport.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <QWidget>
#include <QWindow>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;

class FolderPlaylist : public ScriptedWindowTest {
protected:
    FolderPlaylist() {
        // Media, in file-manager order: "ep2" before "ep10".
        for (const char* name : {"ep1.mkv", "ep2.mp4", "ep10.mkv"}) fs::copy_file(fixture(), folder() / name);
        // Siblings in several naming styles, and strangers.
        for (const char* name : {"ep1.en.srt", "ep2.forced.srt", "ep2.srt", "ep2.ass", "ep10 (commentary).vtt",
                                 "ep100.srt", "other.srt", "notes.txt"}) {
            std::ofstream(folder() / name) << "1\n00:00:01,000 --> 00:00:02,000\nhello\n";
        }
        openWindow(scriptedDependencies());
        window->window()->show();
        waitUntil([&] { return window->window()->windowHandle() && window->window()->windowHandle()->isExposed(); });
    }
    static fs::path fixture() { return brimlo::testing::fixturePath("h264_aac_6s.mp4"); }
    fs::path folder() const { return scratch.path() / "Show"; }
    platform::Url media(const char* name) const { return platform::Url::fileURL((folder() / name).string()); }
    std::string subtitle(const char* name) const { return (folder() / name).string(); }

    // The engine plays the file with its first picture out and background reads allowed.
    void playing() {
        core->presentedValue = true;
        core->directoryScanReadyValue = true;
        core->durationValue = 6;
        core->report(PlayerEngineState::playing);
    }
    std::vector<std::string> names(const std::vector<platform::Url>& urls) const {
        std::vector<std::string> out;
        for (const auto& url : urls) out.push_back(url.lastPathComponent());
        return out;
    }
    // Waits for the listing to arrive and the first silent subtitle load.
    bool waitForListingAndAutoload(std::size_t loads) {
        return waitUntil([&] { return vc->playlist().mediaList().size() == 3 && core->loadedSubtitles.size() >= loads; }, 10000);
    }

    bool made = fs::create_directory(scratch.path() / "Show");
};

TEST_F(FolderPlaylist, NextAndPreviousWalkTheFolderAndEachFileGetsItsOwnSubtitle) {
    vc->open(media("ep1.mkv"));
    EXPECT_EQ(names(vc->playlist().mediaList()), (std::vector<std::string>{"ep1.mkv"})) << "just the file until the folder is listed";
    EXPECT_TRUE(vc->playlist().scanPending());
    playing();
    ASSERT_TRUE(waitForListingAndAutoload(1)) << "listed: " << vc->playlist().mediaList().size();
    EXPECT_EQ(names(vc->playlist().mediaList()), (std::vector<std::string>{"ep1.mkv", "ep2.mp4", "ep10.mkv"}));
    EXPECT_EQ(vc->playlist().currentIndex(), 0);
    EXPECT_EQ(core->calls.back(), "loadSubtitleFile " + subtitle("ep1.en.srt") + " silent")
        << "the only sibling of ep1 (ep100.srt and other.srt belong to other files)";
    core->subtitleCompletion(true);
    ASSERT_TRUE(vc->subtitleFiles().active());
    EXPECT_EQ(vc->subtitleFiles().active()->lastPathComponent(), "ep1.en.srt");

    // Next: the neighbour opens at once from the listing at hand.
    core->loadedSubtitles.clear();
    vc->perform(player_command::Simple{PlayerSimpleCommand::nextFile});
    EXPECT_EQ(core->filePath, subtitle("ep2.mp4"));
    EXPECT_EQ(vc->playlist().currentIndex(), 1) << "the listing of the same folder was applied at open";
    EXPECT_FALSE(vc->subtitleFiles().active()) << "the previous file's subtitle is gone";
    playing();
    ASSERT_TRUE(waitUntil([&] { return !core->loadedSubtitles.empty(); }, 10000));
    // ep2's siblings, best first: the exact stems (ass before srt), then the forced one.
    EXPECT_EQ(names(vc->subtitleFiles().candidates()), (std::vector<std::string>{"ep2.ass", "ep2.srt", "ep2.forced.srt"}));
    EXPECT_EQ(core->loadedSubtitles.back(), subtitle("ep2.ass"));
    // A candidate that cannot be loaded makes way for the next one.
    core->subtitleCompletion(false);
    EXPECT_EQ(core->loadedSubtitles.back(), subtitle("ep2.srt"));
    EXPECT_EQ(names(vc->subtitleFiles().candidates()), (std::vector<std::string>{"ep2.srt", "ep2.forced.srt"}));
    core->subtitleCompletion(true);
    EXPECT_EQ(vc->subtitleFiles().active()->lastPathComponent(), "ep2.srt");

    // Next again, then past the end: back to the first file.
    vc->perform(player_command::Simple{PlayerSimpleCommand::nextFile});
    EXPECT_EQ(core->filePath, subtitle("ep10.mkv"));
    playing();
    ASSERT_TRUE(waitUntil([&] { return core->loadedSubtitles.back() == subtitle("ep10 (commentary).vtt"); }, 10000));
    vc->perform(player_command::Simple{PlayerSimpleCommand::nextFile});
    EXPECT_EQ(core->filePath, subtitle("ep1.mkv")) << "next from the last file wraps to the first";
    vc->perform(player_command::Simple{PlayerSimpleCommand::previousFile});
    EXPECT_EQ(core->filePath, subtitle("ep10.mkv")) << "previous from the first file wraps to the last";
}

TEST_F(FolderPlaylist, ASubtitleThePersonLoadedWinsOverTheAutomaticOne) {
    vc->open(media("ep2.mp4"));
    core->presentedValue = true;
    core->directoryScanReadyValue = true;
    core->report(PlayerEngineState::paused);
    // The person opens a subtitle of their own before the folder is ranked.
    vc->open(platform::Url::fileURL(subtitle("other.srt")));
    ASSERT_EQ(core->loadedSubtitles, (std::vector<std::string>{subtitle("other.srt")}));
    core->subtitleCompletion(true);
    ASSERT_TRUE(waitUntil([&] { return vc->subtitleFiles().candidates().size() == 4; }, 10000))
        << "ranked: " << vc->subtitleFiles().candidates().size();
    EXPECT_EQ(names(vc->subtitleFiles().candidates()),
              (std::vector<std::string>{"ep2.ass", "ep2.srt", "ep2.forced.srt", "other.srt"}))
        << "the automatic ones are offered, the person's own stays";
    EXPECT_EQ(core->loadedSubtitles.size(), 1u) << "nothing loads by itself once the person chose";
    EXPECT_EQ(vc->subtitleFiles().active()->lastPathComponent(), "other.srt");
}

TEST_F(FolderPlaylist, AFolderOfOneFileHasNoNeighboursAndAnInteractionPostponesTheListing) {
    const fs::path alone = scratch.path() / "Alone";
    fs::create_directory(alone);
    fs::copy_file(fixture(), alone / "film.mp4");
    vc->open(platform::Url::fileURL((alone / "film.mp4").string()));
    core->presentedValue = true;
    core->directoryScanReadyValue = true;
    core->durationValue = 6;
    // A seek as playback starts: the listing waits until 0.8 s pass without one.
    core->stateValue = PlayerEngineState::playing;
    vc->perform(player_command::SeekTo{3});
    core->report(PlayerEngineState::playing);
    EXPECT_TRUE(vc->playlist().scanPending());
    ASSERT_TRUE(waitUntil([&] { return !vc->playlist().scanPending(); }, 10000));
    EXPECT_EQ(vc->playlist().mediaList().size(), 1u);
    const std::size_t calls = core->calls.size();
    vc->perform(player_command::Simple{PlayerSimpleCommand::nextFile});
    vc->perform(player_command::Simple{PlayerSimpleCommand::previousFile});
    EXPECT_EQ(core->calls.size(), calls) << "next and previous do nothing with one file";
}

// The playlist with the media status role alone, in a window of its own.
class FolderPlaylistOnMediaStatus : public ::testing::Test {
protected:
    FolderPlaylistOnMediaStatus() {
        fs::create_directory(folder());
        for (const char* name : {"ep1.mkv", "ep2.mp4", "ep10.mkv", "ep1.en.srt", "notes.txt"})
            std::ofstream(folder() / name) << "x";
        PlayerFolderPlaylist::Environment e;
        e.executor = platform::mainExecutor();
        e.media = [this]() -> PlayerMediaStatus* { return &media; };
        e.window = [this]() -> QWidget* { return &window; };
        e.openMediaPath = [this] { return playing; };
        e.open = [this](const platform::Url& url) { opened.push_back(url.lastPathComponent()); };
        playlist = PlayerFolderPlaylist::create(std::move(e));
        window.show();
        waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); });
    }
    fs::path folder() const { return scratch.path() / "Show"; }
    // The window opened the file: the playlist begins with it.
    void begin(const char* name) {
        playing = (folder() / name).lexically_normal().string();
        playlist->begin(platform::Url::fileURL(*playing));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& url : playlist->mediaList()) out.push_back(url.lastPathComponent());
        return out;
    }

    brimlo::testing::ScratchDir scratch;
    FakeMediaStatus media;
    QWidget window;
    std::optional<std::string> playing;
    std::vector<std::string> opened;
    std::shared_ptr<PlayerFolderPlaylist> playlist;
};

TEST_F(FolderPlaylistOnMediaStatus, TheListingWaitsForTheFirstPictureAndTheEnginesLeave) {
    begin("ep1.mkv");
    playlist->admitPendingScan();
    drainEvents();
    EXPECT_TRUE(playlist->scanPending()) << "no picture out yet";
    EXPECT_EQ(names(), (std::vector<std::string>{"ep1.mkv"}));

    media.presentedValue = true;
    ASSERT_FALSE(waitUntil([&] { return !playlist->scanPending(); }, 500))
        << "the engine does not let background reads run yet";

    media.directoryScanReadyValue = true;
    playlist->admitPendingScan();
    ASSERT_TRUE(waitUntil([&] { return playlist->mediaList().size() == 3; }, 10000));
    EXPECT_FALSE(playlist->scanPending());
    EXPECT_EQ(names(), (std::vector<std::string>{"ep1.mkv", "ep2.mp4", "ep10.mkv"})) << "file-manager order";
    EXPECT_EQ(playlist->currentIndex(), 0);
    EXPECT_TRUE(media.calls.empty()) << "the playlist only reads the role";
}

TEST_F(FolderPlaylistOnMediaStatus, AFileWithoutVideoIsListedWithoutAPictureAndNextAndPreviousWrapAround) {
    media.audioOnlyValue = true;
    media.directoryScanReadyValue = true;
    begin("ep10.mkv");
    playlist->admitPendingScan();
    ASSERT_TRUE(waitUntil([&] { return playlist->mediaList().size() == 3; }, 10000));
    EXPECT_EQ(playlist->currentIndex(), 2);

    playlist->openNext();
    playlist->openPrevious();
    EXPECT_EQ(opened, (std::vector<std::string>{"ep1.mkv", "ep2.mp4"})) << "past the last wraps to the first";
    // The window opens the first file: the listing at hand places it at once.
    begin("ep1.mkv");
    EXPECT_EQ(playlist->currentIndex(), 0);
    playlist->openPrevious();
    EXPECT_EQ(opened.back(), "ep10.mkv") << "before the first wraps to the last";
}

TEST_F(FolderPlaylistOnMediaStatus, AnInteractionPostponesTheListingAndAFolderOfOneFileHasNoNeighbours) {
    const fs::path alone = scratch.path() / "Alone";
    fs::create_directory(alone);
    std::ofstream(alone / "film.mp4") << "x";
    media.presentedValue = true;
    media.directoryScanReadyValue = true;
    playing = (alone / "film.mp4").lexically_normal().string();
    playlist->begin(platform::Url::fileURL(*playing));
    playlist->postponeScan();
    playlist->admitPendingScan();
    EXPECT_TRUE(playlist->scanPending()) << "the interaction's quiet time first";
    ASSERT_TRUE(waitUntil([&] { return !playlist->scanPending(); }, 10000));
    EXPECT_EQ(playlist->mediaList().size(), 1u);
    playlist->openNext();
    playlist->openPrevious();
    EXPECT_TRUE(opened.empty()) << "next and previous do nothing with one file";
}

}  // namespace
