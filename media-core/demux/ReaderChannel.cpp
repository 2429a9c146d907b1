/*
 * Runs file reads on a detached reader thread so that a caller can stop waiting when an abort
 * comes. One request slot passes from caller to thread under workerMutex_, and a ticket number
 * ties the single stored response to its request. Atomic copies of the slot's state let both sides
 * spin briefly before they sleep on the condition variable. If the thread is missing or slow to
 * pick up, the caller may read inline instead. An abort sets a flag, wakes the waiters and signals
 * threads inside a read.
 */
#include "demux/ReaderChannel.hpp"

#include "demux/WakeSignal.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

namespace qx {

namespace {

// A read from the page cache takes tens of microseconds, and libavformat asks
// for the next chunk soon after: both sides of the hand-off spin this long
// before they sleep, so sequential reading costs no sleep and wake-up per read.
constexpr std::int64_t kCallerSpinUs = 200;
constexpr std::int64_t kReaderSpinUs = 200;
// A request not picked up within this long is read by its caller when allowed.
constexpr std::int64_t kPickupSpinUs = 50;

// Tests the condition on each round but the clock only on every 64th, which keeps the loop cheap.
// It does not tell whether the condition or the deadline ended it, so callers check the state
// again under the lock.
template <typename F>
void spinUntil(F&& done, std::int64_t micros) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (unsigned i = 0;; ++i) {
        if (done()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= deadline) return;
    }
}

}  // namespace

// Puts the calling thread in the table that kick() signals. It must be paired with leave() on the
// same thread, as leave() looks the entry up by thread id.
void PreadSignal::enter() {
    platform::MutexLock lock(mutex_);
    if (registered_ < kMaxReaders) threads_[registered_++] = pthread_self();
    readers_.fetch_add(1);
}

void PreadSignal::leave() {
    platform::MutexLock lock(mutex_);
    const pthread_t self = pthread_self();
    for (int i = 0; i < registered_; ++i) {
        if (pthread_equal(threads_[i], self)) {
            // The last entry fills the gap, so the used part of the table stays contiguous.
            threads_[i] = threads_[--registered_];
            break;
        }
    }
    readers_.fetch_sub(1);
}

bool PreadSignal::kick() {
    platform::MutexLock lock(mutex_);
    if (registered_ == 0) return false;
    // The default action of SIGUSR2 ends the process, so this call comes before the first signal.
    // The mutex stays held while signalling: a registered thread cannot finish leave() and exit
    // meanwhile, which keeps its id valid.
    qxInstallWakeSignal();
    for (int i = 0; i < registered_; ++i) pthread_kill(threads_[i], SIGUSR2);
    return true;
}

ReaderChannel::ReaderChannel(int fd, std::shared_ptr<const std::atomic<bool>> abortFlag)
    : fd_(fd), abortFlag_(std::move(abortFlag)) {}

// The reader thread holds a reference to the channel while its loop runs, so the descriptor is not
// closed under one of its reads.
ReaderChannel::~ReaderChannel() {
    if (fd_ >= 0) ::close(fd_);
}

bool ReaderChannel::readerStarted() const {
    platform::MutexLock lock(startMutex_);
    return readerStarted_;
}

bool ReaderChannel::ensureReader() {
    if (!workerMode_.load()) return false;
    platform::MutexLock lock(startMutex_);
    // Started once and never again: after the loop has ended workerMode_ is false, and callers
    // read inline.
    if (readerStarted_) return workerMode_.load();
    if (aborted()) return false;
    {
        platform::MutexLock worker(workerMutex_);
        if (workerShutdown_) return false;
    }
    try {
        std::thread([self = shared_from_this()] {
            pthread_setname_np(pthread_self(), "qx.demux.io");
            self->readerLoop();
        }).detach();
    } catch (const std::system_error&) {
        // The failure is remembered, so later calls return at the first check instead of trying to
        // start a thread again.
        workerMode_.store(false);
        if (qxDebugEnabled()) platform::log::printf("[DemuxIO] 读线程启动失败，退回内联 pread\n");
        return false;
    }
    readerStarted_ = true;
    return true;
}

