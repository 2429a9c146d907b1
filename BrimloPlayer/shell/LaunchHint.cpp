/*
 * Decides what a launch warms up: a command-line path that exists rules warm-up out, and otherwise
 * the stored hint picks between the welcome screen and the video decoders.
 */
#include "shell/LaunchHint.hpp"

#include <filesystem>
#include <system_error>

bool launchHintIsBare(const platform::UserDefaults& defaults) {
    const std::optional<bool> hint = defaults.boolForKey(kLaunchBareHintKey);
    return !hint || *hint;
}

void setLaunchHint(platform::UserDefaults& defaults, bool bare) { defaults.set(kLaunchBareHintKey, bare); }

std::optional<std::string> commandLineFilePath(int argc, const char* const* argv) {
    if (argc < 2 || !argv[1] || !*argv[1]) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path path(argv[1]);
    // The error_code overloads keep a path that cannot be examined from throwing; it then counts
    // as no file.
    if (!std::filesystem::exists(path, ec) || ec) return std::nullopt;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::nullopt;
    return absolute.lexically_normal().string();
}

LaunchWarmup launchWarmupFor(bool hasCommandLineFile, const platform::UserDefaults& defaults) {
    if (hasCommandLineFile) return LaunchWarmup::none;
    return launchHintIsBare(defaults) ? LaunchWarmup::welcome : LaunchWarmup::videoDecoders;
}
