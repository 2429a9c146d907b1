// The whole program, headless, as a user starts it: plays a fixture named on
// the command line and is stopped by SIGTERM, which takes the normal quit
// path: the defaults are written with the file's recent entry and where
// playback had got to.
#include "program/ChildProgram.hpp"

#include "recents/RecentPlays.hpp"

#include "platform/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace {

std::optional<RecentPlay> recentEntryOf(const std::filesystem::path& defaultsFile, const std::string& path) {
    if (!std::filesystem::exists(defaultsFile)) return std::nullopt;
    platform::UserDefaults defaults(defaultsFile);  // a fresh look at the file
    for (const RecentPlay& play : RecentPlays::loadEntries(defaults)) {
        if (play.path == path) return play;
    }
    return std::nullopt;
}

TEST(ProgramRun, AFilePlaysHeadlessAndSigtermQuitsThroughTheNormalPath) {
    brimlo::testing::ScratchDir scratch;
    // A quit after 2 s leaves a resume position; 30 s long, so playback is still
    // under way when the quit comes on a slow machine.
    const auto film = scratch.copyOf("h264_aac_30s.mp4");
    const auto config = scratch.path() / "config";
    const auto defaultsFile = config / "BrimloPlayer" / "defaults.json";
    const auto log = scratch.path() / "player.log";
    // No session bus: a plain instance of its own.
    // QX_DEBUG: the core logs its position every 30 display ticks (half a
    // second while the main thread keeps up). The colour-matching pass and the
    // particle strip are off: on the software rasterizer under a sanitizer they
    // starve the ticks, and what is checked here is the quit, not the drawing.
    ChildProgram player(config, log, {film.string()},
                        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                         {"QX_DEBUG", "1"},
                         {"QX_NO_COLORMATCH", "1"},
                         {"QX_UI_DUST", "0"}});
    ASSERT_TRUE(player.started());

    ASSERT_TRUE(player.waitUntil([&] { return recentEntryOf(defaultsFile, film.string()).has_value(); }))
        << "the film reached playing and was recorded; log:\n"
        << fileText(log);
    // The quit comes once the log shows 2.6 s: the log rounds to 1/100 s, and
    // a picture put up may set the position up to a frame behind the clock it
    // followed, so the position the quit records is at least 2.5 s. Under a
    // sanitizer on a busy machine the program's main thread ticked about once
    // a second for a while (a position line every 30 ticks), so this wait is
    // a hang guard, not a speed limit.
    ASSERT_TRUE(player.waitUntil([&] { return loggedPositionSeconds(fileText(log)) >= 2.6; },
                                 3 * ChildProgram::kHangGuard))
        << "playback advanced; log:\n"
        << fileText(log);
    ASSERT_TRUE(player.signal(SIGTERM));
    const auto status = player.waitForExit();
    ASSERT_TRUE(status) << fileText(log);
    EXPECT_EQ(*status, 0) << fileText(log);

    const auto entry = recentEntryOf(defaultsFile, film.string());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->title, "h264_aac_30s.mp4");
    EXPECT_GE(entry->position, 2.5) << "the quit recorded where playback had got to";
    EXPECT_LT(entry->position, 30.0);
    platform::UserDefaults defaults(defaultsFile);
    EXPECT_EQ(defaults.boolForKey("qx.launch.bareHint"), std::nullopt) << "a command-line launch leaves the hint alone";
    EXPECT_NE(fileText(log).find("[Launch] 应用退出"), std::string::npos) << "quit through the delegate";
}

TEST(ProgramRun, AnArgumentNamingNothingStartsOnTheWelcomeScreen) {
    brimlo::testing::ScratchDir scratch;
    const auto config = scratch.path() / "config";
    const auto log = scratch.path() / "player.log";
    ChildProgram player(config, log, {"/no/such/file.mkv"}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(player.waitUntil([&] { return fileText(log).find("[Launch] did-finish") != std::string::npos; }))
        << fileText(log);
    ASSERT_TRUE(player.signal(SIGTERM));
    const auto status = player.waitForExit();
    ASSERT_TRUE(status) << fileText(log);
    EXPECT_EQ(*status, 0);
    const std::string text = fileText(log);
    EXPECT_NE(text.find("欢迎窗口已显示"), std::string::npos) << text;
    EXPECT_EQ(text.find("[OpenRequest]"), std::string::npos) << "nothing was opened";
}

}  // namespace

namespace {

// A file manager starts the player with every chosen file (%F): each opens,
// the first in the first window and the others in windows of their own.
TEST(ProgramRun, EveryFileOfAFirstLaunchOpens) {
    brimlo::testing::ScratchDir scratch;
    const auto first = scratch.copyOf("h264_aac_6s.mp4");
    const auto second = scratch.copyOf("h264_aac.mp4");
    const auto third = scratch.copyOf("h264_flac.mkv");
    const auto config = scratch.path() / "config";
    const auto defaultsFile = config / "BrimloPlayer" / "defaults.json";
    const auto log = scratch.path() / "player.log";
    ChildProgram player(config, log, {first.string(), second.string(), "/no/such/file.mkv", third.string()},
                        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(player.waitUntil([&] {
        return recentEntryOf(defaultsFile, first.string()) && recentEntryOf(defaultsFile, second.string()) &&
               recentEntryOf(defaultsFile, third.string());
    }, 3 * ChildProgram::kHangGuard)) << "every file reached playing and was recorded; log:\n"
        << fileText(log);
    ASSERT_TRUE(player.signal(SIGTERM));
    const auto status = player.waitForExit();
    ASSERT_TRUE(status) << fileText(log);
    EXPECT_EQ(*status, 0) << fileText(log);
}

}  // namespace
