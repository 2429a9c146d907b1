#include "caption-readers/QXCaptionPauseGate.hpp"

#include <chrono>

namespace qx {

bool QXCaptionPauseGate::interrupted() {
    while (!aborted() && pause_ && pause_()) {
        platform::UniqueMutexLock lock(wakeMutex_);
        wake_.waitFor(lock, std::chrono::milliseconds(kPauseStepMillis), [this] { return aborted(); });
    }
    return aborted();
}

void QXCaptionPauseGate::abort() {
    {
        // Set under the mutex so a waiter between its test and its wait
        // cannot miss the wake-up.
        platform::MutexLock lock(wakeMutex_);
        abort_.store(true, std::memory_order_release);
    }
    wake_.notifyAll();
}

}  // namespace qx