void ReaderChannel::readerLoop() {
    readerReady_.store(true, std::memory_order_release);
    platform::UniqueMutexLock lock(workerMutex_);
    for (;;) {
        if (!requestPending_ && !workerShutdown_) {
            // The spin runs unlocked, since a poster needs the mutex to fill the slot; the wait
            // below then checks the guarded state.
            lock.unlock();
            spinUntil([&] { return requestFlag_.load(std::memory_order_acquire); }, kReaderSpinUs);
            lock.lock();
        }
        workerCv_.wait(lock, [&]() REQUIRES(workerMutex_) { return requestPending_ || workerShutdown_; });
        if (workerShutdown_) break;
        requestPending_ = false;
        requestFlag_.store(false, std::memory_order_relaxed);
        const std::uint64_t ticket = postedTicket_;
        const std::int64_t offset = requestOffset_;
        const std::int64_t length = requestLength_;
        const std::int64_t preSleepUs = requestPreSleepUs_;
        // Our own reference: the caller may give up and drop the buffer while we write.
        IoBufferRef buffer = std::move(requestBuffer_);
        lock.unlock();

        ReadResult r;
        signal_->enter();
        qxSleepUs(preSleepUs);  // a debug stall: deliberately not interruptible
        if (abortRequested_.load()) {
            r.error = EINTR;
        } else {
            for (;;) {
                const ssize_t n = ::pread(fd_, buffer->data(), static_cast<size_t>(length), offset);
                // A signal that came without an abort only interrupts the call, so the read is
                // repeated; after an abort EINTR becomes the result.
                if (n < 0 && errno == EINTR && !abortRequested_.load()) continue;
                r.length = n;
                r.error = n < 0 ? errno : 0;
                break;
            }
        }
        signal_->leave();
        buffer.reset();

        lock.lock();
        // The response is stored before the ticket that announces it. A spinning collector sees
        // the flag first, then takes the mutex and so finds both complete.
        response_ = r;
        completedTicket_ = ticket;
        completedFlag_.store(ticket, std::memory_order_release);
        workerBusy_ = false;
        workerCv_.notifyAll();
    }
    workerMode_.store(false);
}

// Fills the request slot with workerMutex_ held through lock and returns its ticket, or 0 when an
// abort or shutdown ended the wait; collect() reports 0 as abandoned.
std::uint64_t ReaderChannel::postLocked(platform::UniqueMutexLock& lock, std::int64_t offset,
                                        const IoBufferRef& buffer, std::int64_t length, std::int64_t preSleepUs) {
    // A read abandoned earlier may still be running: its buffer is its own, but
    // the hand-off holds one request, so wait for the thread to become free.
    workerCv_.wait(lock, [&]() REQUIRES(workerMutex_) { return !workerBusy_ || aborted() || workerShutdown_; });
    if (workerBusy_ || workerShutdown_ || aborted()) return 0;
    requestOffset_ = offset;
    requestLength_ = length;
    requestBuffer_ = buffer;
    requestPreSleepUs_ = preSleepUs;
    requestPending_ = true;
    const std::uint64_t ticket = ++postedTicket_;
    handoffs_.fetch_add(1, std::memory_order_relaxed);
    requestFlag_.store(true, std::memory_order_release);
    // Set at posting rather than at pickup, so a second poster cannot overwrite a request still
    // waiting in the slot.
    workerBusy_ = true;
    workerCv_.notifyAll();
    return ticket;
}

// Returns without waiting for the read. handoffMutex_ is released on return, so a later request
// may complete and replace the response before this ticket is collected.
std::uint64_t ReaderChannel::post(std::int64_t offset, const IoBufferRef& buffer, std::int64_t length) {
    if (!ensureReader()) return 0;
    platform::MutexLock handoff(handoffMutex_);
    platform::UniqueMutexLock lock(workerMutex_);
    return postLocked(lock, offset, buffer, length, 0);
}

