#include "HandlerQueue.hpp"

#include <pthread.h>

namespace platform::gpu::detail {

HandlerQueue::HandlerQueue() : thread_([this] { run(); }) {}

HandlerQueue::~HandlerQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HandlerQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void HandlerQueue::run() {
    pthread_setname_np(pthread_self(), "gpu-handlers");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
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
