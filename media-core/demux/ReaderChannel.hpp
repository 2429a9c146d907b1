// The descriptor of a local file and the hand-off to its reader thread
// "qx.demux.io". The channel owns the descriptor; the local I/O object and the
// reader thread share the channel, so the thread never keeps the local I/O
// alive and the descriptor closes only after the last read through it ended.
//
// Threads: request() is called by the thread driving the format context and by
// auxiliary readers, one hand-off at a time (handoffMutex_); the reader thread
// serves them. stop(), wake() and kick() may be called from any thread.
#pragma once

#include "demux/IoBuffer.hpp"
#include "platform/ThreadSafety.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qx {

// Which thread is inside a pread on the channel's descriptor, so an abort can
// interrupt it with SIGUSR2. The thread handle is published and withdrawn under
// a mutex, and signals are sent only under it: a thread is never signalled after
// it left its read (it may have exited since). Several threads may read at once
// (an inline AVIO read and a positional read on the reader thread): each one is
// registered and each one is signalled.
class PreadSignal {
public:
    void enter();
    void leave();
    // Sends SIGUSR2 to every thread inside a pread; false when none is.
    bool kick();
    bool inPread() const { return readers_.load() > 0; }

private:
    static constexpr int kMaxReaders = 8;  // more concurrent readers are counted but not signalled
    platform::Mutex mutex_;
    pthread_t threads_[kMaxReaders] GUARDED_BY(mutex_){};
    int registered_ GUARDED_BY(mutex_) = 0;  // entries of threads_ in use
    std::atomic<int> readers_{0};
};

struct ReadResult {
    std::int64_t length = -1;  // bytes read, -1 on failure
    int error = 0;             // errno of a failure; EINTR when interrupted or aborted
    bool abandoned = false;    // the caller stopped waiting (abort); the read may still run
    bool lost = false;         // a later request took the hand-off before the result was collected
};

class ReaderChannel : public std::enable_shared_from_this<ReaderChannel> {
public:
    // Takes ownership of fd. abortFlag is the owning demuxer's abort flag.
    ReaderChannel(int fd, std::shared_ptr<const std::atomic<bool>> abortFlag);
    ~ReaderChannel();
    ReaderChannel(const ReaderChannel&) = delete;
    ReaderChannel& operator=(const ReaderChannel&) = delete;

    int fd() const { return fd_; }
    bool aborted() const { return abortRequested_.load() || (abortFlag_ && abortFlag_->load()); }
    bool abortRequested() const { return abortRequested_.load(); }
    const std::shared_ptr<PreadSignal>& signal() const { return signal_; }

    // Lets reads go through the reader thread. The thread itself starts with
    // the first read that must leave the caller (a network volume, an injected
    // stall, a positional read): starting a thread costs more than reading a
    // whole small file from the page cache, so local reads stay inline until
    // then.
    void startReader() { workerMode_.store(true); }
    bool workerMode() const { return workerMode_.load(); }
    // The reader thread has started serving; until then reads run inline
    // rather than wait for the thread to be scheduled.
    bool readerReady() const { return readerReady_.load(std::memory_order_acquire); }
    bool readerStarted() const;

    // Reads through the reader thread into `buffer` (which the thread keeps
    // alive while it writes). Returns when the read finished or, on abort, at
    // once with `abandoned` set.
    // With mayRunInline, a request the thread has not picked up after a short
    // spin (it is not running: a busy machine) is taken back and read on the
    // calling thread instead; only for local reads without an injected stall.
    ReadResult request(std::int64_t offset, const IoBufferRef& buffer, std::int64_t length, std::int64_t preSleepUs,
                       bool mayRunInline = false);

    // Read-ahead: posts a read without waiting for it (0 when aborted); collect
    // waits for that read. A result nobody collected before the next request
    // is lost, and collect says so.
    std::uint64_t post(std::int64_t offset, const IoBufferRef& buffer, std::int64_t length);
    ReadResult collect(std::uint64_t ticket, bool mayRunInline = false);

    // Reads handed to the reader thread (requests and posts) since the channel was made.
    std::uint64_t handoffCount() const { return handoffs_.load(std::memory_order_relaxed); }

    // Reads on the calling thread, retrying EINTR until aborted.
    ReadResult readInline(std::int64_t offset, std::uint8_t* buffer, std::int64_t length, std::int64_t preSleepUs);

    // Abort: no further reads, every waiter wakes.
    void requestAbort();
    // Ends the reader thread after its current read.
    void shutdown();

private:
    // Starts the detached reader thread once; false (and inline reads from then
    // on) when it cannot be created, or after an abort or shutdown.
    bool ensureReader();
    void readerLoop();
    void notifyAll();

    const int fd_;
    const std::shared_ptr<const std::atomic<bool>> abortFlag_;
    const std::shared_ptr<PreadSignal> signal_ = std::make_shared<PreadSignal>();
    std::atomic<bool> abortRequested_{false};
    std::atomic<bool> workerMode_{false};
    std::atomic<bool> readerReady_{false};
    std::atomic<std::uint64_t> handoffs_{0};

    // One outstanding hand-off at a time: guards no data, it orders the
    // posters (the hand-off's state is workerMutex_'s).
    platform::Mutex handoffMutex_;

    mutable platform::Mutex startMutex_;
    bool readerStarted_ GUARDED_BY(startMutex_) = false;

    platform::Mutex workerMutex_;
    platform::ConditionVariable workerCv_;
    bool requestPending_ GUARDED_BY(workerMutex_) = false;
    bool workerShutdown_ GUARDED_BY(workerMutex_) = false;
    // A request is posted or being read, abandoned or not.
    bool workerBusy_ GUARDED_BY(workerMutex_) = false;
    std::uint64_t postedTicket_ GUARDED_BY(workerMutex_) = 0;
    std::uint64_t completedTicket_ GUARDED_BY(workerMutex_) = 0;  // the request response_ answers
    std::int64_t requestOffset_ GUARDED_BY(workerMutex_) = 0;
    std::int64_t requestLength_ GUARDED_BY(workerMutex_) = 0;
    IoBufferRef requestBuffer_ GUARDED_BY(workerMutex_);
    std::int64_t requestPreSleepUs_ GUARDED_BY(workerMutex_) = 0;
    ReadResult response_ GUARDED_BY(workerMutex_);
    // Mirrors of requestPending_ and completedTicket_ for the short spins that
    // save a sleep and a wake-up per read (written under workerMutex_).
    std::atomic<bool> requestFlag_{false};
    std::atomic<std::uint64_t> completedFlag_{0};

    std::uint64_t postLocked(platform::UniqueMutexLock& lock, std::int64_t offset, const IoBufferRef& buffer,
                             std::int64_t length, std::int64_t preSleepUs) REQUIRES(workerMutex_);
};

}  // namespace qx
