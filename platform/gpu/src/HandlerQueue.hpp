// A serial queue on its own thread that runs command-buffer scheduled and
// completed handlers and presenter callbacks in the order they were posted,
// so user code never runs on the device thread (which owns the GL context
// and must not be blocked by a handler).
#pragma once

#include "platform/ThreadSafety.hpp"

#include <deque>
#include <functional>
#include <thread>

namespace platform::gpu::detail {

class HandlerQueue {
public:
    HandlerQueue();
    ~HandlerQueue();  // runs what was posted, then joins
    HandlerQueue(const HandlerQueue&) = delete;
    HandlerQueue& operator=(const HandlerQueue&) = delete;

    // Any thread. Never runs the work inline.
    void post(std::function<void()> work);

private:
    void run();

    platform::Mutex mutex_;
    platform::ConditionVariable wake_;
    std::deque<std::function<void()>> work_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace platform::gpu::detail
