// A cancellation flag shared by whoever starts a piece of background work and
// the work itself: cancel() on the starting side, isCancelled() polled by the
// work between its steps. Any thread.
#pragma once

#include <mutex>

class CancellationFlag {
public:
    void cancel() {
        std::lock_guard guard(lock_);
        cancelled_ = true;
    }
    bool isCancelled() const {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;  // guarded by lock_
};
