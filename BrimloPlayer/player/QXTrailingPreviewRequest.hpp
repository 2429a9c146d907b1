// The trailing sender of hover preview requests: while the pointer moves over
// the seek track the window sends leading requests itself; this sends the
// last submitted time once submissions have paused for 0.1 s, so the preview
// under a pointer that came to rest is always asked for.
//
// One timer at a time: a submission while one is pending only moves the
// target and the deadline, and the timer re-arms itself for what remains.
//
// Main thread only. Owned by its player window; the timers it schedules hold
// it weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>

class QXTrailingPreviewRequest : public std::enable_shared_from_this<QXTrailingPreviewRequest> {
public:
    static constexpr double kQuietSeconds = 0.1;

    // A scheduled one-shot fire; invalidating it means it never fires.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void invalidate() = 0;
    };
    using Clock = std::function<double()>;  // seconds
    using Schedule = std::function<std::shared_ptr<Timer>(double seconds, std::function<void()> fire)>;
    using Send = std::function<void(double seconds)>;

    static std::shared_ptr<QXTrailingPreviewRequest> make(Clock now, Schedule schedule, Send send);

    // The newest time under the pointer; sent once submissions pause for 0.1 s.
    void submit(double seconds);
    // Nothing pending any more: the timer goes and the target with it.
    void cancel();

    const std::optional<double>& target() const { return target_; }

private:
    QXTrailingPreviewRequest(Clock now, Schedule schedule, Send send);
    void arm(double seconds);
    void fire(const Timer* firing);

    Clock now_;
    Schedule schedule_;
    Send send_;
    std::shared_ptr<Timer> timer_;
    std::optional<double> target_;
    double deadline_ = 0;
};
