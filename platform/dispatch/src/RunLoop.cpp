/*
 * Runs posted work, delayed work and timers on whichever thread drives the loop, and installs
 * itself as the main executor for its lifetime. Other threads add work under one mutex and wake
 * the loop through a condition variable; runOnce takes out what is ready, releases the lock and
 * then runs it. Timers share the deadline-ordered map with delayed work and use a generation
 * number to tell live entries from stale ones. run, runFor and runUntil are loops around runOnce
 * that also watch the quit flag.
 */
#include "platform/RunLoop.hpp"

#include "platform/GridTime.hpp"
#include "platform/ThreadSafety.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {
using Clock = RunLoop::Clock;

// Longest idle wait of runUntil between two checks of its predicate.
constexpr std::chrono::microseconds kPredicatePoll{10000};

// Saturating addition: a delay too large for the clock gives time_point::max() instead of
// overflowing, which lets run pass microseconds::max(). Zero and negative delays mean now.
Clock::time_point deadlineAfter(Clock::time_point now, std::chrono::microseconds d) {
    if (d <= std::chrono::microseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now);
    return d >= room ? Clock::time_point::max() : now + d;
}
}  // namespace

namespace detail {

// State shared by the loop, its timers and holders of its executor, so it can outlive the RunLoop.
// User callbacks are run and destroyed with mu_ released, because they may call back into this
// class.
class RunLoopCore final : public MainExecutor, public std::enable_shared_from_this<RunLoopCore> {
public:
    RunLoopCore() : thread_(std::this_thread::get_id()) {}

    void post(Work work) override {
        if (!work) return;
        {
            platform::MutexLock lk(mu_);
            if (closed_) return;  // work dies on return, outside the lock
            posted_.push_back(std::move(work));
        }
        cv_.notifyAll();
    }

    void postAfter(std::chrono::microseconds delay, Work work) override {
        if (!work) return;
        {
            platform::MutexLock lk(mu_);
            if (closed_) return;
            Entry e;
            e.work = std::move(work);
            // The sequence number keeps delayed posts with equal deadlines in the order they were
            // made.
            scheduled_.emplace(Key{deadlineAfter(Clock::now(), delay), nextSeq_++}, std::move(e));
        }
        cv_.notifyAll();
    }

    bool isMainThread() const override { return std::this_thread::get_id() == thread_; }

    std::unique_ptr<MainTimer> createTimer(std::function<void()> onFire) override;

    // Timers (main thread).
    std::uint64_t addTimer(std::function<void()> onFire) {
        platform::MutexLock lk(mu_);
        const std::uint64_t id = nextTimerId_++;
        // Ids come from a growing counter, so operator[] creates a new, unarmed state here. The
        // shared_ptr lets fireTimer hold the callback while the timer is being removed.
        timers_[id].callback = std::make_shared<std::function<void()>>(std::move(onFire));
        return id;
    }
    void removeTimer(std::uint64_t id) {
        std::shared_ptr<std::function<void()>> callback;  // destroyed outside the lock
        platform::MutexLock lk(mu_);
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        callback = std::move(it->second.callback);
        // An entry still in scheduled_ is left there; fireTimer finds no timer for its id and
        // ignores it.
        timers_.erase(it);
    }
    // Arms or re-arms a timer. An interval of zero or less makes it fire once; otherwise fireTimer
    // schedules the following fires.
    void armTimer(std::uint64_t id, std::chrono::microseconds delay, std::chrono::microseconds interval,
                  std::chrono::microseconds tolerance) {
        {
            platform::MutexLock lk(mu_);
            auto it = timers_.find(id);
            if (it == timers_.end() || closed_) return;
            TimerState& t = it->second;
            ++t.generation;  // any entry already scheduled for this timer is now stale
            t.armed = true;
            t.interval = interval > std::chrono::microseconds::zero() ? interval : std::chrono::microseconds::zero();
            (void)tolerance;  // fired on time, which every tolerance allows
            Entry e;
            e.timerId = id;
            e.generation = t.generation;
            // The deadline is kept in the entry as well as in the key, because fireTimer gets just
            // the entry and computes the next fire from it.
            e.deadline = deadlineAfter(Clock::now(), delay);
            scheduled_.emplace(Key{e.deadline, nextSeq_++}, std::move(e));
        }
        cv_.notifyAll();
    }
    // The scheduled entry stays in the map, but the new generation makes fireTimer reject it. The
    // loop may still wake for it and run nothing.
    void parkTimer(std::uint64_t id) {
        platform::MutexLock lk(mu_);
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        ++it->second.generation;
        it->second.armed = false;
    }
    bool timerArmed(std::uint64_t id) const {
        platform::MutexLock lk(mu_);
        auto it = timers_.find(id);
        return it != timers_.end() && it->second.armed;
    }

