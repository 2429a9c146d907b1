// When the session's demux thread asks the demuxer for its prefetch and
// keep-alive services: the loop's prefetch bookkeeping and the pure decisions
// over it (sequential read-ahead, the read throttle after a predicted scrub
// prefetch, the keyframe warm-up of remote volumes, the next scrub target and
// the conditions of the index prefetch). PlayerCoreDemuxPrefetch.cpp acts on them.
//
// Threads: a DemuxPrefetchState is local to one run of the demux thread; the
// functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qx {

inline constexpr std::int64_t kMiBytes = 1024 * 1024;
// Sequential read-ahead: checked after every 6 MiB of packets, only within
// the first 24 MiB after a seek and not within 600 ms of a scrub prefetch;
// each asks for 16 MiB.
inline constexpr std::int64_t kSequentialCheckBytes = 6 * kMiBytes;
inline constexpr std::int64_t kSequentialSeekWindowBytes = 24 * kMiBytes;
inline constexpr std::int64_t kSequentialQuietUs = 600000;
inline constexpr std::int64_t kSequentialPrefetchBytes = 16 * kMiBytes;
// Read throttle after a predicted scrub prefetch: after this many video
// packets, within this long after the seek, the loop waits up to 20 ms per turn.
inline constexpr std::int64_t kThrottlePackets = 30;
inline constexpr std::int64_t kThrottleWindowUs = 350000;
inline constexpr std::int64_t kThrottleWaitMs = 20;
// Keyframe warm-up: one step per 500 ms, not within 2 s of a seek.
inline constexpr std::int64_t kWarmStepUs = 500000;
inline constexpr std::int64_t kWarmAfterSeekUs = 2000000;
// Index prefetch: examined every 100 ms; a tick starved within 3 s holds it.
inline constexpr std::int64_t kIndexPrefetchCheckUs = 100000;
inline constexpr std::int64_t kIndexPrefetchStarveQuietUs = 3000000;
// A timeline hover holds the index prefetch off this long.
inline constexpr std::int64_t kIndexPrefetchHoverHoldUs = 2000000;
// Scrub prediction: the previous seek lies within 60 s and was requested
// at most 500 ms before.
inline constexpr std::int64_t kPredictMaxDistanceUs = 60000000;
inline constexpr std::int64_t kPredictMaxIntervalUs = 500000;

struct DemuxPrefetchState {
    // Sequential read-ahead accounting (the first packet checks at once).
    std::int64_t bytesSinceSeek = 0;
    std::int64_t bytesSinceSequentialCheck = kSequentialCheckBytes;
    std::int64_t lastSequentialPrefetchUs = 0;
    // Read throttle: video packets read since a seek whose neighbourhood
    // prefetch started (-1: not counting) and the uptime of that seek.
    std::int64_t predictedCount = -1;
    std::int64_t predictedStartUs = 0;
    // Scrub prediction: the previous seek's target and request time.
    std::optional<std::int64_t> lastSeekTargetUs;
    std::int64_t lastSeekRequestUs = 0;
    // Keyframe warm-up.
    std::int64_t lastSeekUs = 0;  // uptime of the last seek or scrub-hint prefetch
    std::int64_t lastWarmStepUs = 0;
    int warmCursor = 0;
    std::int64_t warmEntryCursorUs = -1;
    bool warmFinished = false;
    // Once per run.
    bool keepAliveStarted = false;
    std::int64_t lastIndexCheckUs = 0;
};

// Adds a packet's bytes; true when a sequential read-ahead is due now (the
// caller still checks that the video queue is below three quarters).
bool sequentialPrefetchDue(DemuxPrefetchState& s, std::int64_t packetBytes, std::int64_t nowUs);

// Counts one video packet towards the read throttle.
void countThrottledVideoPacket(DemuxPrefetchState& s);
// True while the loop should hold back its reads; the counting ends 350 ms after the seek.
bool readThrottleActive(DemuxPrefetchState& s, std::int64_t nowUs);

// Video packets the queue must hold before a keyframe warm-up step: three
// quarters of the capacity, 2 for tiny queues (3 × C < 12).
std::size_t warmUpQueueNeed(std::size_t capacity);
bool keyframeWarmUpDue(const DemuxPrefetchState& s, std::int64_t nowUs, std::size_t queued, std::size_t capacity);

// The neighbourhood prefetch a served seek predicts: the next target if the
// scrub goes on and the step to the one after it. Records the seek either way.
struct PredictedScrub {
    std::int64_t targetUs = 0;
    std::int64_t stepUs = 0;
};
std::optional<PredictedScrub> predictNextScrubTarget(DemuxPrefetchState& s, std::int64_t targetUs,
                                                     std::int64_t requestUs);

// What the index prefetch waits for besides the demuxer's own state.
struct IndexPrefetchInputs {
    bool openGenerationCurrent = false;
    bool visibleForRendering = false;
    bool audioOnly = false;
    bool firstFramePending = true;
    bool seekPending = false;
    bool seekFramePending = false;
    bool catchUpTargetSet = false;
    bool frameCommittedSinceOpen = false;
    bool lastSubmittedFrameCurrent = false;
    std::size_t videoQueued = 0;
    std::size_t videoCapacity = 0;
    std::int64_t presentStarveWallUs = 0;  // uptime of the last starved tick; < 1 none
    std::int64_t nowUs = 0;
};
// Video packets queued before the index prefetch may start: max(min(C, 2), C × 3 / 4).
std::size_t indexPrefetchQueueNeed(std::size_t capacity);
bool indexPrefetchConditionsHold(const IndexPrefetchInputs& in);

}  // namespace qx
