// The main thread's executor: one process-wide interface through which every
// subsystem reaches the main thread. The host installs it: the programs' Qt
// event loop, or platform::RunLoop in tools and tests.
//
// Posted work never runs inline, not even when posted from the main thread: it
// runs on a later turn of the loop, in posting order. Work posted while no
// executor is installed is dropped (its captured state is destroyed on the
// posting thread) and logged in debug mode; a host installs its executor
// before starting anything that posts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

using Work = std::function<void()>;

// A run-loop timer on the main thread. Owned and used on the main thread only;
// its callback runs there. Destroying the timer parks it for good.
class MainTimer {
public:
    virtual ~MainTimer() = default;
    // Fires delay from now, then every interval when interval is positive, on
    // a grid from the first fire time: a late loop skips missed fires rather
    // than bunching them. Re-arming replaces whatever was pending, also from
    // inside the callback. tolerance lets the host coalesce wake-ups (it may
    // fire up to that much late; it never fires early).
    virtual void arm(std::chrono::microseconds delay, std::chrono::microseconds interval = {},
                     std::chrono::microseconds tolerance = {}) = 0;
    // No fire until armed again (a fire already due is dropped).
    virtual void park() = 0;
    virtual bool isArmed() const = 0;
};

// A Qt host implements post with a queued invocation on the application
// object (Qt::QueuedConnection never runs inline), postAfter and the timers
// with QTimer (precise type for short intervals), and isMainThread by
// comparing with the application's thread.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    // Any thread.
    virtual void post(Work work) = 0;
    virtual void postAfter(std::chrono::microseconds delay, Work work) = 0;
    virtual bool isMainThread() const = 0;
    // Main thread. The timer starts parked.
    virtual std::unique_ptr<MainTimer> createTimer(std::function<void()> onFire) = 0;
};

// Host side. Installing replaces the current executor and returns it;
// uninstalling puts restore (often what install returned) in place of the
// given executor, only if that is still the installed one.
std::shared_ptr<MainExecutor> installMainExecutor(std::shared_ptr<MainExecutor> executor);
void uninstallMainExecutor(const MainExecutor* executor, std::shared_ptr<MainExecutor> restore = nullptr);
std::shared_ptr<MainExecutor> mainExecutor();

// Conveniences over the installed executor (any thread unless said).
bool isMainThread();  // false while none is installed
void postToMain(Work work);
void postToMainAfter(std::chrono::microseconds delay, Work work);
// Main thread. Without an executor the timer never fires.
std::unique_ptr<MainTimer> makeMainTimer(std::function<void()> onFire);

}  // namespace platform