    // Waits up to maxWait for something to do, then runs what was ready at that moment. Returns
    // true if any work or timer callback ran; false after a timeout, a quit with nothing ready, or
    // stale timer entries alone.
    bool runOnce(std::chrono::microseconds maxWait) {
        std::deque<Work> batch;
        std::vector<Entry> due;
        {
            platform::UniqueMutexLock lk(mu_);
            const auto waitEnd = deadlineAfter(Clock::now(), maxWait);
            // The conditions are checked again after each wake, since a wake can be spurious or
            // come from a new entry whose deadline is earlier than the one waited for.
            while (true) {
                // The quit flag is not cleared here, so runOnce does not wait again until
                // consumeQuit has taken it. Work that is ready still runs.
                if (quitRequested_ || !posted_.empty()) break;
                const auto now = Clock::now();
                if (!scheduled_.empty() && scheduled_.begin()->first.deadline <= now) break;
                if (now >= waitEnd) break;
                auto wakeAt = waitEnd;
                if (!scheduled_.empty() && scheduled_.begin()->first.deadline < wakeAt)
                    wakeAt = scheduled_.begin()->first.deadline;
                cv_.waitUntil(lk, wakeAt);
            }
            // Taking the whole queue bounds this pass: work posted by the batch runs in the next
            // runOnce, so work that keeps posting itself cannot hold the loop here.
            batch.swap(posted_);
            // The time is read again after the wait, so entries that became due meanwhile are
            // included. They leave the map in order of deadline, then sequence.
            const auto now = Clock::now();
            while (!scheduled_.empty() && scheduled_.begin()->first.deadline <= now) {
                due.push_back(std::move(scheduled_.begin()->second));
                scheduled_.erase(scheduled_.begin());
            }
        }
        bool ran = false;
        for (auto& work : batch) {
            work();
            // Destroys the captures right after the call, before the next item runs, rather than
            // at the end of the batch.
            work = nullptr;
            ran = true;
        }
        for (auto& e : due) {
            // An entry with work is a delayed post; one without belongs to a timer.
            if (e.work) {
                e.work();
                e.work = nullptr;
                ran = true;
                continue;
            }
            if (fireTimer(e)) ran = true;
        }
        return ran;
    }

    // Reads and clears the flag in one step, so one quit ends one run, runFor or runUntil. A quit
    // made while none is running ends the next one.
    bool consumeQuit() {
        platform::MutexLock lk(mu_);
        const bool q = quitRequested_;
        quitRequested_ = false;
        return q;
    }

    void quit() {
        {
            platform::MutexLock lk(mu_);
            quitRequested_ = true;
        }
        cv_.notifyAll();
    }

    // Drops pending work and timers for good. With closed_ set, later posts are discarded and
    // armTimer has no effect.
    void close() {
        std::deque<Work> posted;
        std::multimap<Key, Entry> scheduled;
        std::unordered_map<std::uint64_t, TimerState> timers;
        {
            platform::MutexLock lk(mu_);
            closed_ = true;
            posted.swap(posted_);
            scheduled.swap(scheduled_);
            timers.swap(timers_);
        }
        // Unrun work is destroyed here, outside the lock (its destructors may post).
    }

private:
    // Orders by deadline, then by insertion, so begin() is the next entry to run.
    struct Key {
        Clock::time_point deadline;
        std::uint64_t seq;
        bool operator<(const Key& o) const { return deadline != o.deadline ? deadline < o.deadline : seq < o.seq; }
    };
    struct Entry {
        Work work;                   // a delayed post, or
        std::uint64_t timerId = 0;   // a timer's fire
        std::uint64_t generation = 0;
        Clock::time_point deadline;
    };
    struct TimerState {
        std::shared_ptr<std::function<void()>> callback;
        // Raised by each arm and park. An entry is valid while its own copy still equals this
        // value.
        std::uint64_t generation = 0;
        bool armed = false;
        std::chrono::microseconds interval{0};
    };

    // Runs a timer's callback if the entry is still current, and schedules the next fire of a
    // repeating timer. Returns whether the callback ran. The state is looked up again after the
    // call because the callback may have removed the timer.
    bool fireTimer(const Entry& e) {
        std::shared_ptr<std::function<void()>> callback;
        {
            platform::MutexLock lk(mu_);
            auto it = timers_.find(e.timerId);
            if (it == timers_.end()) return false;
            TimerState& t = it->second;
            if (!t.armed || t.generation != e.generation) return false;  // parked or re-armed since
            // A one-shot timer is disarmed before its callback, so isArmed is false inside it and
            // the callback can arm it again.
            if (t.interval.count() == 0) t.armed = false;
            callback = t.callback;  // kept alive even if the callback destroys its timer
        }
        (*callback)();
        {
            platform::MutexLock lk(mu_);
            auto it = timers_.find(e.timerId);
            if (it == timers_.end()) return true;
            TimerState& t = it->second;
            // Re-armed or parked by the callback: that decision stands.
            if (!t.armed || t.generation != e.generation || t.interval.count() == 0) return true;
            // Next grid point after now: fires missed by a slow loop are skipped.
            const auto now = Clock::now();
            const std::int64_t period = std::chrono::duration_cast<std::chrono::nanoseconds>(t.interval).count();
            // Measured from the planned deadline, not from when the callback started, so delays do
            // not add up. With a deadline at 100 ms, a period of 10 ms and now at 135 ms, behind
            // is 35 ms and the next fire is at 140 ms.
            const std::int64_t behind = std::chrono::duration_cast<std::chrono::nanoseconds>(now - e.deadline).count();
            Entry again;
            again.timerId = e.timerId;
            again.generation = t.generation;
            again.deadline = e.deadline + std::chrono::nanoseconds(nextGridPoint(0, period, std::max<std::int64_t>(behind, 0)));
            // The generation is unchanged, so a later park or arm also cancels this entry. No
            // notify is needed for the loop itself, which reads the map again before it waits.
            scheduled_.emplace(Key{again.deadline, nextSeq_++}, std::move(again));
        }
        return true;
    }

