// The stretches of a growing file that cannot be played yet, as timeline spans.
//
// The demuxer keeps one PendingScanJob per newly attached source; it captures
// into it a map from byte offsets to timeline times taken from the container's
// index. The player core runs qxRunPendingScan on its own queue: the job opens
// the file itself, finds the bytes not written yet (the end beyond the current
// size, or, for a download filled in pieces, the file-system holes or the
// sampled blocks that still read as zeros) and turns them into spans.
//
// Threads: byteTimeMap, durationUs and path are guarded by mutex; cancelled is
// atomic; the filled-block flags and the cursor belong to the scan alone (one
// scan at a time on the core's serial queue).
#pragma once

#include "demux/SourceGrowth.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qx {

using ByteTimeMap = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (byte offset, µs), increasing in both
using TimeSpans = std::vector<std::pair<std::int64_t, std::int64_t>>;    // [from, to) in µs

struct PendingScanJob {
    platform::Mutex mutex;
    std::string path GUARDED_BY(mutex);
    // Set when the job is made, before it is handed out.
    bool remote = false;
    std::shared_ptr<SourceGrowthPub> growthPub;
    std::atomic<bool> cancelled{false};
    ByteTimeMap byteTimeMap GUARDED_BY(mutex);
    std::int64_t durationUs GUARDED_BY(mutex) = 0;  // set by the player core before each run
    // The scan's own sampling state.
    std::int64_t blockSize = 0;
    std::int64_t sizeAtBitmap = -1;
    std::vector<std::uint8_t> filledBlocks;
    std::int64_t cursor = 0;
};

// The timeline spans still missing; empty unless the job's source is growing
// (published mode 2) and the job is live.
TimeSpans qxRunPendingScan(PendingScanJob& job);

// The time of a byte offset: linear between the map's points, from (0, 0)
// before the first and up to (size, duration) after the last; proportional to
// the offset with fewer than two points.
std::int64_t qxBytesToTimeUs(std::int64_t offset, const ByteTimeMap& map, std::int64_t size,
                             std::int64_t durationUs);

// Missing byte ranges [a, b) become spans: ranges of at most kMinMissingBytes
// and spans of at most kMinMissingSpanUs are dropped; b = -1 is unbounded.
constexpr std::int64_t kMinMissingBytes = 65'535;
constexpr std::int64_t kMinMissingSpanUs = 99'999;
TimeSpans qxMissingRangesToSpans(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                                 const ByteTimeMap& map, std::int64_t size, std::int64_t durationUs);

}  // namespace qx
