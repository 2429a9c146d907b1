/*
 * Runs posted work one item at a time on a dedicated thread, with the mutex released during each
 * item so that work may itself post more. Destruction drains the queue before joining.
 */
#include "HandlerQueue.hpp"

#include "platform/ThreadSafety.hpp"

#include <pthread.h>

namespace platform::gpu::detail {

// The thread starts here, so thread_ must stay the last member: run() uses the others at once.
HandlerQueue::HandlerQueue() : thread_([this] { run(); }) {}

HandlerQueue::~HandlerQueue() {
    {
        platform::MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notifyAll();
    if (thread_.joinable()) thread_.join();
}

void HandlerQueue::post(std::function<void()> work) {
    {
        platform::MutexLock lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notifyOne();
}

void HandlerQueue::run() {
    pthread_setname_np(pthread_self(), "gpu-handlers");
    platform::UniqueMutexLock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !work_.empty(); });
        if (work_.empty()) return;  // stopping and drained
        auto work = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // captured objects die off the lock
        lock.lock();
    }
}

}  // namespace platform::gpu::detail
