// Groups, semaphores and once: the blocking primitives of dispatch.
#include "platform/DispatchGroup.hpp"
#include "platform/DispatchOnce.hpp"
#include "platform/DispatchSemaphore.hpp"

#include "platform/Log.hpp"

#include "platform/ThreadSafety.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

namespace platform {

namespace {
using Clock = std::chrono::steady_clock;

// Turns a relative timeout into a time point without overflow. Zero or less gives now; a timeout
// reaching past the end of the clock's range gives time_point::max(), which waitUntil takes to
// mean no deadline.
Clock::time_point deadlineAfter(std::chrono::microseconds d) {
    const auto now = Clock::now();
    if (d <= std::chrono::microseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now);
    return d >= room ? Clock::time_point::max() : now + d;
}

// Waits on cv until pred, the deadline or a stop request; returns pred().
template <typename Pred>
bool waitUntil(StoppableConditionVariable& cv, UniqueMutexLock& lk, Clock::time_point deadline, std::stop_token stop,
               Pred pred) {
    ScopedBlockingWait blocking;
    if (deadline == Clock::time_point::max()) return cv.wait(lk, std::move(stop), std::move(pred));
    return cv.waitUntil(lk, std::move(stop), deadline, std::move(pred));
}
}  // namespace

// ---- DispatchGroup

struct DispatchGroup::State {
    Mutex mu;
    StoppableConditionVariable cv;
    int count GUARDED_BY(mu) = 0;
    std::vector<std::pair<QueuePtr, Work>> notifies GUARDED_BY(mu);
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
    MutexLock lk(state_->mu);
    ++state_->count;
}

void DispatchGroup::leave() {
    // Filled under the lock and queued after it, so no queue is called while mu is held.
    std::vector<std::pair<QueuePtr, Work>> ready;
    {
        MutexLock lk(state_->mu);
        // Tested before the decrement, so the count cannot go negative and an unmatched leave
        // wakes nobody.
        if (state_->count == 0) {
            log::printf("[Dispatch] group left more often than entered; ignored");
            return;
        }
        // Only the call that brings the count to zero goes on. After two enters, the first leave
        // returns here with 1 left and the second releases the waiters and notifies.
        if (--state_->count > 0) return;
        // The swap empties the list, so a group that is entered again does not repeat old
        // notifies.
        ready.swap(state_->notifies);
    }
    state_->cv.notifyAll();
    for (auto& [queue, work] : ready) queue->async(std::move(work));
}

void DispatchGroup::async(const QueuePtr& queue, Work work) {
    if (!queue || !work) return;
    // Must come before queueing: the item could otherwise finish and leave first, or a wait right
    // after this call could find the group empty.
    enter();
    // Leaves when the queued function is destroyed: after it ran, or when the
    // queue dropped it, so a dropped item never leaves the group waiting.
    struct Leaver {
        DispatchGroup group;
        ~Leaver() { group.leave(); }
    };
    // Shared, so that copies of the queued lambda together make one leave, when the last copy
    // goes.
    auto leaver = std::make_shared<Leaver>();
    leaver->group = *this;
    queue->async([leaver = std::move(leaver), work = std::move(work)] { work(); });
}

void DispatchGroup::notify(const QueuePtr& queue, Work work) {
    if (!queue || !work) return;
    {
        MutexLock lk(state_->mu);
        // Test and append share one lock hold. Either the last leave finds this notify in the
        // list, or the count is already zero and the work is queued at once below.
        if (state_->count > 0) {
            state_->notifies.emplace_back(queue, std::move(work));
            return;
        }
    }
    queue->async(std::move(work));
}

// Returns true once the count is zero and false on timeout or stop. A timeout of zero or less only
// polls.
bool DispatchGroup::wait(std::chrono::microseconds timeout, std::stop_token stop) const {
    UniqueMutexLock lk(state_->mu);
    if (state_->count == 0) return true;
    if (timeout <= std::chrono::microseconds::zero()) return false;
    return waitUntil(state_->cv, lk, deadlineAfter(timeout), std::move(stop),
                     [&]() REQUIRES(state_->mu) { return state_->count == 0; });
}

int DispatchGroup::countForTesting() const {
    MutexLock lk(state_->mu);
    return state_->count;
}

// ---- DispatchSemaphore

struct DispatchSemaphore::State {
    // A wait passes only while the count is positive, so a semaphore created with -1 needs two
    // signals before the first wait succeeds.
    explicit State(long initial) : count(initial) {}
    Mutex mu;
    StoppableConditionVariable cv;
    long count GUARDED_BY(mu);
};

DispatchSemaphore::DispatchSemaphore(long initial) : state_(std::make_shared<State>(initial)) {}

void DispatchSemaphore::signal() const {
    {
        MutexLock lk(state_->mu);
        ++state_->count;
    }
    state_->cv.notifyOne();
}

bool DispatchSemaphore::wait(std::chrono::microseconds timeout, std::stop_token stop) const {
    UniqueMutexLock lk(state_->mu);
    if (state_->count <= 0) {
        if (timeout <= std::chrono::microseconds::zero()) return false;
        // A timeout or stop returns without touching the count, so a failed wait uses up no
        // signal.
        if (!waitUntil(state_->cv, lk, deadlineAfter(timeout), std::move(stop),
                       [&]() REQUIRES(state_->mu) { return state_->count > 0; }))
            return false;
    }
    // Still under the lock that saw a positive count, so two waiters cannot take the same signal.
    --state_->count;
    return true;
}

// ---- DispatchOnce

void DispatchOnce::runSlow(const std::function<void()>& fn) {
    {
        UniqueMutexLock lk(mu_);
        // Each wake-up tests again. Either the runner succeeded and this thread returns, or it
        // threw and left running_ false, and this thread becomes the next runner.
        while (true) {
            if (done_.load(std::memory_order_relaxed)) return;
            if (!running_) break;
            // Waiting here would never end, since this thread is the one that has to finish the
            // function.
            if (runner_ == std::this_thread::get_id()) {
                log::printf("[Dispatch] once re-entered from its own function; aborting");
                std::abort();
            }
            ScopedBlockingWait blocking;
            cv_.wait(lk);
        }
        running_ = true;
        runner_ = std::this_thread::get_id();
    }
    try {
        // Called without mu_, so other threads can reach the wait above and a re-entry can be
        // detected.
        fn();
    } catch (...) {
        // done_ stays false after an exception, so a waiting or later caller runs the function
        // again; only this caller sees the exception.
        finishRun(false);
        throw;
    }
    finishRun(true);
}

void DispatchOnce::finishRun(bool done) {
    {
        MutexLock lk(mu_);
        running_ = false;
        runner_ = {};
        // The release store publishes what the function wrote to a thread that reads done_ with an
        // acquire load and no lock.
        if (done) done_.store(true, std::memory_order_release);
    }
    cv_.notifyAll();
}

}  // namespace platform
