// Runs a function once per DispatchOnce object, however many threads call
// run. Callers that arrive while it runs wait for it to finish. If the function
// throws, the exception reaches its caller and a later run tries again.
// Calling run on the same object from inside the function aborts (it would
// deadlock). Any thread.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <functional>
#include <thread>

namespace platform {

class DispatchOnce {
public:
    DispatchOnce() = default;
    DispatchOnce(const DispatchOnce&) = delete;
    DispatchOnce& operator=(const DispatchOnce&) = delete;

    void run(const std::function<void()>& fn) {
        if (done_.load(std::memory_order_acquire)) return;
        runSlow(fn);
    }
    bool done() const { return done_.load(std::memory_order_acquire); }

private:
    void runSlow(const std::function<void()>& fn) EXCLUDES(mu_);
    // The run ended (done: it returned; else it threw): waiters wake.
    void finishRun(bool done) EXCLUDES(mu_);

    std::atomic<bool> done_{false};
    Mutex mu_;
    ConditionVariable cv_;
    bool running_ GUARDED_BY(mu_) = false;
    std::thread::id runner_ GUARDED_BY(mu_);
};

}  // namespace platform
