#include "caption-readers/QXCaptionPauseGate.hpp"

#include <chrono>

namespace qx {

bool QXCaptionPauseGate::interrupted() {
    while (!aborted() && pause_ && pause_()) {
        std::unique_lock lock(wakeMutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(kPauseStepMillis), [this] { return aborted(); });
    }
    return aborted();
}

void QXCaptionPauseGate::abort() {
    {
        // Set under the mutex so a waiter between its test and its wait
        // cannot miss the wake-up.
        std::lock_guard lock(wakeMutex_);
        abort_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

}  // namespace qx
