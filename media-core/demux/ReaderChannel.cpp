#include "demux/ReaderChannel.hpp"

#include "demux/WakeSignal.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

namespace qx {

void PreadSignal::enter() {
    std::lock_guard lock(mutex_);
    thread_ = pthread_self();
    registered_ = true;
    inPread_.store(true);
}

void PreadSignal::leave() {
    std::lock_guard lock(mutex_);
    registered_ = false;
    inPread_.store(false);
}

bool PreadSignal::kick() {
    std::lock_guard lock(mutex_);
    if (!registered_) return false;
    qxInstallWakeSignal();
    pthread_kill(thread_, SIGUSR2);
    return true;
}

ReaderChannel::ReaderChannel(int fd, std::shared_ptr<const std::atomic<bool>> abortFlag)
    : fd_(fd), abortFlag_(std::move(abortFlag)) {}

ReaderChannel::~ReaderChannel() {
    if (fd_ >= 0) ::close(fd_);
}

bool ReaderChannel::startReader() {
    try {
        std::thread([self = shared_from_this()] {
            pthread_setname_np(pthread_self(), "qx.demux.io");
            self->readerLoop();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    workerMode_.store(true);
    return true;
}

void ReaderChannel::readerLoop() {
    std::unique_lock lock(workerMutex_);
    for (;;) {
        workerCv_.wait(lock, [&] { return requestPending_ || workerShutdown_; });
        if (workerShutdown_) break;
        requestPending_ = false;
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
                if (n < 0 && errno == EINTR && !abortRequested_.load()) continue;
                r.length = n;
                r.error = n < 0 ? errno : 0;
                break;
            }
        }
        signal_->leave();
        buffer.reset();

        lock.lock();
        response_ = r;
        responseReady_ = true;
        workerBusy_ = false;
        workerCv_.notify_all();
    }
    workerMode_.store(false);
}

ReadResult ReaderChannel::request(std::int64_t offset, const IoBufferRef& buffer, std::int64_t length,
                                  std::int64_t preSleepUs) {
    ReadResult abandoned;
    abandoned.error = EINTR;
    abandoned.abandoned = true;

    std::lock_guard handoff(handoffMutex_);
    std::unique_lock lock(workerMutex_);
    // A read abandoned earlier may still be running: its buffer is its own, but
    // the hand-off holds one request, so wait for the thread to become free.
    workerCv_.wait(lock, [&] { return !workerBusy_ || aborted() || workerShutdown_; });
    if (workerBusy_ || workerShutdown_ || aborted()) return abandoned;

    requestOffset_ = offset;
    requestLength_ = length;
    requestBuffer_ = buffer;
    requestPreSleepUs_ = preSleepUs;
    requestPending_ = true;
    responseReady_ = false;
    workerBusy_ = true;
    workerCv_.notify_all();

    workerCv_.wait(lock, [&] { return responseReady_ || aborted() || workerShutdown_; });
    if (responseReady_) {
        responseReady_ = false;
        return response_;
    }
    if (requestPending_) {  // never picked up: take it back
        requestPending_ = false;
        requestBuffer_.reset();
        workerBusy_ = false;
    }
    return abandoned;
}

ReadResult ReaderChannel::readInline(std::int64_t offset, std::uint8_t* buffer, std::int64_t length,
                                     std::int64_t preSleepUs) {
    ReadResult r;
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
    if (aborted() && r.length < 0) r.error = EINTR;
    if (r.length < 0 && r.error == 0) r.error = EINTR;
    signal_->leave();
    return r;
}

void ReaderChannel::notifyAll() {
    { std::lock_guard lock(workerMutex_); }
    workerCv_.notify_all();
}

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

void ReaderChannel::shutdown() {
    abortRequested_.store(true);
    {
        std::lock_guard lock(workerMutex_);
        workerShutdown_ = true;
        requestPending_ = false;
        requestBuffer_.reset();
    }
    workerCv_.notify_all();
}

}  // namespace qx
