#include "ProcessPipeline.hpp"

#include "platform/UniqueFd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform::translation {

namespace {

using Fd = UniqueFd;

bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = Fd(fds[0]);
    writeEnd = Fd(fds[1]);
    return true;
}

// Starts one program with stdin and stdout bound; every other descriptor of
// ours is close-on-exec.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

std::optional<PipelineResult> runPipeline(const std::vector<std::vector<std::string>>& stages, const std::string& input,
                                          const std::function<bool()>& cancelled) {
    PipelineResult result;
    if (stages.empty()) return result;
    Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    Fd inRead, inWrite;
    if (!makePipe(inRead, inWrite)) return result;
    std::vector<pid_t> pids;
    bool spawned = true;
    Fd previous = std::move(inRead);
    Fd outRead;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        Fd r, w;
        if (!makePipe(r, w)) {
            spawned = false;
            break;
        }
        const pid_t pid = stages[i].empty() ? -1 : spawn(stages[i], previous.get(), w.get(), devNull.get());
        if (pid < 0) {
            spawned = false;
            break;
        }
        pids.push_back(pid);
        previous = std::move(r);  // the next stage reads this one's output
    }
    outRead = std::move(previous);

    const auto reapAll = [&](bool kill) {
        bool ok = true;
        for (pid_t pid : pids) {
            if (kill) ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return ok;
    };
    if (!spawned) {
        inWrite.reset();
        reapAll(true);
        return result;
    }

    // The writer feeds the first stage while we read the last, so a full pipe
    // never blocks both ends.
    // SIGPIPE is blocked on the writer's thread (a stage that exits early
    // must not end this process): the write answers EPIPE and the pending
    // signal is taken back before the thread ends.
    std::thread writer([fd = inWrite.release(), &input] {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        std::size_t at = 0;
        bool brokenPipe = false;
        while (at < input.size()) {
            const ssize_t n = ::write(fd, input.data() + at, input.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EPIPE) brokenPipe = true;
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (brokenPipe) {
            const timespec zero{0, 0};
            sigtimedwait(&pipeSignal, nullptr, &zero);
        }
    });

    bool wasCancelled = false;
    char buffer[65536];
    while (true) {
        if (cancelled && cancelled()) {
            wasCancelled = true;
            break;
        }
        pollfd p{outRead.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    if (wasCancelled) {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        outRead.reset();  // a writer blocked on a full pipe sees EPIPE
    }
    writer.join();
    const bool ok = reapAll(false);
    if (wasCancelled) return std::nullopt;
    result.succeeded = ok;
    return result;
}

}  // namespace platform::translation
