// Groups, semaphores and once: the blocking primitives of dispatch.
#include "platform/DispatchGroup.hpp"
#include "platform/DispatchOnce.hpp"
#include "platform/DispatchSemaphore.hpp"

#include "platform/Log.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {
using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(std::chrono::microseconds d) {
    const auto now = Clock::now();
    if (d <= std::chrono::microseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now);
    return d >= room ? Clock::time_point::max() : now + d;
}

// Waits on cv until pred, the deadline or a stop request; returns pred().
template <typename Pred>
bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Clock::time_point deadline,
               std::stop_token stop, Pred pred) {
    ScopedBlockingWait blocking;
    if (deadline == Clock::time_point::max()) return cv.wait(lk, stop, pred);
    return cv.wait_until(lk, stop, deadline, pred);
}
}  // namespace

// ---- DispatchGroup

struct DispatchGroup::State {
    std::mutex mu;
    std::condition_variable_any cv;
    int count = 0;
    std::vector<std::pair<QueuePtr, Work>> notifies;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
    std::lock_guard lk(state_->mu);
    ++state_->count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<QueuePtr, Work>> ready;
    {
        std::lock_guard lk(state_->mu);
        if (state_->count == 0) {
            log::printf("[Dispatch] group left more often than entered; ignored");
            return;
        }
        if (--state_->count > 0) return;
        ready.swap(state_->notifies);
    }
    state_->cv.notify_all();
    for (auto& [queue, work] : ready) queue->async(std::move(work));
}

void DispatchGroup::async(const QueuePtr& queue, Work work) {
    if (!queue || !work) return;
    enter();
    // Leaves when the queued function is destroyed: after it ran, or when the
    // queue dropped it, so a dropped item never leaves the group waiting.
    struct Leaver {
        DispatchGroup group;
        ~Leaver() { group.leave(); }
    };
    auto leaver = std::make_shared<Leaver>();
    leaver->group = *this;
    queue->async([leaver = std::move(leaver), work = std::move(work)] { work(); });
}

void DispatchGroup::notify(const QueuePtr& queue, Work work) {
    if (!queue || !work) return;
    {
        std::lock_guard lk(state_->mu);
        if (state_->count > 0) {
            state_->notifies.emplace_back(queue, std::move(work));
            return;
        }
    }
    queue->async(std::move(work));
}

bool DispatchGroup::wait(std::chrono::microseconds timeout, std::stop_token stop) const {
    std::unique_lock lk(state_->mu);
    if (state_->count == 0) return true;
    if (timeout <= std::chrono::microseconds::zero()) return false;
    return waitUntil(state_->cv, lk, deadlineAfter(timeout), std::move(stop), [&] { return state_->count == 0; });
}

int DispatchGroup::countForTesting() const {
    std::lock_guard lk(state_->mu);
    return state_->count;
}

// ---- DispatchSemaphore

struct DispatchSemaphore::State {
    std::mutex mu;
    std::condition_variable_any cv;
    long count = 0;
};

DispatchSemaphore::DispatchSemaphore(long initial) : state_(std::make_shared<State>()) { state_->count = initial; }

void DispatchSemaphore::signal() const {
    {
        std::lock_guard lk(state_->mu);
        ++state_->count;
    }
    state_->cv.notify_one();
}

bool DispatchSemaphore::wait(std::chrono::microseconds timeout, std::stop_token stop) const {
    std::unique_lock lk(state_->mu);
    if (state_->count <= 0) {
        if (timeout <= std::chrono::microseconds::zero()) return false;
        if (!waitUntil(state_->cv, lk, deadlineAfter(timeout), std::move(stop), [&] { return state_->count > 0; }))
            return false;
    }
    --state_->count;
    return true;
}

// ---- DispatchOnce

void DispatchOnce::runSlow(const std::function<void()>& fn) {
    std::unique_lock lk(mu_);
    while (true) {
        if (done_.load(std::memory_order_relaxed)) return;
        if (!running_) break;
        if (runner_ == std::this_thread::get_id()) {
            log::printf("[Dispatch] once re-entered from its own function; aborting");
            std::abort();
        }
        ScopedBlockingWait blocking;
        cv_.wait(lk);
    }
    running_ = true;
    runner_ = std::this_thread::get_id();
    lk.unlock();
    try {
        fn();
    } catch (...) {
        lk.lock();
        running_ = false;
        runner_ = {};
        lk.unlock();
        cv_.notify_all();
        throw;
    }
    lk.lock();
    running_ = false;
    runner_ = {};
    done_.store(true, std::memory_order_release);
    lk.unlock();
    cv_.notify_all();
}

}  // namespace platform
