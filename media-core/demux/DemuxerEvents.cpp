// User-visible recovery events queued for the player core.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"

namespace qx {

namespace {
// Events beyond this many undrained ones are dropped.
constexpr std::size_t kMaxQueuedEvents = 64;
}  // namespace

void Demuxer::pushRecoveryEvent(const std::string& text, std::int64_t fromUs, std::int64_t untilUs,
                                std::int64_t durationUs) {
    if (qxDebugEnabled()) platform::log::printf("[Demux] 恢复：%s\n", text.c_str());
    // A longer duration found by a reopen in place rides on the next event.
    if (durationUs < 0 && pendingRecoveryTimeUs_ >= 0) {
        durationUs = pendingRecoveryTimeUs_;
        pendingRecoveryTimeUs_ = -1;
    }
    platform::MutexLock lock(eventsMutex_);
    if (events_.size() < kMaxQueuedEvents) events_.push_back(RecoveryEvent{text, fromUs, untilUs, durationUs});
    eventsPending_.store(true, std::memory_order_release);
}

std::vector<RecoveryEvent> Demuxer::takeRecoveryEvents() {
    platform::MutexLock lock(eventsMutex_);
    eventsPending_.store(false, std::memory_order_release);
    return std::exchange(events_, {});
}

}  // namespace qx
