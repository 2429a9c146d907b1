#include "platform/DispatchTimer.hpp"

#include "platform/GridTime.hpp"
#include "TimerService.hpp"

#include <algorithm>
#include <utility>

namespace platform {

std::shared_ptr<DispatchTimer> DispatchTimer::create(QueuePtr queue) {
    return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::move(queue)));
}

DispatchTimer::DispatchTimer(QueuePtr queue) : queue_(std::move(queue)) {}

DispatchTimer::~DispatchTimer() {
    // No handler runs now (each holds a reference while it runs); only the
    // cancel handler may still be owed, and it captures nothing of this object.
    std::uint64_t serviceId = 0;
    Work cancelHandler;
    {
        MutexLock lk(mu_);
        serviceId = serviceId_;
        if (!cancelled_ && !cancelHandlerQueued_) cancelHandler = std::move(cancelHandler_);
    }
    if (serviceId != 0) detail::TimerService::shared().cancel(serviceId);
    if (cancelHandler && queue_) queue_->async(std::move(cancelHandler));
}

void DispatchTimer::setEventHandler(Work handler) {
    std::shared_ptr<Work> previous;  // released outside the lock
    MutexLock lk(mu_);
    if (cancelled_) return;
    previous = std::exchange(handler_, handler ? std::make_shared<Work>(std::move(handler)) : nullptr);
}

void DispatchTimer::setCancelHandler(Work handler) {
    MutexLock lk(mu_);
    if (!cancelled_) cancelHandler_ = std::move(handler);
}

void DispatchTimer::schedule(std::chrono::microseconds start, std::chrono::microseconds interval,
                             std::chrono::microseconds leeway) {
    (void)leeway;
    std::uint64_t oldId = 0;
    {
        MutexLock lk(mu_);
        if (cancelled_) return;
        ++generation_;
        oldId = std::exchange(serviceId_, 0);
        interval_ = interval > std::chrono::microseconds::zero() ? interval : std::chrono::microseconds::zero();
        scheduled_ = start != kWaitForever;
        start_ = detail::TimerService::deadlineAfter(start);
        if (active_ && scheduled_) armLocked(start_);
    }
    if (oldId != 0) detail::TimerService::shared().cancel(oldId);
}

void DispatchTimer::resume() {
    MutexLock lk(mu_);
    if (cancelled_ || active_) return;
    active_ = true;
    if (scheduled_) armLocked(std::max(start_, Clock::now()));
}

void DispatchTimer::armLocked(Clock::time_point deadline) {
    // The service may call back at once on its own thread; it takes our lock
    // only then, after this returns.
    std::weak_ptr<DispatchTimer> weak = weak_from_this();
    const std::uint64_t generation = generation_;
    serviceId_ = detail::TimerService::shared().schedule(deadline, [weak, generation, deadline] {
        if (auto self = weak.lock()) self->onDeadline(generation, deadline);
    });
}

void DispatchTimer::onDeadline(std::uint64_t generation, Clock::time_point deadline) {
    MutexLock lk(mu_);
    if (cancelled_ || generation != generation_) return;
    serviceId_ = 0;
    if (interval_.count() > 0) {
        // Next grid point after now: fires missed while the process was
        // stalled are skipped, not bunched.
        const std::int64_t period = std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count();
        const std::int64_t behind = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - deadline).count();
        armLocked(deadline + std::chrono::nanoseconds(nextGridPoint(0, period, std::max<std::int64_t>(behind, 0))));
    }
    if (queuedGeneration_ == generation) return;  // merged into the fire already waiting
    queuedGeneration_ = generation;
    std::weak_ptr<DispatchTimer> weak = weak_from_this();
    queue_->async([weak, generation] {
        if (auto self = weak.lock()) self->runHandler(generation);
    });
}

void DispatchTimer::runHandler(std::uint64_t generation) {
    std::shared_ptr<Work> handler;
    {
        MutexLock lk(mu_);
        if (queuedGeneration_ == generation) queuedGeneration_ = 0;
        if (cancelled_ || generation != generation_ || !handler_) return;
        handler = handler_;
        ++inFlight_;
    }
    (*handler)();
    MutexLock lk(mu_);
    if (--inFlight_ == 0 && cancelled_) queueCancelHandlerLocked();
}

void DispatchTimer::cancel() {
    std::uint64_t oldId = 0;
    std::shared_ptr<Work> handler;  // released outside the lock: it may hold the last reference to us
    {
        MutexLock lk(mu_);
        if (cancelled_) return;
        cancelled_ = true;
        ++generation_;
        oldId = std::exchange(serviceId_, 0);
        handler = std::move(handler_);  // a running handler keeps its own reference
        if (inFlight_ == 0) queueCancelHandlerLocked();
    }
    if (oldId != 0) detail::TimerService::shared().cancel(oldId);
}

void DispatchTimer::queueCancelHandlerLocked() {
    if (cancelHandlerQueued_) return;
    cancelHandlerQueued_ = true;
    if (cancelHandler_) queue_->async(std::move(cancelHandler_));
    cancelHandler_ = nullptr;
}

bool DispatchTimer::isCancelled() const {
    MutexLock lk(mu_);
    return cancelled_;
}

}  // namespace platform
