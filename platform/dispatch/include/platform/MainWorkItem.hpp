// A cancellable piece of work for the main queue: scheduled after a delay,
// it runs once unless cancelled first. Whoever keeps the item can cancel it;
// dropping the item does not cancel it (the queue holds it until it ran).
//
// Main thread only: schedule, cancel and the run all happen there, so the
// cancelled flag needs no lock.
#pragma once

#include "platform/MainExecutor.hpp"

#include <chrono>
#include <memory>

namespace platform {

class MainWorkItem : public std::enable_shared_from_this<MainWorkItem> {
public:
    static std::shared_ptr<MainWorkItem> schedule(std::chrono::microseconds delay, Work work) {
        auto item = std::shared_ptr<MainWorkItem>(new MainWorkItem(std::move(work)));
        postToMainAfter(delay, [item] { item->run(); });
        return item;
    }
    // No run after this; the work (and what it captured) is released now.
    void cancel() {
        cancelled_ = true;
        work_ = nullptr;
    }
    bool isCancelled() const { return cancelled_; }
    bool hasRun() const { return ran_; }

private:
    explicit MainWorkItem(Work work) : work_(std::move(work)) {}
    void run() {
        if (cancelled_ || ran_) return;
        ran_ = true;
        Work work = std::move(work_);
        work_ = nullptr;
        if (work) work();
    }
    Work work_;
    bool cancelled_ = false;
    bool ran_ = false;
};

// Cancels the item if there is one and forgets it.
inline void cancelMainWorkItem(std::shared_ptr<MainWorkItem>& item) {
    if (item) item->cancel();
    item.reset();
}

}  // namespace platform
