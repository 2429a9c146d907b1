/*
 * Runs the player against an X server held by the same object and reads its behaviour back from
 * the log. start() must come before waitForSurface() and endsCleanly(), because both use player,
 * which is empty until then. The ASSERT checks leave only the function they stand in, so a test
 * that must not go on after a failure has to check for it itself.
 */
#include "program/PlayerOnX.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

PlayerOnX::PlayerOnX(int width, int height, bool withWindowManager) : x(width, height) {
    if (withWindowManager && x.running()) windowManager.emplace(x.display());
}

std::map<std::string, std::string> PlayerOnX::environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                              {"QT_QPA_PLATFORM", "xcb"},
                                              {"DISPLAY", x.display()}};
    // An empty value is kept here as it is; ChildProgram's constructor turns it into a removal.
    for (const auto& [key, value] : extra) env[key] = value;
    return env;
}

void PlayerOnX::start(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra) {
    ASSERT_TRUE(x.running()) << x.failure();
    if (windowManager) {
        ASSERT_TRUE(windowManager->started()) << "openbox (Debian package openbox) is needed";
    }
    player.emplace(scratch.path() / "config", log, arguments, environment(extra));
    ASSERT_TRUE(player->started());
}

void PlayerOnX::waitForSurface() {
    static const std::string kMark = "window surface on native window 0x";
    ASSERT_TRUE(player->waitUntil([&] {
        const std::string text = logText();
        const auto at = text.find(kMark);
        if (at == std::string::npos) return false;
        // The mark ends in 0x, so the hexadecimal digits begin right after it.
        surface = static_cast<std::uint32_t>(std::strtoul(text.c_str() + at + kMark.size(), nullptr, 16));
        return true;
    })) << "a window surface was made; log:\n"
        << logText();
}

std::size_t PlayerOnX::count(const std::string& mark) const {
    const std::string text = logText();
    std::size_t n = 0;
    // Moves on by one character, so overlapping hits count: "aa" is found twice in "aaa".
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
}

void PlayerOnX::endsCleanly() {
    ASSERT_TRUE(player->signal(SIGTERM));
    const auto status = player->waitForExit();
    ASSERT_TRUE(status) << logText();
    EXPECT_EQ(*status, 0) << logText();
}
