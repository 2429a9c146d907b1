/*
 * Keeps callbacks ordered by deadline and fires them from one dedicated thread. schedule and
 * cancel change two maps under the lock: one ordered by deadline for the thread, one from id to
 * deadline so that cancel can rebuild the key. The thread sleeps until the first deadline and
 * looks at the maps again after each wake.
 */
#include "TimerService.hpp"

#include "platform/NamedThread.hpp"
#include "platform/ThreadSafety.hpp"

#include <vector>

namespace platform::detail {

TimerService& TimerService::shared() {
    static TimerService* service = new TimerService();
    return *service;
}

TimerService::TimerService() {
    thread_ = std::thread([this] {
        thread::setCurrentName("qx.dispatch.tmr");
        loop();
    });
}

TimerService::Clock::time_point TimerService::deadlineAfter(std::chrono::microseconds delay) {
    const auto now = Clock::now();
    if (delay <= std::chrono::microseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now);
    return delay >= room ? Clock::time_point::max() : now + delay;
}

std::uint64_t TimerService::schedule(Clock::time_point deadline, std::function<void()> fire) {
    std::uint64_t id;
    bool earliest;
    {
        platform::MutexLock lk(mu_);
        id = nextId_++;
        entries_.emplace(Key{deadline, id}, std::move(fire));
        deadlines_.emplace(id, deadline);
        // The thread needs waking just when the new entry comes first; otherwise it already sleeps
        // until an earlier or equal deadline.
        earliest = entries_.begin()->first.id == id;
    }
    if (earliest) cv_.notifyOne();
    return id;
}

void TimerService::cancel(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    platform::MutexLock lk(mu_);
    auto it = deadlines_.find(id);
    // The id is unknown once its callback has been taken to run, so a late cancel does nothing.
    if (it == deadlines_.end()) return;
    auto entry = entries_.find(Key{it->second, id});
    if (entry != entries_.end()) {
        dropped = std::move(entry->second);
        entries_.erase(entry);
    }
    deadlines_.erase(it);
}

void TimerService::loop() {
    platform::UniqueMutexLock lk(mu_);
    while (true) {
        if (entries_.empty()) {
            cv_.wait(lk);
            continue;
        }
        const auto now = Clock::now();
        auto first = entries_.begin();
        if (first->first.deadline > now) {
            // A copy: wait_until reads the deadline again after waking, and a
            // cancel may erase the entry while the lock is released.
            const Clock::time_point deadline = first->first.deadline;
            cv_.waitUntil(lk, deadline);
            continue;
        }
        // Moved out and erased from both maps before unlocking, since a cancel or schedule may
        // change them while fire runs.
        std::function<void()> fire = std::move(first->second);
        deadlines_.erase(first->first.id);
        entries_.erase(first);
        lk.unlock();
        fire();
        // Destroys the captures while the lock is still released, so their destructors may call
        // schedule or cancel.
        fire = nullptr;
        lk.lock();
    }
}

}  // namespace platform::detail
