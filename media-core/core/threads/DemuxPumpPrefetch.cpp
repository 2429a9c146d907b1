// The demux pump's use of the demuxer's prefetch and keep-alive services:
// the scrub hint's neighbourhood prefetch, the keep-alive of remote volumes,
// the index prefetch when playback leaves room for it, the read throttle
// after a predicted scrub prefetch, and per packet the sequential read-ahead
// and the keyframe warm-up. None of them ever blocks the loop on I/O: the
// demuxer's workers do the reading.
//
// Threads: the demux thread.
#include "core/threads/DemuxPump.hpp"

#include "core/threads/VideoPipeline.hpp"
#include "demux/Demuxer.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/packet.h>
}

#include <chrono>

namespace qx {

void DemuxPump::serviceScrubHint(DemuxPrefetchState& state) {
    // A seek being served prefetches its own neighbourhood.
    if (signals_.decode.seekPending.load()) return;
    if (!scrubHintPending_.exchange(false)) return;
    const std::int64_t hintUs = scrubHintUs_.load();
    if (hintUs < 0) return;
    demuxer_->prefetchSeekNeighborhood(hintUs, 1, 0, false);
    state.lastSeekUs = platform::clock::uptimeMicros();
}

void DemuxPump::serviceKeepAlive(DemuxPrefetchState& state) {
    if (state.keepAliveStarted) return;
    // An audio-only session has no first picture to wait for.
    if (!session_.audioOnly->load() && signals_.decode.firstFramePending.load()) return;
    state.keepAliveStarted = true;
    demuxer_->startVolumeKeepAliveIfNeeded();
}

void DemuxPump::serviceIndexPrefetch(DemuxPrefetchState& state) {
    const std::int64_t now = platform::clock::uptimeMicros();
    if (now - state.lastIndexCheckUs < kIndexPrefetchCheckUs) return;
    state.lastIndexCheckUs = now;
    if (atEof_.load() || demuxer_->endOfStream() || now <= indexPrefetchHoverHoldUs_.load()) return;
    if (demuxer_->indexPrefetchClaimed() || demuxer_->indexPrefetchPreempted() || !demuxer_->currentLocalIO()) return;
    if (session_.client->indexPrefetchAllowed(session_.openGeneration)) demuxer_->prefetchIndexRegionAsync();
}

bool DemuxPump::serviceReadThrottle(DemuxPrefetchState& state) {
    if (!readThrottleActive(state, platform::clock::uptimeMicros())) return false;
    platform::UniqueMutexLock lock(mtx_);
    playCv_.waitFor(lock, std::chrono::milliseconds(kThrottleWaitMs), [&] {
        return !signals_.running.load() || signals_.decode.seekPending.load() || scrubHintPending_.load();
    });
    return true;
}

void DemuxPump::servicePacketPrefetch(DemuxPrefetchState& state, const AVPacket* pkt) {
    const std::int64_t now = platform::clock::uptimeMicros();
    if (pkt->stream_index == routing_.videoIndex) countThrottledVideoPacket(state);
    const std::size_t queued = session_.video->packets().size();
    const std::size_t capacity = session_.video->packets().capacity();
    if (sequentialPrefetchDue(state, pkt->size, now) && queued < capacity * 3 / 4) {
        demuxer_->prefetchSequentialAhead(kSequentialPrefetchBytes);
        state.lastSequentialPrefetchUs = now;
    }
    if (demuxer_->remoteVolume() && keyframeWarmUpDue(state, now, queued, capacity)) {
        state.lastWarmStepUs = now;
        const int next = demuxer_->warmNextKeyframeClusters(state.warmCursor, &state.warmEntryCursorUs);
        if (next < 0) {
            state.warmFinished = true;
            platform::log::debugCore(logId_, "[Demux] 关键帧簇头预热铺完（%d 条目游标）", state.warmCursor);
        } else {
            state.warmCursor = next;
        }
    }
}

void DemuxPump::prefetchAfterSeek(DemuxPrefetchState& state, std::int64_t targetUs, bool forward,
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
