// The one thread that waits for every delayed dispatch and timer-source
// deadline. Fire callbacks run on that thread without its lock held and must
// only hand work to a queue. Process-wide and never destroyed (like the pool).
#pragma once

#include "platform/ThreadSafety.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>

namespace platform::detail {

class TimerService {
public:
    using Clock = std::chrono::steady_clock;

    static TimerService& shared();

    // Returns an id for cancel (never 0).
    std::uint64_t schedule(Clock::time_point deadline, std::function<void()> fire);
    // Best effort: a cancel racing with the deadline may still see the callback
    // run, so callers check their own identity (generation) inside it.
    void cancel(std::uint64_t id);

    static Clock::time_point deadlineAfter(std::chrono::microseconds delay);

private:
    TimerService();
    void loop();

    struct Key {
        Clock::time_point deadline;
        std::uint64_t id;
        bool operator<(const Key& o) const { return deadline != o.deadline ? deadline < o.deadline : id < o.id; }
    };

    platform::Mutex mu_;
    platform::ConditionVariable cv_;
    std::map<Key, std::function<void()>> entries_ GUARDED_BY(mu_);
    std::unordered_map<std::uint64_t, Clock::time_point> deadlines_ GUARDED_BY(mu_);
    std::uint64_t nextId_ GUARDED_BY(mu_) = 1;
    std::thread thread_;
};

}  // namespace platform::detail
