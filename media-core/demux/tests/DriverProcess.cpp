/*
 * Starts the driver with a chosen environment, collects its standard output through a pipe and
 * splits it into key=value fields for the tests to query. The argument and environment lists are
 * built before the spawn; the output is read to its end before the wait, so a child that writes a
 * lot cannot block on a full pipe. The result counts as run only if the child exits by itself with
 * status 0.
 */
#include "DriverProcess.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace qxtest {

long long DriverLine::number(const std::string& key) const {
    auto it = fields.find(key);
    // The marker for a missing key differs from 0, so an absent field is not taken for a zero
    // result.
    return it == fields.end() ? -999999 : std::atoll(it->second.c_str());
}

std::string DriverLine::text(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

DriverLine runDriver(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    DriverLine line;
    std::vector<std::string> argStore{QX_DEMUX_DRIVER};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv holds pointers into the strings of argStore, which must not change from here until the
    // spawn.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Inherited QX_ variables are dropped, so a switch set in the developer's shell does not
        // reach the child. Names given in env are dropped too, to be added once below.
        if (!env.count(name) && name.rfind("QX_", 0) != 0) envStore.push_back(entry);
    }
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return line;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The read loop ends only when no process holds the write end any more, hence the close of the
    // parent's copy before it.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    if (spawned != 0) return line;
    int status = 0;
    waitpid(pid, &status, 0);
    line.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        // Splits at the first '=', so a=b=c gives the key a with b=c. A repeated key keeps its
        // last value.
        if (eq != std::string::npos) line.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return line;
}

}  // namespace qxtest
