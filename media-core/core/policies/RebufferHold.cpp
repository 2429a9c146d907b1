/*
 * Turns queue counts into the start and end of a rebuffer hold. Entry and exit thresholds are both
 * capped by one share of the packet queue's capacity, so a small queue can still fill far enough
 * to resume.
 */
#include "core/policies/RebufferHold.hpp"

#include <algorithm>

namespace qx {

std::size_t rebufferQueueQuota(std::size_t capacity) { return 3 * capacity < 8 ? 1 : capacity * 3 / 4; }

std::size_t rebufferExitNeed(const RebufferExitInputs& in) {
    std::uint64_t need = in.exitPackets == 0 ? kRebufferExitPackets : in.exitPackets;
    // Testing the interval first keeps zero out of the division. At 40,000 us per frame the need
    // becomes 50 packets, which a queue of 64 then caps at 48.
    if (growingSource(in.growthMode) && in.frameIntervalUs >= 1)
        need = std::max<std::uint64_t>(need, static_cast<std::uint64_t>(kRebufferGrowingLeadUs / in.frameIntervalUs));
    return static_cast<std::size_t>(std::min<std::uint64_t>(need, rebufferQueueQuota(in.videoQueueCapacity)));
}

bool rebufferHoldEnds(const RebufferExitInputs& in) {
    return in.videoPackets >= rebufferExitNeed(in) || in.demuxAtEof ||
           (in.heldUs >= kRebufferMaxHoldUs && !in.readWaiting);
}

bool rebufferHoldBegins(const RebufferEntryInputs& in) {
    if (!in.remote && !growingSource(in.growthMode)) return false;
    if (in.seekPending || in.seekFramePending || in.catchUpTargetUs >= 0 || in.demuxAtEof) return false;
    const std::size_t quota = rebufferQueueQuota(in.videoQueueCapacity);
    std::size_t threshold;
    // No unsigned count is below 0, so one decoded frame prevents a hold here, and two do in the
    // branch for a recent seek.
    if (in.sinceSeekUs > kRebufferAfterSeekUs) threshold = in.framesInSource > 0 ? 0 : std::min<std::size_t>(quota, 4);
    else threshold = in.framesInSource > 1 ? 0 : std::min<std::size_t>(quota, 16);
    return in.videoPackets < threshold;
}

std::uint64_t rebufferExitPacketsForHold(std::int64_t nowUs, std::int64_t lastExitUs) {
    return lastExitUs > 0 && nowUs - lastExitUs < kRebufferRepeatWindowUs ? kRebufferRepeatExitPackets
                                                                           : kRebufferExitPackets;
}

}  // namespace qx