ReadResult ReaderChannel::collect(std::uint64_t ticket, bool mayRunInline) {
    ReadResult abandoned;
    abandoned.error = EINTR;
    abandoned.abandoned = true;
    if (ticket == 0) return abandoned;
    if (mayRunInline) {
        spinUntil([&] { return !requestFlag_.load(std::memory_order_acquire) || aborted(); }, kPickupSpinUs);
        IoBufferRef buffer;
        std::int64_t offset = 0, length = 0;
        {
            platform::MutexLock lock(workerMutex_);
            // Taken back only while it still waits in the slot and is this caller's own. The
            // reader thread clears requestPending_ under the same mutex, so just one of the two
            // performs the read.
            if (requestPending_ && postedTicket_ == ticket && !aborted()) {
                requestPending_ = false;
                requestFlag_.store(false, std::memory_order_relaxed);
                buffer = std::move(requestBuffer_);
                offset = requestOffset_;
                length = requestLength_;
                workerBusy_ = false;
            }
        }
        if (buffer) {
            workerCv_.notifyAll();  // a waiting poster may go on
            return readInline(offset, buffer->data(), length, 0);
        }
    }
    spinUntil([&] { return completedFlag_.load(std::memory_order_acquire) >= ticket || aborted(); },
              kCallerSpinUs);
    platform::UniqueMutexLock lock(workerMutex_);
    workerCv_.wait(lock, [&]() REQUIRES(workerMutex_) { return completedTicket_ >= ticket || aborted() || workerShutdown_; });
    if (completedTicket_ == ticket) return response_;
    // There is room for one response: when ticket 5 is collected after ticket 6 completed, the
    // result of 5 is gone and is reported as lost.
    if (completedTicket_ > ticket) {
        ReadResult lost;
        lost.lost = true;
        return lost;
    }
    // A request already picked up is left to run; the thread writes through its own buffer
    // reference, so this caller may drop its own.
    if (requestPending_ && postedTicket_ == ticket) {  // never picked up: take it back
        requestPending_ = false;
        requestFlag_.store(false, std::memory_order_relaxed);
        requestBuffer_.reset();
        workerBusy_ = false;
    }
    return abandoned;
}

ReadResult ReaderChannel::request(std::int64_t offset, const IoBufferRef& buffer, std::int64_t length,
                                  std::int64_t preSleepUs, bool mayRunInline) {
    if (!ensureReader()) {
        // No reader thread (it could not be started, or the channel is
        // stopping): read inline, which still answers an abort.
        return readInline(offset, buffer->data(), length, preSleepUs);
    }
    // Held until the result is collected, so no other post() or request() can replace the response
    // in between.
    platform::MutexLock handoff(handoffMutex_);
    std::uint64_t ticket;
    {
        platform::UniqueMutexLock lock(workerMutex_);
        ticket = postLocked(lock, offset, buffer, length, preSleepUs);
    }
    // The inline path in collect() does not sleep, so a request with a stall stays with the reader
    // thread.
    return collect(ticket, mayRunInline && preSleepUs == 0);
}

ReadResult ReaderChannel::readInline(std::int64_t offset, std::uint8_t* buffer, std::int64_t length,
                                     std::int64_t preSleepUs) {
    ReadResult r;
    // Registers the caller's own thread, so an abort can interrupt this read too.
    signal_->enter();
    if (!aborted()) {
        qxSleepUs(preSleepUs);
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer, static_cast<size_t>(length), offset);
            if (n < 0 && errno == EINTR && !aborted()) continue;
            r.length = n;
            r.error = n < 0 ? errno : 0;
            break;
        }
    }
    // Only a read without a result becomes EINTR; bytes that arrived before the abort are still
    // returned.
    if (aborted() && r.length < 0) r.error = EINTR;
    if (r.length < 0 && r.error == 0) r.error = EINTR;
    signal_->leave();
    return r;
}

// Passing through the mutex closes a gap: a waiter that tested its condition just before the flag
// changed is asleep by the time the mutex is free, so the wake-up reaches it.
void ReaderChannel::notifyAll() {
    { platform::MutexLock lock(workerMutex_); }
    workerCv_.notifyAll();
}

// The flag is set before the wake-up and the signal, because both the waiters and the interrupted
// read test it to decide whether to give up.
void ReaderChannel::requestAbort() {
    abortRequested_.store(true);
    notifyAll();
    if (!signal_->kick()) return;
    // The signal may have arrived just before the thread entered pread: repeat
    // it once after 100 ms, without keeping the channel alive meanwhile.
    try {
        std::thread([weak = weak_from_this()] {
            qxSleepUs(100000);
            if (auto self = weak.lock()) self->signal_->kick();
        }).detach();
    } catch (const std::system_error&) {
    }
}

// Ends the reader loop without waiting for it. A request still in the slot is dropped and its
// collector gets an abandoned result; a read in progress finishes first, and the thread then lets
// go of its reference.
void ReaderChannel::shutdown() {
    abortRequested_.store(true);
    {
        platform::MutexLock lock(workerMutex_);
        workerShutdown_ = true;
        requestPending_ = false;
        requestFlag_.store(true, std::memory_order_release);  // ends a spin
        requestBuffer_.reset();
    }
    workerCv_.notifyAll();
}

}  // namespace qx
