/*
 * Runs queued jobs on one lazily started thread. submit pushes an entry and wakes workerLoop,
 * which moves it out under the mutex, publishes its flag in running_ and runs it unlocked.
 * Together jobs_ and running_ define idleness, so both change only under the mutex.
 */
#include "repair/TrialExecutor.hpp"

#include "platform/NamedThread.hpp"

#include <system_error>
#include <utility>
#include <vector>

namespace qxtrial {

Executor::Executor(std::int64_t capacity) : capacity_(capacity) {}

Executor::~Executor() {
    cancelAll();
    {
        platform::MutexLock lock(mtx_);
        stopping_ = true;
    }
    workCv_.notifyAll();
    if (worker_.joinable()) worker_.join();
}

Executor::CancelFlag Executor::submit(Job job) {
    platform::MutexLock lock(mtx_);
    // With capacity 2, one running and one queued job make busy 2, and the next submit is refused.
    const std::int64_t busy = static_cast<std::int64_t>(jobs_.size()) + (running_ ? 1 : 0);
    if (stopping_ || !job || busy >= capacity_) return nullptr;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (!workerStarted_) {
        try {
            worker_ = platform::thread::start("qx.audio-trial", platform::Qos::utility,
                                              [this](std::stop_token) { workerLoop(); });
        } catch (const std::system_error&) {
            // Nothing is queued yet and workerStarted_ is still false, so a later submit tries
            // again to make the thread.
            return nullptr;
        }
        workerStarted_ = true;
    }
    jobs_.push_back(Entry{flag, std::move(job)});
    workCv_.notifyOne();
    return flag;
}

void Executor::cancelAll() {
    std::deque<Entry> dropped;
    {
        platform::MutexLock lock(mtx_);
        dropped.swap(jobs_);
        if (running_) running_->store(true, std::memory_order_release);
    }
    for (Entry& entry : dropped) entry.flag->store(true, std::memory_order_release);
    dropped.clear();  // destroyed unrun, outside the lock
    idleCv_.notifyAll();
}

bool Executor::waitIdleFor(std::chrono::milliseconds timeout) {
    platform::UniqueMutexLock lock(mtx_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!jobs_.empty() || running_) {
        if (idleCv_.waitUntil(lock, deadline) == std::cv_status::timeout) return jobs_.empty() && !running_;
    }
    return true;
}

void Executor::workerLoop() {
    for (;;) {
        Entry entry;
        {
            platform::UniqueMutexLock lock(mtx_);
            while (jobs_.empty() && !stopping_) workCv_.wait(lock);
            if (jobs_.empty()) return;  // stopping
            entry = std::move(jobs_.front());
            jobs_.pop_front();
            // Set under the same lock as the pop, so cancelAll finds the job either in the queue
            // or in running_.
            running_ = entry.flag;
        }
        if (!entry.flag->load(std::memory_order_acquire)) entry.job(*entry.flag);
        // Destroys what the job captured before running_ is cleared, so a waiter told of idleness
        // knows those captures are gone.
        entry.job = nullptr;
        {
            platform::MutexLock lock(mtx_);
            running_.reset();
        }
        idleCv_.notifyAll();
    }
}

}  // namespace qxtrial
