#include "platform/MainExecutor.hpp"

#include "platform/Log.hpp"
#include "platform/MainThreadCheck.hpp"
#include "platform/OwnerCheck.hpp"

#include <mutex>

namespace platform {

namespace {
std::mutex& installMutex() {
    static std::mutex mu;
    return mu;
}
std::shared_ptr<MainExecutor>& installed() {
    static std::shared_ptr<MainExecutor> executor;
    return executor;
}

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
    std::lock_guard lk(installMutex());
    std::shared_ptr<MainExecutor> previous = std::move(installed());
    installed() = std::move(executor);
    return previous;  // the caller decides its fate, outside our lock
}

void uninstallMainExecutor(const MainExecutor* executor, std::shared_ptr<MainExecutor> restore) {
    std::shared_ptr<MainExecutor> removed;  // released outside the lock
    {
        std::lock_guard lk(installMutex());
        if (installed().get() != executor) return;
        removed = std::move(installed());
        installed() = std::move(restore);
    }
}

std::shared_ptr<MainExecutor> mainExecutor() {
    std::lock_guard lk(installMutex());
    return installed();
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
