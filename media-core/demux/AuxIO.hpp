// Auxiliary I/O workers (keep-alive, scrub and index prefetch): their cancel
// token, the interruptible positional read they use, and the quota that limits
// how many run (16 per process, 4 per demuxer).
//
// Threads: a token is shared between its worker and whoever stops it; every
// operation here is safe from any thread.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qx {

inline constexpr int kAuxWorkersPerProcess = 16;
inline constexpr int kAuxWorkersPerDemuxer = 4;

struct AuxIOCancelToken {
    std::atomic<bool> stop{false};  // never cleared: a restarted worker gets a new token
    std::atomic<bool> inIo{false};  // the worker is inside a blocking read
    std::atomic<pthread_t> ioThread{};
    std::mutex mutex;  // the worker's sleep mutex
    std::condition_variable cv;
    // Held while the worker enters or leaves a read and while a stopper signals
    // it, so a signal only reaches a thread that is still inside the read.
    std::mutex signalMutex;
};

// Stops one worker and kicks it out of a blocking read; nothing for null.
// Signals are repeated by a detached kicker (about 0, 50, 100 and 150 ms).
void qxStopAuxWorker(const std::shared_ptr<AuxIOCancelToken>& token);

// A pread that the token can interrupt: -1 with errno EINTR once stopped.
ssize_t qxTokenPread(AuxIOCancelToken& token, int fd, void* buffer, std::size_t length, std::int64_t offset);

// The process-wide count of running auxiliary workers.
int auxWorkersRunning();

// Takes one place of the quota; demuxerCounter may be null (no per-demuxer
// limit). name goes into the refusal's debug line.
bool admitAuxWorker(const char* name, std::atomic<int>* demuxerCounter);
// Gives the place back (when the worker ends or was not started after all).
void releaseAuxWorker(std::atomic<int>* demuxerCounter);

// One admitted place, given back on destruction. Moves only.
class AuxWorkerPlace {
public:
    AuxWorkerPlace() = default;
    // Empty (admitted() false) when the quota refused.
    AuxWorkerPlace(const char* name, std::shared_ptr<std::atomic<int>> demuxerCounter);
    ~AuxWorkerPlace() { reset(); }
    AuxWorkerPlace(AuxWorkerPlace&& other) noexcept;
    AuxWorkerPlace& operator=(AuxWorkerPlace&& other) noexcept;
    AuxWorkerPlace(const AuxWorkerPlace&) = delete;
    AuxWorkerPlace& operator=(const AuxWorkerPlace&) = delete;
    bool admitted() const { return admitted_; }
    void reset();

private:
    std::shared_ptr<std::atomic<int>> counter_;
    bool admitted_ = false;
};

}  // namespace qx
