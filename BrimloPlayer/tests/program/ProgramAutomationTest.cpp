// Scripted runs of the whole program: the automation hooks set in the
// environment drive the player after it opened the file named on the command
// line, and the run is read back from its log and the files it wrote, as a
// person checking a build would (docs/automation.md).
#include "program/ChildProgram.hpp"

#include <gtest/gtest.h>

#include "brimlo/testing/ReferenceFrames.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace {

// The key=value fields of every log line carrying the tag, in order.
using Fields = std::map<std::string, std::string>;
std::vector<Fields> taggedLines(const std::string& log, const std::string& tag) {
    std::vector<Fields> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(tag);
        if (at == std::string::npos) continue;
        Fields fields;
        std::istringstream words(line.substr(at + tag.size()));
        for (std::string word; words >> word;) {
            const auto eq = word.find('=');
            if (eq != std::string::npos && eq > 0) fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        lines.push_back(std::move(fields));
    }
    return lines;
}

double number(const Fields& f, const std::string& key) {
    auto it = f.find(key);
    return it == f.end() ? std::numeric_limits<double>::quiet_NaN() : std::strtod(it->second.c_str(), nullptr);
}

using Rgb = brimlo::testing::RgbImage;
using Match = brimlo::testing::FrameMatch;
using brimlo::testing::closestFrame;
using brimlo::testing::decodeEveryFrame;
using brimlo::testing::readPNG;

const std::map<std::string, std::string> kQuietRun = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                                      {"QX_NO_COLORMATCH", "1"},
                                                      {"QX_UI_DUST", "0"}};

std::map<std::string, std::string> withHooks(std::map<std::string, std::string> hooks) {
    hooks.insert(kQuietRun.begin(), kQuietRun.end());
    return hooks;
}

void quit(ChildProgram& player, const std::filesystem::path& log) {
    ASSERT_TRUE(player.signal(SIGTERM));
    const auto status = player.waitForExit();
    ASSERT_TRUE(status) << fileText(log);
    EXPECT_EQ(*status, 0) << fileText(log);
}

constexpr double kFps = 25.0;
long frameAt(double seconds) { return std::lround(seconds * kFps); }

// A seek at 0.5 s to 12 s, a pause at 1.5 s and three frame steps, then the
// screenshot at 2.5 s: each step moves one frame, and the screenshot is the
// frame the last step reported, a few frames past the target.
TEST(ProgramAutomation, SeekStepsAndScreenshotAgreeWithTheReferenceFrames) {
    brimlo::testing::ScratchDir scratch;
    const auto film = scratch.copyOf("h264_aac_30s.mp4");
    const auto shot = scratch.path() / "shot.png";
    const auto log = scratch.path() / "player.log";
    ChildProgram player(scratch.path() / "config", log, {film.string()},
                        withHooks({{"QX_BENCHSEEK", "0.5:12"},
                                   {"QX_STEPSIM", "1.5:3:250"},
                                   {"QX_AUTOSHOT", shot.string()}}));
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(player.waitUntil([&] { return fileText(log).find("[Test] AUTOSHOT") != std::string::npos; }))
        << fileText(log);
    const std::string text = fileText(log);
    quit(player, log);

    const auto bench = taggedLines(text, "[Bench] BENCHSEEK");
    ASSERT_EQ(bench.size(), 1u) << text;
    EXPECT_EQ(bench[0].at("t"), "0.500");
    EXPECT_EQ(bench[0].at("target"), "12.000");

    const auto steps = taggedLines(text, "[StepSim]");
    ASSERT_EQ(steps.size(), 3u) << text;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].at("k"), std::to_string(i + 1));
        EXPECT_EQ(steps[i].at("dir"), "1");
        // From the frame on screen (the clock may stand between two frames
        // when playback paused) to the next frame, reported at its own time.
        const double before = number(steps[i], "before"), after = number(steps[i], "after");
        EXPECT_EQ(frameAt(after), static_cast<long>(std::floor(before * kFps + 0.02)) + 1) << text;
        EXPECT_NEAR(after * kFps, static_cast<double>(frameAt(after)), 0.02) << text;
    }
    const double last = number(steps.back(), "after");
    EXPECT_GE(last, 12.0);
    EXPECT_LT(last, 14.0) << "the steps start from the seek's landing";

    const auto shotLines = taggedLines(text, "[Test] AUTOSHOT");
    ASSERT_EQ(shotLines.size(), 1u);
    EXPECT_EQ(shotLines[0].at("ok"), "1");
    EXPECT_EQ(shotLines[0].at("path"), shot.string());
    const auto image = readPNG(shot);
    ASSERT_TRUE(image);
    const std::vector<Rgb> frames = decodeEveryFrame(film.string());
    ASSERT_EQ(frames.size(), 750u);
    const Match m = closestFrame(*image, frames);
    EXPECT_EQ(static_cast<long>(m.index), frameAt(last));
    EXPECT_LT(m.best, 12.0);
    EXPECT_LT(m.best * 1.2, m.second);
}

