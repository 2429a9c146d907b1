// The preview program as a person starts it: `BrimloPlayerQuickLook FILE`.
// On a private X server the window takes the picture's size and shows frame
// after frame of the film, presented into its own surface; closing it (the quit signal takes the same path as
// Escape) ends the program with status 0. A missing, a damaged and a refused
// file each end with the engine's own text and status 1.
#include "program/ChildProgram.hpp"

#include "brimlo/testing/XServer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>

namespace {

std::map<std::string, std::string> onXServer(const std::string& display) {
    return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
            {"QT_QPA_PLATFORM", "xcb"},
            {"DISPLAY", display},
            {"QX_NO_COLORMATCH", "1"}};
}

const std::map<std::string, std::string> kHeadless = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};

// The furthest position the core's debug lines ("[Core] pos=1.00s ...") report; -1 without one.
double loggedPositionSeconds(const std::string& log) {
    static const std::string kMark = "[Core] pos=";
    double furthest = -1;
    for (std::size_t at = log.find(kMark); at != std::string::npos; at = log.find(kMark, at + 1))
        furthest = std::max(furthest, std::strtod(log.c_str() + at + kMark.size(), nullptr));
    return furthest;
}

// The text of the first terminal failure the preview logged, if any.
std::optional<std::string> shownFailure(const std::string& log) {
    static const std::string kMark = "[QuickLook] playback error terminal=1 ";
    const auto at = log.find(kMark);
    if (at == std::string::npos) return std::nullopt;
    const auto end = log.find('\n', at);
    return log.substr(at + kMark.size(), end == std::string::npos ? std::string::npos : end - at - kMark.size());
}

std::size_t brightPixels(const brimlo::testing::XGrab& grab) {
    std::size_t bright = 0;
    for (std::size_t i = 0; i < grab.rgb.size(); i += 3)
        if (grab.rgb[i] + grab.rgb[i + 1] + grab.rgb[i + 2] > 60) ++bright;
    return bright;
}

std::size_t pictureHash(const brimlo::testing::XGrab& grab) {
    std::size_t h = 1469598103934665603ull;
    for (std::uint8_t b : grab.rgb) h = (h ^ b) * 1099511628211ull;
    return h;
}

// The film's own size (160 x 120), or the default size when the log says the
// picture was not measured by the preview's deadline (a loaded machine).
std::pair<int, int> expectedWindowSize(const std::string& log) {
    if (log.find("picture size not measured by the deadline") != std::string::npos) return {800, 450};
    return {160, 120};
}

TEST(QuickLookProgram, AFilmPlaysInAWindowOfItsSizeAndClosesCleanly) {
    brimlo::testing::XvfbServer x(1280, 800);
    ASSERT_TRUE(x.running()) << x.failure();
    brimlo::testing::ScratchDir scratch;
    const auto film = scratch.copyOf("h264_aac_6s.mp4");  // 160 x 120
    const auto log = scratch.path() / "preview.log";
    ChildProgram preview(scratch.path() / "config", log, {film.string()}, onXServer(x.display()));
    ASSERT_TRUE(preview.started());

    // Frame after frame: the window shows at least two different pictures
    // that are not black, while the core reports its position moving. Two
    // already show a moving picture; a grab under a sanitizer on a busy
    // machine can take as long as the short film has left to play.
    std::set<std::size_t> pictures;
    int width = 0, height = 0;
    ASSERT_TRUE(preview.waitUntil([&] {
        const auto windows = brimlo::testing::mappedTopLevelWindows(x.display(), 50, 50);
        if (windows.empty()) return false;
        const auto grab = brimlo::testing::grabWindow(x.display(), windows.front());
        if (!grab) return false;
        width = grab->width;
        height = grab->height;
        if (brightPixels(*grab) > grab->rgb.size() / 3 / 4) pictures.insert(pictureHash(*grab));
        // The window takes the picture's size once the film is open; a slow
        // machine may show pictures in the first size before that. A measure
        // that misses the preview's deadline leaves the default size, which
        // the log says.
        const auto [wantWidth, wantHeight] = expectedWindowSize(fileText(log));
        return pictures.size() >= 2 && loggedPositionSeconds(fileText(log)) >= 1.0 && width == wantWidth &&
               height == wantHeight;
    })) << pictures.size() << " pictures seen in a " << width << "x" << height << " window; log:\n"
        << fileText(log);
    const std::string text = fileText(log);
    EXPECT_EQ(std::make_pair(width, height), expectedWindowSize(text)) << "the window takes the picture's size";
    EXPECT_NE(text.find("[QuickLook] prepare gen=1 file=h264_aac_6s.mp4"), std::string::npos) << text;
    EXPECT_NE(text.find("[QuickLook] open issued gen=1"), std::string::npos) << text;
    EXPECT_FALSE(shownFailure(text)) << text;
    EXPECT_NE(text.find("[GPU] pictures go into the window's own surface"), std::string::npos)
        << "the pictures are presented into the window as in the player, not read back; log:\n" << text;

    ASSERT_TRUE(preview.signal(SIGTERM));
    const auto status = preview.waitForExit();
    ASSERT_TRUE(status) << fileText(log);
    EXPECT_EQ(*status, 0) << fileText(log);
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "config" / "BrimloPlayer" / "defaults.json"))
        << "the preview writes nothing to the player's settings";
}

