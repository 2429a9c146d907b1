/*
 * Installs a process-wide SIGUSR2 handler that interrupts blocking calls, and offers a sleep which
 * such signals do not shorten.
 */
#include "demux/WakeSignal.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>

namespace qx {

namespace {
// Empty but needed: the default action of SIGUSR2 ends the process, and an ignored signal would
// interrupt nothing.
void wakeHandler(int) {}
}  // namespace

void qxInstallWakeSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = wakeHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: a blocked pread fails with EINTR
        sigaction(SIGUSR2, &sa, nullptr);
    });
}

void qxSleepUs(std::int64_t micros) {
    if (micros <= 0) return;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += micros / 1000000;
    deadline.tv_nsec += (micros % 1000000) * 1000;
    // Carry into seconds: 1,500,000 µs from 2.7 s gives 3 s + 1,200,000,000 ns, stored as 4.2 s.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace qx
