/*
 * Shares one byte total among frame queues under a single mutex. A claim records the same byte
 * count in the caller's slot and in the total, so a later release or new claim subtracts exactly
 * what was added.
 */
#include "core/queues/FrameQueueBudget.hpp"

#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

#include <algorithm>

namespace qx {
namespace {

// The process's frame memory budget: one total for every core's frame queue.
platform::Mutex gBudgetMutex;
std::int64_t gTotalBytes GUARDED_BY(gBudgetMutex) = 0;

void giveBackLocked(std::int64_t& slot) REQUIRES(gBudgetMutex) {
    if (slot > 0) gTotalBytes -= slot;
    // Zeroing the slot makes a second release subtract nothing.
    slot = 0;
}

}  // namespace

int claimFrameQueueBudget(int wanted, std::int64_t bytesPerFrame, int minimum, std::int64_t& claimSlot,
                          std::uint32_t logId) {
    bytesPerFrame = std::max<std::int64_t>(bytesPerFrame, 1);
    platform::MutexLock lock(gBudgetMutex);
    giveBackLocked(claimSlot);
    std::int64_t affordable = 0;
    if (gTotalBytes < kFrameQueueBudgetWallBytes) affordable = (kFrameQueueBudgetWallBytes - gTotalBytes) / bytesPerFrame;
    int granted = wanted;
    if (affordable < wanted) {
        // The minimum may push the total past the wall: with 100 MiB left, 30 MiB frames, 8 wanted
        // and a minimum of 4, only 3 are affordable, yet 4 are granted.
        granted = affordable >= minimum ? static_cast<int>(affordable) : std::min(minimum, wanted);
        granted = std::max(granted, 2);
        // The total logged does not yet include this claim.
        platform::log::debugCore(logId, "[Core] 帧队列内存预算不足: 期望 %d 帧, 授予 %d 帧, 总计 %.1f MiB / 上限 384 MiB",
                                 wanted, granted, static_cast<double>(gTotalBytes) / 1048576.0);
    }
    claimSlot = static_cast<std::int64_t>(granted) * bytesPerFrame;
    gTotalBytes += claimSlot;
    return granted;
}

void releaseFrameQueueBudget(std::int64_t& claimSlot) {
    platform::MutexLock lock(gBudgetMutex);
    giveBackLocked(claimSlot);
}

std::int64_t frameQueueBudgetTotalBytes() {
    platform::MutexLock lock(gBudgetMutex);
    return gTotalBytes;
}

}  // namespace qx
