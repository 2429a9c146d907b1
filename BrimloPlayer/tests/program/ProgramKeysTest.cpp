// Keys a person taps and holds, given to the whole program by a real X server
// (a private Xvfb, through its test extension): the server repeats a held key
// by its own auto-repeat, as a keyboard does, and the program must see one
// press held down, not a key pressed again and again. Each test runs with the
// server asked for detectable auto-repeat (presses only while a key is held)
// and with the program declining to ask (a release and a press for every
// repeat, as from a server that refuses).
#include "program/ChildProgram.hpp"

#include "brimlo/testing/XServer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace keysym = brimlo::testing::keysym;

// How long the tests hold a key: well past the server's repeat delay (660 ms
// on Xvfb) and many repeats at its rate.
constexpr auto kHold = 1500ms;
// How long the log is watched for anything more after the last expected line.
constexpr auto kQuietAfter = 700ms;

std::size_t count(const std::string& text, const std::string& mark) {
    std::size_t n = 0;
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The engine states the window logged in the text, up to the first line
// holding `to` (to the end without one).
std::vector<int> statesIn(const std::string& text, const std::string& to = {}) {
    static const std::string kState = "[UI] 引擎状态 ";
    std::vector<int> states;
    for (const std::string& line : lines(text)) {
        if (!to.empty() && line.find(to) != std::string::npos) break;
        const auto at = line.find(kState);
        if (at != std::string::npos) states.push_back(std::atoi(line.c_str() + at + kState.size()));
    }
    return states;
}

std::optional<std::uint32_t> surfaceWindow(const std::string& log) {
    static const std::string kMark = "window surface on native window 0x";
    const auto at = log.find(kMark);
    if (at == std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(std::strtoul(log.c_str() + at + kMark.size(), nullptr, 16));
}

class ProgramKeys : public ::testing::TestWithParam<bool> {
protected:
    // The program playing the 30 s film on its own X server, its window
    // under the pointer and holding the keyboard.
    void SetUp() override {
        ASSERT_TRUE(x.running()) << x.failure();
        film = scratch.copyOf("h264_aac_30s.mp4");
        log = scratch.path() / "player.log";
        std::map<std::string, std::string> environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                                          {"QT_QPA_PLATFORM", "xcb"},
                                                          {"DISPLAY", x.display()},
                                                          {"QX_NO_COLORMATCH", "1"},
                                                          {"QX_DEBUG", "1"}};
        if (GetParam()) environment["QX_NO_DETECTABLE_REPEAT"] = "1";
        player.emplace(scratch.path() / "config", log, std::vector<std::string>{film.string()}, environment);
        ASSERT_TRUE(player->started());
        std::optional<std::uint32_t> surface;
        ASSERT_TRUE(player->waitUntil([&] { return (surface = surfaceWindow(text())).has_value(); })) << text();
        ASSERT_TRUE(player->waitUntil([&] { return count(text(), "[UI] 引擎状态 3") >= 1; })) << text();
        // The window takes the 4:3 film's shape once it knows it; a pointer
        // placed before could be left outside.
        ASSERT_TRUE(player->waitUntil([&] { return count(text(), "[UI] 窗口贴合视频比例") >= 1; })) << text();
        // The control bar is installed a moment after playback starts, in
        // one piece of main-thread work (seconds on a loaded machine).
        ASSERT_TRUE(player->waitUntil([&] { return count(text(), "[UI] chrome 延迟安装耗时") >= 1; })) << text();
        const auto windows = brimlo::testing::mappedTopLevelWindows(x.display(), 100, 100);
        ASSERT_FALSE(windows.empty());
        // The server's focus follows the pointer (no window manager runs).
        ASSERT_TRUE(brimlo::testing::movePointer(x.display(), windows.front(), 200, 200));
        ASSERT_TRUE(input.connected());
        keysFrom = text().size();
    }
    void TearDown() override {
        if (!player) return;
        ASSERT_TRUE(player->signal(SIGTERM));
        const auto status = player->waitForExit();
        ASSERT_TRUE(status) << text();
        EXPECT_EQ(*status, 0) << text();
    }
    std::string text() const { return fileText(log); }
    // The log from the keys on (setUp marks where they start).
    std::string sinceKeys() const { return text().substr(keysFrom); }
    void tap(std::uint32_t key) {
        ASSERT_TRUE(input.keyDown(key));
        std::this_thread::sleep_for(60ms);
        ASSERT_TRUE(input.keyUp(key));
    }
    // Holds the key for howLong from the moment the program took the press
    // (its log shows `taken`): a program stalled by a loaded machine would
    // otherwise find the whole hold waiting in its queue at once.
    void hold(std::uint32_t key, const std::string& taken, std::chrono::milliseconds howLong) {
        ASSERT_TRUE(input.keyDown(key));
        EXPECT_TRUE(player->waitUntil([&] { return count(sinceKeys(), taken) >= 1; }, 20s)) << text();
        std::this_thread::sleep_for(howLong);
        ASSERT_TRUE(input.keyUp(key));
    }
    // Waits for the mark, then a while more for anything that should not come.
    void settle(const std::string& mark) {
        EXPECT_TRUE(player->waitUntil([&] { return count(text(), mark) >= 1; }, 20s)) << text();
        std::this_thread::sleep_for(kQuietAfter);
    }

    brimlo::testing::XvfbServer x{1280, 800};
    brimlo::testing::XTestInput input{x.display()};
    brimlo::testing::ScratchDir scratch;
    std::filesystem::path film;
    std::filesystem::path log;
    std::optional<ChildProgram> player;
    std::size_t keysFrom = 0;
};

TEST_P(ProgramKeys, SpaceHeldSpeedsUpOnceUntilReleased) {
    hold(keysym::space, "[Turbo] 蓄力 base=", kHold);
    settle("[Turbo] 恢复");
    const std::string t = sinceKeys();
    EXPECT_EQ(count(t, "[Turbo] 蓄力 base="), 1u) << t;
    EXPECT_EQ(count(t, "[Turbo] 加速 1.00→2.00"), 1u) << t;
    EXPECT_EQ(count(t, "[Turbo] 恢复 1.00（keyUp）"), 1u) << t;
    EXPECT_EQ(count(t, "[Turbo] 蓄力取消"), 0u) << t;
    // Paused by the press, playing from the speed-up on, and nothing else
    // until the release and after it.
    EXPECT_EQ(statesIn(t, "[Turbo] 恢复"), (std::vector<int>{4, 3})) << t;
    EXPECT_EQ(statesIn(t.substr(t.find("[Turbo] 恢复"))), std::vector<int>{}) << t;
}

TEST_P(ProgramKeys, SpaceTappedPauses) {
    tap(keysym::space);
    settle("[Turbo] 蓄力取消（keyUp）");
    const std::string t = sinceKeys();
    EXPECT_EQ(count(t, "[Turbo] 蓄力 base="), 1u) << t;
    EXPECT_EQ(count(t, "[Turbo] 蓄力取消（keyUp）"), 1u) << t;
    EXPECT_EQ(count(t, "[Turbo] 加速"), 0u) << t;
    EXPECT_EQ(statesIn(t), std::vector<int>{4}) << t;
}

TEST_P(ProgramKeys, RightHeldSeeksAtThePlayersCadenceAsOneBurst) {
    hold(keysym::right, "[Keys] 寻址第 1 步", kHold);
    settle("[Keys] 连续寻址结束");
    const std::string t = sinceKeys();
    static const std::string kStep = "[Keys] 寻址第 ";
    std::vector<std::pair<int, double>> steps;  // number, uptime
    for (const std::string& line : lines(t)) {
        const auto at = line.find(kStep);
        if (at == std::string::npos) continue;
        const int n = std::atoi(line.c_str() + at + kStep.size());
        const auto time = line.find(" @", at);
        ASSERT_NE(time, std::string::npos) << line;
        steps.emplace_back(n, std::strtod(line.c_str() + time + 2, nullptr));
    }
    // One press: its own step, the next 0.3 s later, then one as soon as the
    // last seek settled but never closer than 0.04 s (the film's end stops it).
    ASSERT_GE(steps.size(), 3u) << t;
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].first, static_cast<int>(i) + 1) << t;
    EXPECT_GE(steps[1].second - steps[0].second, 0.3 - 1e-3) << t;
    for (std::size_t i = 2; i < steps.size(); ++i) EXPECT_GE(steps[i].second - steps[i - 1].second, 0.04 - 1e-3) << t;
    EXPECT_EQ(count(t, "[Keys] 连续寻址结束"), 1u) << t;
    // The burst scrubbed paused and playback came back once at its end.
    EXPECT_EQ(statesIn(t), (std::vector<int>{4, 3})) << t;
}

INSTANTIATE_TEST_SUITE_P(Server, ProgramKeys, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("RepeatPairs") : std::string("DetectableRepeat");
                         });

}  // namespace
