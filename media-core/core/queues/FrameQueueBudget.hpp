// The process-wide memory budget of all frame queues of all cores: a byte
// total with a wall of 384 MiB. A queue's owner keeps its claim in a slot and
// gives it back when the queue is drained; claiming again first returns the
// slot's previous claim, so a queue is never counted twice.
//
// Threads: any; the total has its own mutex (a leaf lock). A slot belongs to
// the thread that claims and releases it (the core's session start and stop).
#pragma once

#include <cstdint>

namespace qx {

inline constexpr std::int64_t kFrameQueueBudgetWallBytes = 402653184;  // 384 MiB

// Returns the frame count granted: wanted when affordable, else what is
// affordable when at least minimum, else min(minimum, wanted); never below 2.
int claimFrameQueueBudget(int wanted, std::int64_t bytesPerFrame, int minimum, std::int64_t& claimSlot,
                          std::uint32_t logId);
void releaseFrameQueueBudget(std::int64_t& claimSlot);

// The current total (tests and diagnostics).
std::int64_t frameQueueBudgetTotalBytes();

}  // namespace qx
