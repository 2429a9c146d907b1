// Auxiliary I/O workers (keep-alive, scrub and index prefetch): their cancel
// token and the interruptible positional read they use. The quota that limits
// how many run is io/AuxWorkerQuota.hpp.
//
// Threads: a token is shared between its worker and whoever stops it; every
// operation here is safe from any thread.
#pragma once

#include "io/AuxWorkerQuota.hpp"
#include "platform/ThreadSafety.hpp"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace qx {

struct AuxIOCancelToken {
    std::atomic<bool> stop{false};  // never cleared: a restarted worker gets a new token
    std::atomic<bool> inIo{false};  // the worker is inside a blocking read
    std::atomic<pthread_t> ioThread{};
    // The worker's sleep: guards no data, it orders the stop's wake-up
    // against the worker's wait (stop is an atomic).
    platform::Mutex mutex;
    platform::ConditionVariable cv;
    // Held while the worker enters or leaves a read and while a stopper signals
    // it, so a signal only reaches a thread that is still inside the read;
    // inIo and ioThread are atomics, read and written under it.
    platform::Mutex signalMutex;
};

// Stops one worker and kicks it out of a blocking read; nothing for null.
// Signals are repeated by a detached kicker (about 0, 50, 100 and 150 ms).
void qxStopAuxWorker(const std::shared_ptr<AuxIOCancelToken>& token);

// A pread that the token can interrupt: -1 with errno EINTR once stopped.
ssize_t qxTokenPread(AuxIOCancelToken& token, int fd, void* buffer, std::size_t length, std::int64_t offset);

}  // namespace qx
