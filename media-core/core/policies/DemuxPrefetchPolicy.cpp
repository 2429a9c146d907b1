/*
 * Decides when the demux loop may prefetch, hold back reads or warm keyframes, using byte counts,
 * queue depth and elapsed time. Packet bytes and seeks update the shared state, and the later
 * decisions read it. Nothing here starts a prefetch or stamps its time, so the caller must reset
 * and stamp those fields itself.
 */
#include "core/policies/DemuxPrefetchPolicy.hpp"

#include <algorithm>

namespace qx {

bool sequentialPrefetchDue(DemuxPrefetchState& s, std::int64_t packetBytes, std::int64_t nowUs) {
    const std::int64_t bytes = std::max<std::int64_t>(packetBytes, 0);
    s.bytesSinceSeek += bytes;
    s.bytesSinceSequentialCheck += bytes;
    if (s.bytesSinceSequentialCheck < kSequentialCheckBytes) return false;
    // Reset even when the answer is no, so a refused check costs another 6 MiB before the next.
    s.bytesSinceSequentialCheck = 0;
    return s.bytesSinceSeek < kSequentialSeekWindowBytes && nowUs - s.lastSequentialPrefetchUs > kSequentialQuietUs;
}

void countThrottledVideoPacket(DemuxPrefetchState& s) {
    if (s.predictedCount >= 0) ++s.predictedCount;
}

bool readThrottleActive(DemuxPrefetchState& s, std::int64_t nowUs) {
    if (s.predictedCount < 0) return false;
    if (nowUs - s.predictedStartUs >= kThrottleWindowUs) {
        // Back to -1, so later packets no longer count until the caller starts a new count.
        s.predictedCount = -1;
        return false;
    }
    return s.predictedCount >= kThrottlePackets;
}

// A capacity of 3 gives 2, and 4 gives 3.
std::size_t warmUpQueueNeed(std::size_t capacity) { return 3 * capacity < 12 ? 2 : capacity * 3 / 4; }

bool keyframeWarmUpDue(const DemuxPrefetchState& s, std::int64_t nowUs, std::size_t queued, std::size_t capacity) {
    return !s.warmFinished && nowUs - s.lastWarmStepUs > kWarmStepUs && nowUs - s.lastSeekUs > kWarmAfterSeekUs &&
           queued >= warmUpQueueNeed(capacity);
}

std::optional<PredictedScrub> predictNextScrubTarget(DemuxPrefetchState& s, std::int64_t targetUs,
                                                     std::int64_t requestUs) {
    std::optional<PredictedScrub> out;
    if (s.lastSeekTargetUs) {
        const std::int64_t w = *s.lastSeekTargetUs;
        const std::int64_t distance = targetUs > w ? targetUs - w : w - targetUs;
        // A step from 10 s to 12 s predicts 14 s with step 2 s; scrubbing backwards makes the step
        // negative.
        if (w != targetUs && distance <= kPredictMaxDistanceUs && requestUs - s.lastSeekRequestUs <= kPredictMaxIntervalUs)
            out = PredictedScrub{2 * targetUs - w, targetUs - w};
    }
    s.lastSeekTargetUs = targetUs;
    s.lastSeekRequestUs = requestUs;
    return out;
}

std::size_t indexPrefetchQueueNeed(std::size_t capacity) {
    return std::max(std::min<std::size_t>(capacity, 2), capacity * 3 / 4);
}

bool indexPrefetchConditionsHold(const IndexPrefetchInputs& in) {
    if (!in.openGenerationCurrent || !in.visibleForRendering || in.audioOnly || in.firstFramePending) return false;
    if (in.seekPending || in.seekFramePending || in.catchUpTargetSet) return false;
    if (!in.frameCommittedSinceOpen || !in.lastSubmittedFrameCurrent) return false;
    // Zero capacity needs its own test: the need would be 0 and an empty queue would pass.
    if (in.videoCapacity == 0 || in.videoQueued < indexPrefetchQueueNeed(in.videoCapacity)) return false;
    return in.presentStarveWallUs < 1 || in.nowUs - in.presentStarveWallUs > kIndexPrefetchStarveQuietUs;
}

}  // namespace qx
