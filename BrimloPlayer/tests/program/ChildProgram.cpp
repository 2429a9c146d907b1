/*
 * Spawns a child with an environment built for it and follows it through two fields: pid_ is set
 * only when the spawn worked, status_ only once waitpid has reaped the child. Either wait may do
 * the reaping, so signal(), the waits and the destructor look at status_ first; a reaped pid can
 * be given to another process and must not be used again. The free functions make films and read
 * files and logs for the tests.
 */
#include "program/ChildProgram.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {
constexpr auto kPollStep = std::chrono::milliseconds(20);
}

ChildProgram::ChildProgram(const std::filesystem::path& configHome, const std::filesystem::path& logFile,
                           const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra,
                           const std::filesystem::path& program) {
    // One entry per name, so the order of the writes decides: inherited values first, then the
    // fixed ones, then extra, which can replace or remove either.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["XDG_CONFIG_HOME"] = configHome.string();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["QX_DEBUG"] = "1";
    env["QX_LOGFILE"] = logFile.string();
    env["CI"] = "1";
    for (const auto& [key, value] : extra) {
        if (value.empty()) env.erase(key);
        else env[key] = value;
    }
    std::vector<std::string> envStrings;
    for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
    // These pointers lead into envStrings, which must be complete before the first is taken and
    // must outlive the spawn, since growing it could move the strings.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {program.empty() ? std::string(BRIMLO_PLAYER_PROGRAM) : program.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The program is taken as a path, with no PATH search as in runFfmpeg. On failure pid_ stays
    // -1, which started() reports as false.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
}

ChildProgram::~ChildProgram() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
}

bool ChildProgram::signal(int sig) { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

std::optional<int> ChildProgram::waitForExit(std::chrono::milliseconds guard) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // The sign tells the two endings apart: an exit with 3 is kept as 3, a death by
            // SIGKILL (9) as -9.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            return status_;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return std::nullopt;
}

bool ChildProgram::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        if (!status_ && pid_ > 0) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        }
        // The child may have produced what pred looks for after the check above and then ended, so
        // pred is asked once more before giving up.
        if (status_) return pred();
        std::this_thread::sleep_for(kPollStep);
    }
    return pred();
}

// Runs Debian's ffmpeg with the arguments; true when it succeeded.
bool runFfmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double loggedPositionSeconds(const std::string& log) {
    static const std::string kMark = "[Core] pos=";
    double furthest = -1;
    // Keeps the largest value and not the last, so a later jump backwards does not lower the
    // result. strtod stops at the unit: "pos=1.00s" gives 1.0.
    for (std::size_t at = log.find(kMark); at != std::string::npos; at = log.find(kMark, at + 1))
        furthest = std::max(furthest, std::strtod(log.c_str() + at + kMark.size(), nullptr));
    return furthest;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
