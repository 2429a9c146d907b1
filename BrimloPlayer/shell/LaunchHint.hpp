// What the program entry decides before the application runs: the file named
// on the command line and the warm-up the remembered launch hint asks for.
// Main thread (the defaults themselves are safe from any thread).
#pragma once

#include "platform/UserDefaults.hpp"

#include <optional>
#include <string>

// "qx.launch.bareHint": true when the last launch ended on the welcome screen
// without media. Absent, or stored as anything but a Bool, counts as true.
inline constexpr const char* kLaunchBareHintKey = "qx.launch.bareHint";
bool launchHintIsBare(const platform::UserDefaults& defaults);
void setLaunchHint(platform::UserDefaults& defaults, bool bare);

// The first argument after the program path when it names something that
// exists (a folder counts), made absolute; none otherwise.
std::optional<std::string> commandLineFilePath(int argc, const char* const* argv);

enum class LaunchWarmup {
    none,           // a command-line file opens at once
    videoDecoders,  // the last launch opened media
    welcome,        // the last launch was bare (or there is no hint): the welcome screen and the recents
};
// Reads the hint afresh.
LaunchWarmup launchWarmupFor(bool hasCommandLineFile, const platform::UserDefaults& defaults);
