/*
 * Provides a clock that moves when told to, and a scheduler that runs work on that virtual time
 * without waiting. ManualScheduler keeps its items in a Core ordered by due time; advance and
 * runDue take them out one by one, moving the clock to each item's time before running it. The
 * Core can also serve as the main executor, so posts and main timers follow the same clock.
 */
#include "platform/VirtualClock.hpp"
#include "platform/ThreadSafety.hpp"

#include "platform/Clock.hpp"
#include "platform/GridTime.hpp"

#include <map>
#include <thread>
#include <unordered_map>

namespace platform {

// The installed override captures this, so it has to be cleared before the clock goes away.
VirtualClock::~VirtualClock() {
    if (installed_) clock::setUptimeOverrideForTesting({});
}

// Moves the clock forward only: at 500, set(300) leaves 500. A failed exchange reloads current, so
// when threads race the largest value wins.
void VirtualClock::set(std::int64_t micros) {
    std::int64_t current = now_.load(std::memory_order_relaxed);
    while (micros > current && !now_.compare_exchange_weak(current, micros, std::memory_order_acq_rel)) {
    }
}

void VirtualClock::installAsUptimeClock() {
    installed_ = true;
    clock::setUptimeOverrideForTesting([this] { return nowMicros(); });
}

// Owned by shared_ptr because timers refer to it weakly and the installed executor shares it. Work
// is run and destroyed with mu_ released, so it may schedule or cancel.
class ManualScheduler::Core final : public MainExecutor, public std::enable_shared_from_this<Core> {
public:
    explicit Core(std::int64_t start) : clock(start), mainThread(std::this_thread::get_id()) {}

    VirtualClock clock;
    std::thread::id mainThread;

    // Returns 0 for empty work; real ids start at 1. A time already in the past is accepted: the
    // item is due at once and the clock does not go back for it.
    TaskId scheduleAt(std::int64_t at, Work work) {
        if (!work) return 0;
        platform::MutexLock lk(mu_);
        const TaskId id = nextId_++;
        items_.emplace(Key{at, id}, std::move(work));
        times_.emplace(id, at);
        return id;
    }

    // True if the item was still pending. An item is forgotten before it runs, so cancelling it
    // from inside its own work returns false.
    bool cancel(TaskId id) {
        Work dropped;  // destroyed outside the lock
        platform::MutexLock lk(mu_);
        auto it = times_.find(id);
        if (it == times_.end()) return false;
        auto item = items_.find(Key{it->second, id});
        if (item != items_.end()) {
            dropped = std::move(item->second);
            items_.erase(item);
        }
        times_.erase(it);
        return true;
    }

    // Runs the earliest item due at or before limit; false when none is.
    bool runOne(std::int64_t limit) {
        Work work;
        {
            platform::MutexLock lk(mu_);
            if (items_.empty() || items_.begin()->first.at > limit) return false;
            auto first = items_.begin();
            // Set before the work runs, so the work reads its own due time as now, and delays it
            // asks for count from there.
            clock.set(first->first.at);
            work = std::move(first->second);
            times_.erase(first->first.id);
            items_.erase(first);
        }
        work();
        return true;
    }

    std::size_t pending() const {
        platform::MutexLock lk(mu_);
        return items_.size();
    }
    std::optional<std::int64_t> nextDue() const {
        platform::MutexLock lk(mu_);
        if (items_.empty()) return std::nullopt;
        return items_.begin()->first.at;
    }

    void clear() {
        // Receives the unrun work so that it is destroyed after the lock is released.
        std::map<Key, Work> items;
        {
            platform::MutexLock lk(mu_);
            items.swap(items_);
            times_.clear();
        }
    }

    // MainExecutor on virtual time.
    void post(Work work) override { scheduleAt(clock.nowMicros(), std::move(work)); }
    void postAfter(std::chrono::microseconds delay, Work work) override {
        scheduleAt(clock.nowMicros() + std::max<std::int64_t>(0, delay.count()), std::move(work));
    }
    bool isMainThread() const override { return std::this_thread::get_id() == mainThread; }
    std::unique_ptr<MainTimer> createTimer(std::function<void()> onFire) override;

private:
    // Ids grow, so items due at the same time run in the order they were scheduled.
    struct Key {
        std::int64_t at;
        TaskId id;
        bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
    };
    mutable platform::Mutex mu_;
    std::map<Key, Work> items_ GUARDED_BY(mu_);
    // Gives cancel the due time it needs to rebuild a Key; it has to change together with items_.
    std::unordered_map<TaskId, std::int64_t> times_ GUARDED_BY(mu_);
    TaskId nextId_ GUARDED_BY(mu_) = 1;
};

namespace {
// A main timer on virtual time; main thread only, like every MainTimer.
class VirtualTimer final : public MainTimer {
public:
    // Scheduled fires share this, so they can still check it after the timer is destroyed.
    struct State {
        std::shared_ptr<std::function<void()>> callback;
        std::uint64_t generation = 0;
        bool armed = false;
        std::int64_t interval = 0;
    };
    VirtualTimer(std::weak_ptr<ManualScheduler::Core> core, std::function<void()> onFire)
        : core_(std::move(core)), state_(std::make_shared<State>()) {
        state_->callback = std::make_shared<std::function<void()>>(std::move(onFire));
    }
    // Parking raises the generation, so fires already scheduled find themselves stale and do
    // nothing.
    ~VirtualTimer() override { park(); }

