// The main-thread loop of tools and tests. Creating a RunLoop installs it as
// the process's main executor with the creating thread as the main thread;
// destroying it uninstalls it and destroys unrun work.
//
// Thread ownership: the run functions and the timers belong to the creating
// thread; post, postAfter and quit may be called from any thread. The run
// functions may nest (work may run a loop of its own).
#pragma once

#include "platform/MainExecutor.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

namespace detail {
class RunLoopCore;
}

class RunLoop {
public:
    using Clock = std::chrono::steady_clock;

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Runs the work posted before the call and the timers and delayed posts due
    // now; when none is ready, first waits up to maxWait for some. Returns
    // whether anything ran.
    bool runOnce(std::chrono::microseconds maxWait = {});
    // Runs for the whole duration (or until quit).
    void runFor(std::chrono::microseconds duration);
    // Runs until pred holds (checked before and after each turn, and at least
    // every 10 ms while idle), the deadline passes or quit is called; returns
    // pred's last answer.
    bool runUntil(const std::function<bool()>& pred, Clock::time_point deadline);
    bool runUntil(const std::function<bool()>& pred, std::chrono::microseconds timeout);
    // Runs until quit.
    void run();
    // Any thread: the running run function returns after its current turn
    // (a quit with no run function running ends the next one at once).
    void quit();

    std::shared_ptr<MainExecutor> executor() const;

private:
    std::shared_ptr<detail::RunLoopCore> core_;
    std::shared_ptr<MainExecutor> previous_;
};

}  // namespace platform
