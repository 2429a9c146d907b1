// The player program started as a child process for the whole-program tests:
// its own defaults folder and log file, Qt's offscreen platform, debug lines
// on, the null audio unit. Waits poll with a generous hang guard.
#pragma once

#include "brimlo/testing/Fixtures.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

class ChildProgram {
public:
    static constexpr std::chrono::seconds kHangGuard{60};

    // configHome: the XDG_CONFIG_HOME the child uses; extra: more environment
    // entries (an empty value removes the variable); program: the player of
    // the build tree unless another (an installed one) is named.
    ChildProgram(const std::filesystem::path& configHome, const std::filesystem::path& logFile,
                 const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra = {},
                 const std::filesystem::path& program = {});
    ~ChildProgram();  // kills a child still running
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool signal(int sig);
    // The exit status once the child ended within the guard (minus the signal number when killed by one).
    std::optional<int> waitForExit(std::chrono::milliseconds guard = kHangGuard);

    // Polls pred until it holds or the guard runs out (false then); also stops
    // when the child exits.
    bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds guard = kHangGuard);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs Debian's ffmpeg (quiet, overwriting) with the arguments; true when it
// succeeded. The program tests make their films with it.
bool runFfmpeg(std::vector<std::string> args);

// The text of a file, empty when absent.
std::string fileText(const std::filesystem::path& path);

// The furthest position the core's debug lines ("[Core] pos=1.00s ...") report; -1 without one.
double loggedPositionSeconds(const std::string& log);
