// The whole player on a private X server of its own (Xvfb, optionally with a
// window manager), run from a scratch folder with its log there: what the
// window tests set up before they look at the window, and how they end it.
// No session bus (a plain instance of its own), Qt on its xcb platform.
#pragma once

#include "program/ChildProgram.hpp"

#include "brimlo/testing/XServer.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct PlayerOnX {
    PlayerOnX(int width, int height, bool withWindowManager);

    // The child's environment for this server; extra entries added or, with
    // an empty value, taken away.
    std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra = {}) const;
    // Starts the player on the arguments (fatal failure when the server, the
    // window manager or the player does not start).
    void start(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra = {});
    // Waits for the native window the player's surface draws into (its debug
    // line names it) and keeps it in surface.
    void waitForSurface();
    // The log's text, and how many times it holds the mark.
    std::string logText() const { return fileText(log); }
    std::size_t count(const std::string& mark) const;
    // SIGTERM ends the player, which exits with status 0.
    void endsCleanly();

    brimlo::testing::XvfbServer x;
    std::optional<brimlo::testing::XWindowManager> windowManager;
    brimlo::testing::ScratchDir scratch;
    std::filesystem::path log = scratch.path() / "player.log";
    std::optional<ChildProgram> player;
    std::uint32_t surface = 0;
};
