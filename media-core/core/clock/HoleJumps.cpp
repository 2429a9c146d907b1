/*
 * Keeps clock leaps queued under a lock until their output frame is reached, with atomic copies of
 * the count and last head leap for readers that do not lock.
 */
#include "core/clock/HoleJumps.hpp"

namespace qx {

void HoleJumps::resetForSession() {
    clear();
    headGen_.store(-1);
    headToUs_.store(-1);
}

void HoleJumps::push(const QXHoleJump& jump) {
    if (jump.head) {
        // The time is stored before the generation, so a reader that sees the new generation first
        // does not then read the previous leap's time.
        headToUs_.store(jump.toUs);
        headGen_.store(jump.gen);
    }
    platform::MutexLock lock(mtx_);
    jumps_.push_back(jump);
    count_.store(static_cast<std::int32_t>(jumps_.size()));
}

std::vector<QXHoleJump> HoleJumps::takeDue(std::int64_t clockFrames, std::int64_t gen) {
    std::vector<QXHoleJump> due;
    // Skips the lock when nothing is queued.
    if (count_.load() == 0) return due;
    platform::MutexLock lock(mtx_);
    std::vector<QXHoleJump> kept;
    for (const QXHoleJump& j : jumps_) {
        if (j.gen != gen) continue;
        if (j.dueFrame > clockFrames) kept.push_back(j);
        else due.push_back(j);
    }
    jumps_ = std::move(kept);
    count_.store(static_cast<std::int32_t>(jumps_.size()));
    return due;
}

void HoleJumps::clear() {
    platform::MutexLock lock(mtx_);
    jumps_.clear();
    count_.store(0);
}

}  // namespace qx
