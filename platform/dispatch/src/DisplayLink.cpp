/*
 * Produces display ticks on an evenly spaced time grid. The timing thread of GridDisplayLink
 * sleeps until the next grid point and posts a tick to the main thread, where the callback runs;
 * at most one posted tick is pending at a time. The link, its thread and the posted ticks share
 * one GridState. Its epoch number ties a sleep or a tick to the settings it was made under, so a
 * pause, resume or rate change cuts the sleep short and voids the tick. ManualDisplayLink has no
 * thread and calls the callback directly from fire.
 */
#include "platform/DisplayLink.hpp"

#include "platform/Clock.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/NamedThread.hpp"
#include "platform/ThreadSafety.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace platform {

namespace {
// Used at construction, where some rate is needed, so a bad value becomes the fallback. The
// setters ignore a bad value and keep the current rate.
double sanitizeRate(double hz) {
    return (std::isfinite(hz) && hz >= kMinDisplayRate && hz <= kMaxDisplayRate) ? hz : kFallbackDisplayRate;
}

// Rounded to whole microseconds: 60 Hz gives 16667, not 16666.67.
std::int64_t periodMicros(double hz) { return static_cast<std::int64_t>(std::llround(1e6 / hz)); }

// Shared between the link (main thread), its timing thread and posted ticks.
struct GridState {
    GridState(double hz, DisplayLink::Callback cb)
        : callback(std::move(cb)), rate(hz), start(clock::uptimeMicros()) {}
    Mutex mu;
    StoppableConditionVariable cv;
    DisplayLink::Callback callback GUARDED_BY(mu);  // called on the main thread only, outside mu
    double rate GUARDED_BY(mu);
    std::int64_t start GUARDED_BY(mu);  // grid origin on the uptime clock
    bool paused GUARDED_BY(mu) = true;
    bool invalid GUARDED_BY(mu) = false;
    bool tickPending GUARDED_BY(mu) = false;  // a tick waits on the main thread
    std::uint64_t epoch GUARDED_BY(mu) = 0;   // bumped by pause and rate changes
};

class GridDisplayLink final : public DisplayLink {
public:
    GridDisplayLink(double hz, Callback callback)
        : state_(std::make_shared<GridState>(sanitizeRate(hz), std::move(callback))) {
        thread_ = thread::start("qx.displaylink", Qos::userInteractive,
                                [state = state_](std::stop_token stop) { timingLoop(state, stop); });
    }
    ~GridDisplayLink() override { invalidate(); }

    void setPaused(bool paused) override {
        {
            MutexLock lk(state_->mu);
            // Setting the same value again leaves the epoch alone, so a tick already posted stays
            // valid.
            if (state_->paused == paused || state_->invalid) return;
            state_->paused = paused;
            // Bumped on resume as well as pause, so a tick posted before a quick pause and resume
            // is still dropped.
            ++state_->epoch;
        }
        state_->cv.notifyAll();
    }
    bool isPaused() const override {
        MutexLock lk(state_->mu);
        return state_->paused;
    }
    void setPreferredRate(double hz) override {
        if (!std::isfinite(hz) || hz < kMinDisplayRate || hz > kMaxDisplayRate) return;
        {
            MutexLock lk(state_->mu);
            if (hz == state_->rate) return;
            // Re-anchor on the current grid so the new rate starts from now.
            state_->rate = hz;
            state_->start = clock::uptimeMicros();
            ++state_->epoch;
        }
        state_->cv.notifyAll();
    }
    double rate() const override {
        MutexLock lk(state_->mu);
        return state_->rate;
    }
    void invalidate() override {
        // Destroyed on return, outside mu, because destroying the callback can run destructors of
        // whatever it captured.
        Callback dropped;
        {
            MutexLock lk(state_->mu);
            state_->invalid = true;
            dropped = std::move(state_->callback);
            state_->callback = nullptr;
        }
        // After the join the thread is no longer joinable, so the destructor can follow an
        // explicit invalidate without harm.
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }

private:
    // Works on the shared state alone, without the link. The mutex is held throughout, except
    // inside the waits and while posting.
    static void timingLoop(const std::shared_ptr<GridState>& state, std::stop_token stop) {
        UniqueMutexLock lk(state->mu);
        while (!stop.stop_requested() && !state->invalid) {
            if (state->paused) {
                state->cv.wait(lk, stop, [&]() REQUIRES(state->mu) { return !state->paused || state->invalid; });
                continue;
            }
            const std::uint64_t epoch = state->epoch;
            const std::int64_t period = periodMicros(state->rate);
            const std::int64_t due = nextGridPoint(state->start, period, clock::uptimeMicros());
            // Grid points are on the uptime clock but the wait takes a steady_clock time, so the
            // remaining time is added to the steady clock's now.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::microseconds(due - clock::uptimeMicros());
            state->cv.waitUntil(lk, stop, deadline,
                                [&]() REQUIRES(state->mu) { return state->epoch != epoch || state->invalid; });
            // Going back to the top ends the loop on a stop or invalidate, and works out a new due
            // time after a change of epoch.
            if (stop.stop_requested() || state->invalid || state->epoch != epoch) continue;
            const std::int64_t now = clock::uptimeMicros();
            if (now < due) continue;           // woke early
            if (state->tickPending) continue;  // main thread behind: drop this tick
            state->tickPending = true;
            // Woken late past several grid points: tick for the latest one only.
            const std::int64_t point = due + ((now - due) / period) * period;
            const DisplayLinkTick tick{point, point + period};
            // Weak, so a tick still waiting on the main thread does not keep the state alive after
            // the link is gone.
            std::weak_ptr<GridState> weak = state;
            // The posted work takes mu itself, so the lock is not held across the call into the
            // executor.
            lk.unlock();
            postToMain([weak, tick, epoch] {
                auto s = weak.lock();
                if (!s) return;
                Callback callback;
                {
                    MutexLock lk2(s->mu);
                    // Cleared before the stale check; a stale tick that left it set would make the
                    // timing thread drop all later ticks.
                    s->tickPending = false;
                    // A pause or rate change since the post makes this tick stale.
                    if (s->invalid || s->paused || s->epoch != epoch) return;
                    callback = s->callback;  // copied: the callback may invalidate the link
                }
                if (callback) callback(tick);
            });
            lk.lock();
        }
    }

    std::shared_ptr<GridState> state_;
    std::jthread thread_;
};
}  // namespace

std::shared_ptr<DisplayLink> makeGridDisplayLink(double rateHz, DisplayLink::Callback callback) {
    return std::make_shared<GridDisplayLink>(rateHz, std::move(callback));
}

ManualDisplayLink::ManualDisplayLink(double rateHz, Callback callback)
    : callback_(std::move(callback)), rate_(sanitizeRate(rateHz)) {}

void ManualDisplayLink::setPreferredRate(double hz) {
    if (!std::isfinite(hz) || hz < kMinDisplayRate || hz > kMaxDisplayRate) return;
    rate_ = hz;
}

// Returns false, without counting the fire, when paused or without a callback. The tick's start is
// one period before the target: at 60 Hz a target of 1000000 gives 983333.
bool ManualDisplayLink::fire(std::int64_t targetTimestampMicros) {
    if (paused_ || !callback_) return false;
    ++fired_;
    auto callback = callback_;  // the callback may invalidate the link
    callback(DisplayLinkTick{targetTimestampMicros - periodMicros(rate_), targetTimestampMicros});
    return true;
}

}  // namespace platform
