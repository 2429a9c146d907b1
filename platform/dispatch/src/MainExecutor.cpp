/*
 * Holds the process-wide main executor and routes main-thread work to it. Posts, timers and thread
 * checks take a strong reference through mainExecutor() and then call the executor without the
 * lock, so it stays alive even if it is uninstalled meanwhile. With none installed, posted work is
 * dropped and no thread counts as the main thread.
 */
#include "platform/MainExecutor.hpp"

#include "platform/Log.hpp"
#include "platform/MainThreadCheck.hpp"
#include "platform/OwnerCheck.hpp"
#include "platform/ThreadSafety.hpp"

namespace platform {

namespace {
struct Installed {
    platform::Mutex mu;
    std::shared_ptr<MainExecutor> executor GUARDED_BY(mu);
};
// Built on first use, so it also works when called from another file's static initialisation.
Installed& installed() {
    static Installed slot;
    return slot;
}

// Returned when no executor is installed, so callers get an object instead of null. Arming it does
// nothing and isArmed stays false.
class InertTimer final : public MainTimer {
public:
    void arm(std::chrono::microseconds, std::chrono::microseconds, std::chrono::microseconds) override {}
    void park() override {}
    bool isArmed() const override { return false; }
};

void noteDropped() {
    if (log::debugEnabled()) log::printf("[Dispatch] no main executor installed: main-thread work dropped");
}
}  // namespace

std::shared_ptr<MainExecutor> installMainExecutor(std::shared_ptr<MainExecutor> executor) {
    Installed& slot = installed();
    platform::MutexLock lk(slot.mu);
    std::shared_ptr<MainExecutor> previous = std::move(slot.executor);
    slot.executor = std::move(executor);
    return previous;  // the caller decides its fate, outside our lock
}

void uninstallMainExecutor(const MainExecutor* executor, std::shared_ptr<MainExecutor> restore) {
    std::shared_ptr<MainExecutor> removed;  // released outside the lock
    {
        Installed& slot = installed();
        platform::MutexLock lk(slot.mu);
        // Acts only if the given executor is still the installed one. If another has replaced it
        // since, that one stays and restore is discarded.
        if (slot.executor.get() != executor) return;
        removed = std::move(slot.executor);
        slot.executor = std::move(restore);
    }
}

std::shared_ptr<MainExecutor> mainExecutor() {
    Installed& slot = installed();
    platform::MutexLock lk(slot.mu);
    return slot.executor;
}

bool isMainThread() {
    auto executor = mainExecutor();
    return executor && executor->isMainThread();
}

bool checkOnMainThread(const char* where) {
    if (isMainThread()) return true;
    reportOwnerViolation("the main thread", where);
    return false;
}

void postToMain(Work work) {
    if (auto executor = mainExecutor()) {
        executor->post(std::move(work));
        return;
    }
    noteDropped();
}

void postToMainAfter(std::chrono::microseconds delay, Work work) {
    if (auto executor = mainExecutor()) {
        executor->postAfter(delay, std::move(work));
        return;
    }
    noteDropped();
}

std::unique_ptr<MainTimer> makeMainTimer(std::function<void()> onFire) {
    if (auto executor = mainExecutor()) return executor->createTimer(std::move(onFire));
    noteDropped();
    return std::make_unique<InertTimer>();
}

}  // namespace platform
