/*
 * Works out which byte ranges of a growing file hold no data yet and converts them to playback
 * time. A run copies its inputs under the job's mutex, then gathers ranges in ascending order: the
 * open tail, or holes with block sampling as the fallback. The sampling state in the job is read
 * and written without the lock and carries over, so successive runs refine one picture.
 */
#include "demux/PendingScan.hpp"

#include "platform/RegularFile.hpp"
#include "platform/ThreadSafety.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qx {

namespace {

constexpr std::int64_t kMinBlockBytes = 1 << 20;
constexpr std::int64_t kMaxBlocks = 4096;
constexpr int kProbesPerRunLocal = 1024;
constexpr int kProbesPerRunRemote = 128;
constexpr std::size_t kProbeBytes = 4096;

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The product is formed in long double because offset times microseconds can exceed 64 bits: 10^10
// bytes by 10^10 µs is 10^20. An empty interval yields t0 instead of a division by zero.
std::int64_t interpolate(std::int64_t x, std::int64_t x0, std::int64_t t0, std::int64_t x1, std::int64_t t1) {
    if (x0 >= x1) return t0;
    return t0 + static_cast<std::int64_t>(static_cast<long double>(x - x0) * static_cast<long double>(t1 - t0) /
                                          static_cast<long double>(x1 - x0));
}

// Every hole of a local file, through the file system's own map; false when
// it knows of none.
bool collectHoles(int fd, std::int64_t size, const std::atomic<bool>& cancelled, Ranges& out) {
    bool found = false;
    std::int64_t off = 0;
    while (off < size && !cancelled.load()) {
        const off_t data = ::lseek(fd, off, SEEK_DATA);
        if (data < 0) {
            // ENXIO means no data at or after off, so the rest is one hole; other errors keep the
            // holes found so far.
            if (errno == ENXIO) {
                out.emplace_back(off, size);
                found = true;
            }
            break;
        }
        if (data > off) {
            out.emplace_back(off, data);
            found = true;
        }
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        // The end of the file counts as a hole, so a fully allocated file leaves the loop with
        // nothing found.
        if (hole < 0 || hole <= data) break;
        off = hole;
    }
    return found;
}

// Blocks that still read as zeros, sampled a run at a time; what a block was
// found to hold is remembered until the file size changes.
void sampleBlocks(PendingScanJob& job, int fd, std::int64_t size, Ranges& out) {
    if (size != job.sizeAtBitmap) {
        // A 10 GiB file gets blocks of 2.5 MiB; below 4 GiB the 1 MiB minimum applies.
        job.blockSize = std::max(kMinBlockBytes, size / kMaxBlocks);
        job.filledBlocks.assign(static_cast<std::size_t>((size + job.blockSize - 1) / job.blockSize), 0);
        job.cursor = 0;
        job.sizeAtBitmap = size;
    }
    const auto blocks = static_cast<std::int64_t>(job.filledBlocks.size());
    if (blocks == 0) return;
    int budget = job.remote ? kProbesPerRunRemote : kProbesPerRunLocal;
    std::uint8_t buffer[kProbeBytes];
    const std::int64_t first = job.cursor;
    for (std::int64_t i = 0; i < blocks && budget > 0 && !job.cancelled.load(); ++i) {
        // Starts where the last run stopped and wraps round. Known filled blocks cost no budget,
        // so 4096 empty local blocks take four runs of 1024 probes.
        const std::int64_t index = (first + i) % blocks;
        if (job.filledBlocks[static_cast<std::size_t>(index)]) continue;
        --budget;
        const std::int64_t start = index * job.blockSize;
        const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(std::min<std::int64_t>(kProbeBytes, size - start)), start);
        // One nonzero byte in the sample marks the block filled; a failed read leaves it to be
        // probed again.
        if (n > 0 && std::any_of(buffer, buffer + n, [](std::uint8_t b) { return b != 0; }))
            job.filledBlocks[static_cast<std::size_t>(index)] = 1;
        job.cursor = (index + 1) % blocks;
    }
    // Blocks not probed yet are listed as missing too, and neighbours are joined into one range.
    for (std::int64_t index = 0; index < blocks; ++index) {
        if (job.filledBlocks[static_cast<std::size_t>(index)]) continue;
        const std::int64_t start = index * job.blockSize;
        const std::int64_t end = std::min(start + job.blockSize, size);
        if (!out.empty() && out.back().second == start)
            out.back().second = end;
        else
            out.emplace_back(start, end);
    }
}

}  // namespace

