// Runs work through an asynchronous submit function and waits until it has
// run or its queue dropped it unrun (a queue whose executor went away destroys
// queued work; the waiter then returns instead of hanging).
#pragma once

#include "platform/WorkerPool.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform::detail {

template <typename Submit>
void runAndWait(Submit&& submit, const Work& work) {
    struct Waiter {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    // Signals the waiter when the last copy of the queued function is
    // destroyed: after it ran, or when it was dropped.
    struct Signal {
        std::shared_ptr<Waiter> waiter;
        ~Signal() {
            {
                std::lock_guard lk(waiter->mu);
                waiter->done = true;
            }
            waiter->cv.notify_all();
        }
    };
    auto waiter = std::make_shared<Waiter>();
    {
        auto signal = std::make_shared<Signal>();
        signal->waiter = waiter;
        submit([signal = std::move(signal), &work] { work(); });
    }
    ScopedBlockingWait blocking;
    std::unique_lock lk(waiter->mu);
    waiter->cv.wait(lk, [&] { return waiter->done; });
}

}  // namespace platform::detail
