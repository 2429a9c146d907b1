// Small helpers shared by the dispatch tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::testing {

// Generous bound for anything paced by real time: reaching it means a hang.
inline constexpr auto kHangGuard = std::chrono::seconds(20);

// A gate that blocked threads wait on until it is opened. Blocking here is
// invisible to the pool (like file I/O or a foreign lock).
class Gate {
public:
    void open() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // False when the hang guard expired.
    bool wait() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kHangGuard, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Polls pred until it holds or the hang guard expires.
template <typename Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace platform::testing