std::int64_t qxBytesToTimeUs(std::int64_t offset, const ByteTimeMap& map, std::int64_t size,
                             std::int64_t durationUs) {
    if (map.size() < 2) {
        if (size <= 0) return 0;
        return static_cast<std::int64_t>(static_cast<long double>(offset) * static_cast<long double>(durationUs) /
                                         static_cast<long double>(size));
    }
    // Finds the first point strictly beyond the offset. With points (1000, 2 s) and (3000, 6 s),
    // size 5000 and duration 10 s, offset 500 gives 1 s, 2000 gives 4 s and 4000 gives 8 s.
    const auto upper =
        std::upper_bound(map.begin(), map.end(), offset, [](std::int64_t x, const auto& p) { return x < p.first; });
    if (upper == map.begin()) return interpolate(offset, 0, 0, upper->first, upper->second);
    const auto lower = std::prev(upper);
    if (upper == map.end()) return interpolate(offset, lower->first, lower->second, size, durationUs);
    return interpolate(offset, lower->first, lower->second, upper->first, upper->second);
}

TimeSpans qxMissingRangesToSpans(const Ranges& ranges, const ByteTimeMap& map, std::int64_t size,
                                 std::int64_t durationUs) {
    TimeSpans spans;
    for (const auto& [a, b] : ranges) {
        const bool unbounded = b < 0;
        if (!unbounded && b - a <= kMinMissingBytes) continue;
        const std::int64_t start = std::max<std::int64_t>(0, qxBytesToTimeUs(a, map, size, durationUs));
        const std::int64_t end =
            unbounded ? durationUs : std::min(durationUs, qxBytesToTimeUs(b, map, size, durationUs));
        if (end - start <= kMinMissingSpanUs) continue;
        // Joining looks only at the last span, so the ranges must arrive in ascending order.
        if (!spans.empty() && spans.back().second >= start)
            spans.back().second = std::max(spans.back().second, end);
        else
            spans.emplace_back(start, end);
    }
    return spans;
}

TimeSpans qxRunPendingScan(PendingScanJob& job) {
    if (!job.growthPub || job.cancelled.load() || job.growthPub->mode.load() != kGrowthGrowing) return {};
    std::string path;
    {
        platform::MutexLock lock(job.mutex);
        path = job.path;
    }
    struct stat st {};
    const int fd = platform::openRegularFile(path, st);
    if (fd < 0) return {};
    if (st.st_size <= 0) {
        ::close(fd);
        return {};
    }
    const std::int64_t size = st.st_size;
    ByteTimeMap map;
    std::int64_t durationUs;
    {
        // Held just for the copy, so file access never blocks other users of the mutex.
        platform::MutexLock lock(job.mutex);
        map = job.byteTimeMap;
        durationUs = job.durationUs;
    }
    if (durationUs <= 0) {
        ::close(fd);
        return {};
    }
    Ranges ranges;
    if (!job.growthPub->sparse.load()) {
        // The tail's start time can fall short of the duration only when the index has a point at
        // or beyond the current size; otherwise the span is empty and dropped.
        ranges.emplace_back(size, -1);
    } else {
        const bool found = !job.remote && collectHoles(fd, size, job.cancelled, ranges);
        // Unwritten parts may be allocated and read as zeros, which the hole map does not show, so
        // finding no hole leads to sampling.
        if (!found) {
            ranges.clear();
            sampleBlocks(job, fd, size, ranges);
        }
    }
    ::close(fd);
    // A cancelled scan may have stopped midway, so its partial ranges are discarded.
    if (job.cancelled.load()) return {};
    return qxMissingRangesToSpans(ranges, map, size, durationUs);
}

}  // namespace qx