    void arm(std::chrono::microseconds delay, std::chrono::microseconds interval,
             std::chrono::microseconds) override {
        auto core = core_.lock();
        if (!core) return;
        // Makes a fire left from an earlier arm stale, so re-arming replaces it rather than adding
        // a second one.
        ++state_->generation;
        state_->armed = true;
        state_->interval = std::max<std::int64_t>(0, interval.count());
        scheduleFire(core, core->clock.nowMicros() + std::max<std::int64_t>(0, delay.count()));
    }
    // The item stays in the scheduler and still counts as pending until its time comes, when it
    // returns without calling.
    void park() override {
        ++state_->generation;
        state_->armed = false;
    }
    bool isArmed() const override { return state_->armed; }

private:
    static void scheduleFire(const std::shared_ptr<ManualScheduler::Core>& core, std::int64_t at,
                             const std::shared_ptr<State>& state, std::weak_ptr<ManualScheduler::Core> weak) {
        const std::uint64_t generation = state->generation;
        // The item holds the core weakly, because the core owns the item and a strong reference
        // would form a cycle.
        core->scheduleAt(at, [state, generation, at, weak] {
            if (!state->armed || state->generation != generation) return;
            // Disarmed before the call, so a one-shot callback sees isArmed as false and may arm
            // the timer again.
            if (state->interval == 0) state->armed = false;
            // Keeps the function alive through its own call.
            auto callback = state->callback;
            (*callback)();
            // Re-armed or parked by the callback: that decision stands.
            if (!state->armed || state->generation != generation || state->interval == 0) return;
            // Grid points count from the planned time, and ones already passed are skipped. With a
            // fire at 100, an interval of 50 and the clock moved to 230 by the callback, the next
            // fire is at 250.
            if (auto c = weak.lock())
                scheduleFire(c, nextGridPoint(at, state->interval, c->clock.nowMicros()), state, weak);
        });
    }
    void scheduleFire(const std::shared_ptr<ManualScheduler::Core>& core, std::int64_t at) {
        scheduleFire(core, at, state_, core_);
    }

    std::weak_ptr<ManualScheduler::Core> core_;
    std::shared_ptr<State> state_;  // shared with scheduled fires, all on the main thread
};
}  // namespace

std::unique_ptr<MainTimer> ManualScheduler::Core::createTimer(std::function<void()> onFire) {
    return std::make_unique<VirtualTimer>(weak_from_this(), std::move(onFire));
}

ManualScheduler::ManualScheduler(std::int64_t startMicros) : core_(std::make_shared<Core>(startMicros)) {}

// Stops being the main executor before dropping the unrun items.
ManualScheduler::~ManualScheduler() {
    uninstallMainExecutor(core_.get(), std::move(previous_));
    core_->clear();
}

VirtualClock& ManualScheduler::clock() { return core_->clock; }
std::int64_t ManualScheduler::nowMicros() const { return core_->clock.nowMicros(); }

ManualScheduler::TaskId ManualScheduler::scheduleAt(std::int64_t atMicros, Work work) {
    return core_->scheduleAt(atMicros, std::move(work));
}

ManualScheduler::TaskId ManualScheduler::scheduleAfter(std::chrono::microseconds delay, Work work) {
    return core_->scheduleAt(nowMicros() + std::max<std::int64_t>(0, delay.count()), std::move(work));
}

bool ManualScheduler::cancel(TaskId id) { return core_->cancel(id); }

// Runs what falls due within the span, including items scheduled along the way. From 100,
// advancing by 50 with items at 120 and 140 runs them at those times and ends at 150. A negative
// span counts as zero.
std::size_t ManualScheduler::advance(std::chrono::microseconds by) {
    const std::int64_t target = nowMicros() + std::max<std::int64_t>(0, by.count());
    std::size_t ran = 0;
    while (core_->runOne(target)) ++ran;
    // Needed because the last item may be due before target, or there may be none.
    core_->clock.set(target);
    return ran;
}

// Runs items due now without moving time on, including those they post for the current time.
std::size_t ManualScheduler::runDue() {
    std::size_t ran = 0;
    while (core_->runOne(nowMicros())) ++ran;
    return ran;
}

std::size_t ManualScheduler::pendingCount() const { return core_->pending(); }
std::optional<std::int64_t> ManualScheduler::nextDueMicros() const { return core_->nextDue(); }

void ManualScheduler::installAsMainExecutor() {
    // The installing thread becomes the main thread, even if another one constructed the
    // scheduler.
    core_->mainThread = std::this_thread::get_id();
    previous_ = installMainExecutor(core_);
}

void ManualScheduler::installAsUptimeClock() { core_->clock.installAsUptimeClock(); }

}  // namespace platform