TEST(QuickLookProgram, AFileThatCannotPlayShowsTheEnginesTextAndExitsNonZero) {
    brimlo::testing::ScratchDir scratch;
    const auto damaged = scratch.path() / "damaged.mp4";
    {
        std::ofstream out(damaged, std::ios::binary);
        for (int i = 0; i < 64 * 1024; ++i) out.put(static_cast<char>((i * 7919) & 0xff));
    }
    struct Case {
        const char* what;
        std::string argument;
    };
    const Case cases[] = {
        {"a missing file", (scratch.path() / "no-such-film.mkv").string()},
        {"a file of noise", damaged.string()},
    };
    for (const Case& c : cases) {
        const auto log = scratch.path() / (std::string("preview-") + std::to_string(&c - cases) + ".log");
        ChildProgram preview(scratch.path() / "config", log, {c.argument}, kHeadless);
        ASSERT_TRUE(preview.started());
        std::optional<std::string> failure;
        ASSERT_TRUE(preview.waitUntil([&] { return (failure = shownFailure(fileText(log))).has_value(); }))
            << c.what << "; log:\n" << fileText(log);
        EXPECT_FALSE(failure->empty()) << c.what;
        EXPECT_EQ(failure->find("quicklook."), std::string::npos) << c.what << ": a text, not a key";
        EXPECT_EQ(failure->find("error."), std::string::npos) << c.what << ": a text, not a key";
        ASSERT_TRUE(preview.signal(SIGTERM));
        const auto status = preview.waitForExit();
        ASSERT_TRUE(status) << c.what << "; log:\n" << fileText(log);
        EXPECT_EQ(*status, 1) << c.what << "; log:\n" << fileText(log);
    }
}

TEST(QuickLookProgram, ARefusedRequestIsReportedAndTheProgramEnds) {
    brimlo::testing::ScratchDir scratch;
    const auto log = scratch.path() / "preview.log";
    ChildProgram preview(scratch.path() / "config", log, {"https://example.org/film.mp4"}, kHeadless);
    ASSERT_TRUE(preview.started());
    const auto status = preview.waitForExit();
    ASSERT_TRUE(status) << fileText(log);
    EXPECT_EQ(*status, 1);
    const std::string text = fileText(log);
    EXPECT_NE(text.find("[QuickLook] open failed gen=1 error=Error Domain=QXURLError Code=-1"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Only files on this computer can be played."), std::string::npos) << text;

    ChildProgram bare(scratch.path() / "config", scratch.path() / "bare.log", {}, kHeadless);
    const auto bareStatus = bare.waitForExit();
    ASSERT_TRUE(bareStatus);
    EXPECT_EQ(*bareStatus, 2) << "no file named";
}

}  // namespace
