// A timer source: runs its event handler on a queue at a start time and then
// every interval.
//
// Identity: every schedule and cancel starts a new generation, and a fire of
// an older generation that is already queued is ignored, so a stale fire
// after a re-schedule or a cancel never reaches the handler. Fires that fall
// due while one is still queued are merged into it; a late timer skips missed
// fires instead of bunching them.
//
// Cancel is asynchronous: once cancel() has returned no event handler starts;
// one already running finishes, and then the cancel handler runs once on the
// queue. After the cancel handler has run, no handler of this timer ever runs.
// Destroying the last reference cancels.
//
// Created inactive: nothing fires before resume(). Any thread.
#pragma once

#include "platform/DispatchQueue.hpp"
#include "platform/ThreadSafety.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace platform {

class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
public:
    static std::shared_ptr<DispatchTimer> create(QueuePtr queue);
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    void setEventHandler(Work handler);
    void setCancelHandler(Work handler);
    // First fire start from now, then every interval (zero: once). A start of
    // kWaitForever leaves the timer disarmed. leeway is how late a fire may
    // come; fires are made on time, which satisfies every leeway.
    void schedule(std::chrono::microseconds start, std::chrono::microseconds interval = {},
                  std::chrono::microseconds leeway = {});
    void resume();
    void cancel();
    bool isCancelled() const;

    const QueuePtr& queue() const { return queue_; }

private:
    explicit DispatchTimer(QueuePtr queue);
    using Clock = std::chrono::steady_clock;

    void armLocked(Clock::time_point deadline) REQUIRES(mu_);
    void onDeadline(std::uint64_t generation, Clock::time_point deadline) EXCLUDES(mu_);
    void runHandler(std::uint64_t generation) EXCLUDES(mu_);
    void queueCancelHandlerLocked() REQUIRES(mu_);

    const QueuePtr queue_;
    mutable Mutex mu_;
    std::shared_ptr<Work> handler_ GUARDED_BY(mu_);
    Work cancelHandler_ GUARDED_BY(mu_);
    std::uint64_t generation_ GUARDED_BY(mu_) = 1;
    std::uint64_t queuedGeneration_ GUARDED_BY(mu_) = 0;  // generation of the fire waiting on the queue, 0: none
    std::uint64_t serviceId_ GUARDED_BY(mu_) = 0;         // pending deadline in the timer service, 0: none
    Clock::time_point start_ GUARDED_BY(mu_) {};
    std::chrono::microseconds interval_ GUARDED_BY(mu_) {0};
    bool scheduled_ GUARDED_BY(mu_) = false;
    bool active_ GUARDED_BY(mu_) = false;
    bool cancelled_ GUARDED_BY(mu_) = false;
    int inFlight_ GUARDED_BY(mu_) = 0;  // event handlers running now
    bool cancelHandlerQueued_ GUARDED_BY(mu_) = false;
};

}  // namespace platform
