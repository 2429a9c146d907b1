/*
 * A stop sets the token's flag, wakes the worker's wait and then signals its thread while inIo is
 * set, so a blocked pread can return EINTR and the retry loop sees the flag.
 */
#include "demux/AuxIO.hpp"

#include "demux/WakeSignal.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>

namespace qx {

namespace {

// Sends SIGUSR2 when the worker is still inside its read; true when sent.
bool signalIfInIo(AuxIOCancelToken& token) {
    platform::MutexLock lock(token.signalMutex);
    if (!token.inIo.load()) return false;
    pthread_kill(token.ioThread.load(), SIGUSR2);
    return true;
}

}  // namespace

void qxStopAuxWorker(const std::shared_ptr<AuxIOCancelToken>& token) {
    if (!token) return;
    // SIGUSR2 ends the process by default, so this comes before any signal.
    qxInstallWakeSignal();
    token->stop.store(true);
    { platform::MutexLock lock(token->mutex); }
    // The empty lock above lets a worker that tested stop under the mutex reach its wait, so this
    // wake-up is not lost.
    token->cv.notifyAll();
    if (!token->inIo.load()) return;
    try {
        std::thread([token] {
            // A signal landing between the worker's stop test and its pread interrupts nothing,
            // hence the repeats.
            for (int i = 0; i < 4; ++i) {
                if (!signalIfInIo(*token)) return;
                qxSleepUs(50000);
            }
        }).detach();
    } catch (const std::system_error&) {
        // No kicker: one signal now; the worker re-checks stop after it.
        signalIfInIo(*token);
    }
}

ssize_t qxTokenPread(AuxIOCancelToken& token, int fd, void* buffer, std::size_t length, std::int64_t offset) {
    {
        platform::MutexLock lock(token.signalMutex);
        token.ioThread.store(pthread_self());
        token.inIo.store(true);
    }
    ssize_t n = -1;
    int err = EINTR;
    while (!token.stop.load()) {
        n = ::pread(fd, buffer, length, offset);
        err = errno;
        if (!(n < 0 && err == EINTR)) break;
    }
    // Bytes already read are still returned after a stop; only a failure becomes EINTR.
    if (token.stop.load() && n < 0) err = EINTR;
    {
        platform::MutexLock lock(token.signalMutex);
        token.inIo.store(false);
    }
    errno = err;
    return n;
}

}  // namespace qx
