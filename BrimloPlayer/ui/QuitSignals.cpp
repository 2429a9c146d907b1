/*
 * Carries a signal into the event loop: onSignal() writes to gPipe, the notifier watches its read
 * end, and drain() empties it and calls onQuit. The pipe is global because a signal handler
 * receives no object.
 */
#include "ui/QuitSignals.hpp"

#include "platform/Log.hpp"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

int gPipe[2] = {-1, -1};  // written by the handler, read on the main thread

void onSignal(int) {
    // The handler may interrupt code that is about to read errno.
    const int saved = errno;
    const char byte = 1;
    // Async-signal-safe; a full pipe already holds a pending quit.
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onQuit) : onQuit_(std::move(onQuit)) {
    // A second instance keeps a null notifier_, so its destructor leaves the first one's pipe and
    // handlers alone.
    if (gPipe[0] >= 0) return;  // one per process
    // Non-blocking at both ends: the handler cannot stall, and the loop in drain() ends once the
    // pipe is empty.
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        gPipe[0] = gPipe[1] = -1;
        platform::log::printf("[Launch] 无法建立退出信号管道, 信号将直接结束进程");
        return;
    }
    notifier_ = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

QuitSignals::~QuitSignals() {
    if (!notifier_) return;
    // The handlers go before the pipe they write to is closed.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    delete notifier_;
    notifier_ = nullptr;
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

void QuitSignals::drain() {
    char buffer[64];
    // Several signals read together give one onQuit call.
    bool any = false;
    while (::read(gPipe[0], buffer, sizeof buffer) > 0) any = true;
    if (any && onQuit_) onQuit_();
}
