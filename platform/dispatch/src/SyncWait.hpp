// Runs work through an asynchronous submit function and waits until it has
// run or its queue dropped it unrun (a queue whose executor went away destroys
// queued work; the waiter then returns instead of hanging).
#pragma once

#include "platform/ThreadSafety.hpp"
#include "platform/WorkerPool.hpp"

#include <memory>

namespace platform::detail {

template <typename Submit>
void runAndWait(Submit&& submit, const Work& work) {
    struct Waiter {
        platform::Mutex mu;
        platform::ConditionVariable cv;
        bool done GUARDED_BY(mu) = false;
    };
    // Signals the waiter when the last copy of the queued function is
    // destroyed: after it ran, or when it was dropped.
    struct Signal {
        std::shared_ptr<Waiter> waiter;
        ~Signal() {
            {
                platform::MutexLock lk(waiter->mu);
                waiter->done = true;
            }
            waiter->cv.notifyAll();
        }
    };
    auto waiter = std::make_shared<Waiter>();
    {
        auto signal = std::make_shared<Signal>();
        signal->waiter = waiter;
        submit([signal = std::move(signal), &work] { work(); });
    }
    ScopedBlockingWait blocking;
    platform::UniqueMutexLock lk(waiter->mu);
    waiter->cv.wait(lk, [&]() REQUIRES(waiter->mu) { return waiter->done; });
}

}  // namespace platform::detail
