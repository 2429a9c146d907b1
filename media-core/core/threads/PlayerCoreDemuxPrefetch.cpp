// The demux thread's use of the demuxer's prefetch and keep-alive services:
// the scrub hint's neighbourhood prefetch, the keep-alive of remote volumes,
// the index prefetch when playback leaves room for it, the read throttle
// after a predicted scrub prefetch, and per packet the sequential read-ahead
// and the keyframe warm-up. None of them ever blocks the loop on I/O: the
// demuxer's workers do the reading.
//
// Threads: the demux thread, except indexPrefetchAllowed (any thread: it
// reads atomics and the queues' sizes only).
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/packet.h>
}

#include <chrono>

namespace qx {

void PlayerCoreInner::serviceScrubHint(DemuxPrefetchState& state) {
    // A seek being served prefetches its own neighbourhood.
    if (signals_.decode.seekPending.load()) return;
    if (!scrubHintPending_.exchange(false)) return;
    const std::int64_t hintUs = scrubHintUs_.load();
    if (hintUs < 0) return;
    demuxer_->prefetchSeekNeighborhood(hintUs, 1, 0, false);
    state.lastSeekUs = platform::clock::uptimeMicros();
}

void PlayerCoreInner::serviceKeepAlive(DemuxPrefetchState& state) {
    if (state.keepAliveStarted) return;
    // An audio-only session has no first picture to wait for.
    if (!audioOnlySession_.load() && signals_.decode.firstFramePending.load()) return;
    state.keepAliveStarted = true;
    demuxer_->startVolumeKeepAliveIfNeeded();
}

bool PlayerCoreInner::indexPrefetchAllowed(std::int64_t openGeneration) const {
    return indexPrefetchConditionsHold(indexPrefetchInputs(openGeneration));
}

IndexPrefetchInputs PlayerCoreInner::indexPrefetchInputs(std::int64_t openGeneration) const {
    IndexPrefetchInputs in;
    in.openGenerationCurrent = generationCurrent(openGeneration);
    // The host view reports no visibility yet: a session counts as visible.
    in.visibleForRendering = true;
    in.audioOnly = audioOnlySession_.load();
    in.firstFramePending = signals_.decode.firstFramePending.load();
    in.seekPending = signals_.decode.seekPending.load();
    in.seekFramePending = signals_.decode.seekFramePending.load();
    in.catchUpTargetSet = signals_.decode.catchUpTargetUs.load() >= 0;
    // The first picture of the session went to the renderer once it is no
    // longer pending; the seek generation settled means the last picture
    // handed over belongs to the current generation.
    in.frameCommittedSinceOpen = !in.firstFramePending;
    in.lastSubmittedFrameCurrent = seekSettleGen_.load() == signals_.seekGeneration.load();
    in.videoQueued = video_.packets().size();
    in.videoCapacity = video_.packets().capacity();
    // The render tick's last starved refresh, on the tick's own clock.
    in.presentStarveWallUs = presentStarveWallUs_.load();
    in.nowUs = tickUptimeUs();
    return in;
}

void PlayerCoreInner::serviceIndexPrefetch(DemuxPrefetchState& state, std::int64_t openGeneration) {
    const std::int64_t now = platform::clock::uptimeMicros();
    if (now - state.lastIndexCheckUs < kIndexPrefetchCheckUs) return;
    state.lastIndexCheckUs = now;
    if (demuxAtEof_.load() || demuxer_->endOfStream() || now <= indexPrefetchHoverHoldUs_.load()) return;
    if (demuxer_->indexPrefetchClaimed() || demuxer_->indexPrefetchPreempted() || !demuxer_->currentLocalIO()) return;
    if (indexPrefetchAllowed(openGeneration)) demuxer_->prefetchIndexRegionAsync();
}

bool PlayerCoreInner::serviceReadThrottle(DemuxPrefetchState& state) {
    if (!readThrottleActive(state, platform::clock::uptimeMicros())) return false;
    std::unique_lock lock(stateMtx_);
    playCv_.wait_for(lock, std::chrono::milliseconds(kThrottleWaitMs), [&] {
        return !signals_.running.load() || signals_.decode.seekPending.load() || scrubHintPending_.load();
    });
    return true;
}

void PlayerCoreInner::servicePacketPrefetch(DemuxPrefetchState& state, const AVPacket* pkt) {
    const std::int64_t now = platform::clock::uptimeMicros();
    if (pkt->stream_index == demuxVideoIndex_) countThrottledVideoPacket(state);
    const std::size_t queued = video_.packets().size();
    const std::size_t capacity = video_.packets().capacity();
    if (sequentialPrefetchDue(state, pkt->size, now) && queued < capacity * 3 / 4) {
        demuxer_->prefetchSequentialAhead(kSequentialPrefetchBytes);
        state.lastSequentialPrefetchUs = now;
    }
    if (demuxer_->remoteVolume() && keyframeWarmUpDue(state, now, queued, capacity)) {
        state.lastWarmStepUs = now;
        const int next = demuxer_->warmNextKeyframeClusters(state.warmCursor, &state.warmEntryCursorUs);
        if (next < 0) {
            state.warmFinished = true;
            platform::log::debugCore(qxLogId_, "[Demux] 关键帧簇头预热铺完（%d 条目游标）", state.warmCursor);
        } else {
            state.warmCursor = next;
        }
    }
}

void PlayerCoreInner::prefetchAfterSeek(DemuxPrefetchState& state, std::int64_t targetUs, bool forward,
                                        std::int64_t requestUs) {
    const std::int64_t now = platform::clock::uptimeMicros();
    state.bytesSinceSeek = 0;
    state.lastSeekUs = now;
    state.predictedCount = -1;
    const std::optional<PredictedScrub> next = predictNextScrubTarget(state, targetUs, requestUs);
    const bool started = next && demuxer_->prefetchSeekNeighborhood(next->targetUs, 2, next->stepUs, forward);
    if (started && signals_.decode.catchUpTargetUs.load() < 0) {
        // Reads give the prefetch a head start; the sequential read-ahead waits.
        state.predictedCount = 0;
        state.predictedStartUs = now;
        state.lastSequentialPrefetchUs = now;
        return;
    }
    demuxer_->prefetchSequentialAhead(kSequentialPrefetchBytes);
    state.bytesSinceSequentialCheck = kSequentialCheckBytes;  // the next packet checks again
}

}  // namespace qx
