/*
 * Holds back the newest submitted time until submissions pause. submit() sets target and deadline
 * and arms a timer if none is pending; fire() either re-arms for the rest or sends.
 */
#include "player/QXTrailingPreviewRequest.hpp"

#include <utility>

std::shared_ptr<QXTrailingPreviewRequest> QXTrailingPreviewRequest::make(Clock now, Schedule schedule, Send send) {
    // The constructor is private, which rules out make_shared; weak_from_this() in arm() needs the
    // shared ownership.
    return std::shared_ptr<QXTrailingPreviewRequest>(
        new QXTrailingPreviewRequest(std::move(now), std::move(schedule), std::move(send)));
}

QXTrailingPreviewRequest::QXTrailingPreviewRequest(Clock now, Schedule schedule, Send send)
    : now_(std::move(now)), schedule_(std::move(schedule)), send_(std::move(send)) {}

void QXTrailingPreviewRequest::submit(double seconds) {
    target_ = seconds;
    deadline_ = now_() + kQuietSeconds;
    if (timer_) return;  // the pending timer sees the new deadline
    arm(kQuietSeconds);
}

void QXTrailingPreviewRequest::cancel() {
    if (timer_) timer_->invalidate();
    timer_.reset();
    target_.reset();
    deadline_ = 0;
}

void QXTrailingPreviewRequest::arm(double seconds) {
    // The fire closure needs the timer it belongs to, which exists only once
    // schedule returns: it compares by address against the current one.
    auto slot = std::make_shared<const Timer*>(nullptr);
    std::weak_ptr<QXTrailingPreviewRequest> weak = weak_from_this();
    timer_ = schedule_(seconds, [weak, slot] {
        if (auto self = weak.lock()) self->fire(*slot);
    });
    *slot = timer_.get();
}

void QXTrailingPreviewRequest::fire(const Timer* firing) {
    // A timer replaced or cancelled in the meantime is ignored.
    if (!timer_ || firing != timer_.get()) return;
    timer_.reset();
    if (!target_) return;
    // Submissions at 0 and 0.06 s set the deadline to 0.16, so the timer firing at 0.1 re-arms for
    // 0.06.
    const double remaining = deadline_ - now_();
    if (remaining > 0) {
        arm(remaining);
        return;
    }
    const double seconds = *target_;
    // State is cleared before sending, so send_ may call submit() again.
    target_.reset();
    deadline_ = 0;
    if (send_) send_(seconds);
}
