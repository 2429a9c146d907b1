// The programs' main executor: Qt's event loop behind platform::MainExecutor.
// post() is a queued invocation on the application object, so work never runs
// inline, also when posted from the main thread. postAfter() and the main
// timers are QTimers (precise for short waits); every wait checks the steady
// clock when it ends, so nothing runs early even where Qt's timer does.
//
// Thread ownership: post, postAfter and isMainThread from any thread;
// createTimer and the timers on the main thread. Needs the QApplication to
// exist; work posted after it is gone is dropped.
#pragma once

#include "platform/MainExecutor.hpp"

#include <memory>

class QtMainExecutor final : public platform::MainExecutor {
public:
    void post(platform::Work work) override;
    void postAfter(std::chrono::microseconds delay, platform::Work work) override;
    bool isMainThread() const override;
    std::unique_ptr<platform::MainTimer> createTimer(std::function<void()> onFire) override;
};

// Installs a QtMainExecutor as the process's main executor until destroyed,
// which puts back the executor it replaced. Main thread, after the
// QApplication exists and before anything posts to the main thread.
class InstalledQtMainExecutor {
public:
    InstalledQtMainExecutor();
    ~InstalledQtMainExecutor();
    InstalledQtMainExecutor(const InstalledQtMainExecutor&) = delete;
    InstalledQtMainExecutor& operator=(const InstalledQtMainExecutor&) = delete;

    const std::shared_ptr<QtMainExecutor>& executor() const { return executor_; }

private:
    std::shared_ptr<QtMainExecutor> executor_;
    std::shared_ptr<platform::MainExecutor> previous_;
};
