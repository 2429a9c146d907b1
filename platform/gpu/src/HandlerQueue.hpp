// A serial queue on its own thread that runs command-buffer scheduled and
// completed handlers and presenter callbacks in the order they were posted,
// so user code never runs on the device thread (which owns the GL context
// and must not be blocked by a handler).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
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

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;  // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::thread thread_;
};

}  // namespace platform::gpu::detail