    // The thread that constructed the loop; isMainThread compares against it.
    const std::thread::id thread_;
    mutable platform::Mutex mu_;
    platform::ConditionVariable cv_;
    std::deque<Work> posted_ GUARDED_BY(mu_);
    std::multimap<Key, Entry> scheduled_ GUARDED_BY(mu_);
    std::unordered_map<std::uint64_t, TimerState> timers_ GUARDED_BY(mu_);
    std::uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
    std::uint64_t nextTimerId_ GUARDED_BY(mu_) = 1;
    bool quitRequested_ GUARDED_BY(mu_) = false;
    bool closed_ GUARDED_BY(mu_) = false;
};

namespace {
// Handle that refers to its timer by id and holds the core weakly. Once the core is gone, arm and
// park do nothing and isArmed is false.
class RunLoopTimer final : public MainTimer {
public:
    RunLoopTimer(std::weak_ptr<RunLoopCore> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    ~RunLoopTimer() override {
        if (auto core = core_.lock()) core->removeTimer(id_);
    }
    void arm(std::chrono::microseconds delay, std::chrono::microseconds interval,
             std::chrono::microseconds tolerance) override {
        if (auto core = core_.lock()) {
            assert(core->isMainThread() && "main timers belong to the main thread");
            core->armTimer(id_, delay, interval, tolerance);
        }
    }
    void park() override {
        if (auto core = core_.lock()) {
            assert(core->isMainThread() && "main timers belong to the main thread");
            core->parkTimer(id_);
        }
    }
    bool isArmed() const override {
        auto core = core_.lock();
        return core && core->timerArmed(id_);
    }

private:
    std::weak_ptr<RunLoopCore> core_;
    std::uint64_t id_;
};
}  // namespace

std::unique_ptr<MainTimer> RunLoopCore::createTimer(std::function<void()> onFire) {
    const std::uint64_t id = addTimer(std::move(onFire));
    // weak_from_this needs the core to be owned by a shared_ptr, as the RunLoop constructor
    // arranges.
    return std::make_unique<RunLoopTimer>(weak_from_this(), id);
}

}  // namespace detail

RunLoop::RunLoop() : core_(std::make_shared<detail::RunLoopCore>()) { previous_ = installMainExecutor(core_); }

// Gives up the main executor role first, then closes the core. Someone still holding executor()
// can post afterwards, but that work is discarded.
RunLoop::~RunLoop() {
    uninstallMainExecutor(core_.get(), std::move(previous_));
    core_->close();
}

bool RunLoop::runOnce(std::chrono::microseconds maxWait) { return core_->runOnce(maxWait); }

void RunLoop::runFor(std::chrono::microseconds duration) {
    const auto deadline = deadlineAfter(Clock::now(), duration);
    while (true) {
        if (core_->consumeQuit()) return;
        const auto now = Clock::now();
        if (now >= deadline) return;
        // The cast rounds down, so one microsecond is added to reach the deadline. With 400 ns
        // left, the wait would otherwise be zero and the loop would spin.
        core_->runOnce(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now) +
                       std::chrono::microseconds(1));
    }
}

// Tests pred before anything else, so a condition that already holds succeeds even past the
// deadline. After a quit or a timeout pred is asked once more, and that answer is returned.
bool RunLoop::runUntil(const std::function<bool()>& pred, Clock::time_point deadline) {
    while (true) {
        if (pred()) return true;
        if (core_->consumeQuit()) return pred();
        const auto now = Clock::now();
        if (now >= deadline) return pred();
        // Idle waits are sliced so a condition set by another thread without a
        // post is still noticed soon.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now) +
                          std::chrono::microseconds(1);
        core_->runOnce(std::min(left, kPredicatePoll));
    }
}

bool RunLoop::runUntil(const std::function<bool()>& pred, std::chrono::microseconds timeout) {
    return runUntil(pred, deadlineAfter(Clock::now(), timeout));
}

void RunLoop::run() {
    while (!core_->consumeQuit()) core_->runOnce(std::chrono::microseconds::max());
}

void RunLoop::quit() { core_->quit(); }

// The caller shares ownership, so the core stays valid after the RunLoop is destroyed, though
// closed.
std::shared_ptr<MainExecutor> RunLoop::executor() const { return core_; }

}  // namespace platform