// The track script on a file with two audio tracks and a subtitle track: the
// second audio track is chosen, and the values the core must refuse (track 99)
// or clamp (scale 100) leave real tracks and the largest scale.
TEST(ProgramAutomation, TrackScriptSwitchesAndTheCoreRefusesOrClamps) {
    brimlo::testing::ScratchDir scratch;
    const auto film = scratch.copyOf("multilang.mkv");
    const auto log = scratch.path() / "player.log";
    ChildProgram player(scratch.path() / "config", log, {film.string()}, withHooks({{"QX_TRACKTEST", "1"}}));
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(player.waitUntil([&] { return fileText(log).find("[TrackTest] 最终") != std::string::npos; }))
        << fileText(log);
    const std::string text = fileText(log);
    quit(player, log);

    // Streams: 0 video, 1 and 2 AAC, 3 SRT, 4 AC-3.
    EXPECT_NE(text.find("[TrackTest] audioTracks=[1 "), std::string::npos) << text;
    const auto switched = taggedLines(text, "[TrackTest] 切换音轨");
    ASSERT_EQ(switched.size(), 1u) << text;
    EXPECT_EQ(switched[0].at("index"), "2");
    const auto alternated = taggedLines(text, "[TrackTest] 交替切换音轨");
    ASSERT_EQ(alternated.size(), 1u) << text;
    EXPECT_EQ(alternated[0].at("current"), "2") << "ten selections end on the second track";
    const auto scaled = taggedLines(text, "[TrackTest] 字幕");
    ASSERT_EQ(scaled.size(), 1u) << text;
    EXPECT_EQ(scaled[0].at("current"), "3");
    EXPECT_EQ(scaled[0].at("scale"), "1.60");
    const auto last = taggedLines(text, "[TrackTest] 最终");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].at("audio"), "2");
    EXPECT_EQ(last[0].at("subtitle"), "3");
    EXPECT_EQ(last[0].at("scale"), "3.00");
}

// The stepped seek driver: eight coarse forward steps 5 s apart, paced by the
// previous step's settling (or 300 ms), playback paused from the second step
// and resumed at the end, which comes once the last step has settled.
TEST(ProgramAutomation, SteppedSeekDriverEndsSettled) {
    brimlo::testing::ScratchDir scratch;
    const auto film = scratch.copyOf("h264_aac_30s.mp4");
    const auto log = scratch.path() / "player.log";
    ChildProgram player(scratch.path() / "config", log, {film.string()}, withHooks({{"QX_UISEEK", "1"}}));
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(player.waitUntil([&] { return fileText(log).find("[UISeek] 结束") != std::string::npos; }))
        << fileText(log);
    const std::string text = fileText(log);
    quit(player, log);

    const auto steps = taggedLines(text, "[UISeek] step");
    ASSERT_EQ(steps.size(), 8u) << text;
    double previous = -1;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const double target = number(steps[i], "target");
        if (i > 0) {
            // From the last target, or from the landing when playback passed it (a keyframe a second).
            EXPECT_GE(target, previous + 5.0 - 0.001);
            EXPECT_LE(target, previous + 7.0);
            EXPECT_TRUE(steps[i].at("settled") == "1" || number(steps[i], "sinceLastMs") >= 300) << text;
            EXPECT_GE(number(steps[i], "sinceLastMs"), 40);
        }
        previous = target;
    }
    const auto end = taggedLines(text, "[UISeek] 结束");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].at("steps"), "8");
    EXPECT_EQ(end[0].at("resume"), "1");
    EXPECT_EQ(end[0].at("settled"), "1") << text;
}

// Near-white pixels (subtitle ink; the clip's pattern has none below its
// frame counter) in the rows from fromRow down, with their bounding box.
struct Ink {
    long count = 0;
    int left = std::numeric_limits<int>::max(), right = -1, top = std::numeric_limits<int>::max(), bottom = -1;
};
Ink inkBelow(const Rgb& image, int fromRow) {
    Ink ink;
    for (int y = fromRow; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
            if (std::min({p[0], p[1], p[2]}) < 215) continue;
            ++ink.count;
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            ink.top = std::min(ink.top, y);
            ink.bottom = std::max(ink.bottom, y);
        }
    return ink;
}

// A subtitle file loaded by the hooks and the render dump of the picture as
// drawn: the subtitle's white ink stands in the lower part of the picture,
// centred, where the clip itself has none.
TEST(ProgramAutomation, RenderShotShowsTheSubtitleInkAtTheBottomCentre) {
    brimlo::testing::ScratchDir scratch;
    const auto film = scratch.copyOf("h264_aac_30s.mp4");
    const auto subtitles = scratch.path() / "film.srt";
    std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:30,000\nWWWW WWWW\n";
    const auto dump = scratch.path() / "drawn.png";
    const auto log = scratch.path() / "player.log";
    ChildProgram player(scratch.path() / "config", log, {film.string()},
                        withHooks({{"QX_RENDERDUMP", "1"},
                                   {"QX_SUBTITLE_FILE", subtitles.string()},
                                   {"QX_RENDERSHOT", dump.string()}}));
    ASSERT_TRUE(player.started());
    // The dump is renamed into place whole.
    ASSERT_TRUE(player.waitUntil([&] { return std::filesystem::exists(dump); })) << fileText(log);
    const std::string text = fileText(log);
    quit(player, log);
    EXPECT_NE(text.find("[Core] 外挂字幕已加载 path=" + subtitles.string()), std::string::npos) << text;

    const auto image = readPNG(dump);
    ASSERT_TRUE(image);
    ASSERT_GT(image->width, 100);
    ASSERT_GT(image->height, 75);
    const Ink ink = inkBelow(*image, image->height * 6 / 10);
    const long area = static_cast<long>(image->width) * (image->height - image->height * 6 / 10);
    EXPECT_GT(ink.count, area / 300) << "subtitle ink in the lower part";
    EXPECT_NEAR((ink.left + ink.right) / 2.0, image->width / 2.0, image->width * 0.1) << "centred";

    // The clip's own pictures have no such ink there.
    for (const Rgb& frame : decodeEveryFrame(film.string())) {
        const long plain = inkBelow(frame, frame.height * 6 / 10).count;
        ASSERT_LT(plain, static_cast<long>(frame.width) * (frame.height - frame.height * 6 / 10) / 1000);
    }
}

}  // namespace
