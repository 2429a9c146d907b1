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
                                std::int64_t timeUs) {
    if (qxDebugEnabled()) platform::log::printf("[Demux] 恢复：%s\n", text.c_str());
    if (timeUs < 0 && pendingRecoveryTimeUs_ >= 0) {
        timeUs = pendingRecoveryTimeUs_;
        pendingRecoveryTimeUs_ = -1;
    }
    std::lock_guard lock(eventsMutex_);
    if (events_.size() >= kMaxQueuedEvents) return;
    events_.push_back(RecoveryEvent{text, fromUs, untilUs, timeUs});
}

std::vector<RecoveryEvent> Demuxer::takeRecoveryEvents() {
    std::lock_guard lock(eventsMutex_);
    return std::exchange(events_, {});
}

}  // namespace qx
