// qx::MkvContentScanJob: the background scan of a whole file with missing
// stretches. The demuxer makes one job per session as soon as its published
// content map has a cut, with its own copy of the map; the player core runs
// qxRunMkvContentScan on its serial scan queue. The job reads the file with a
// descriptor of its own in windows of 512 MiB, yields to the demuxer's
// foreground scans, slows itself down on remote volumes, reports the missing
// time spans after every window, and leaves its map for the demuxer to merge
// on the demuxer's own thread.
//
// Also here: the scan parameters of foreground and background scans, and the
// missing spans of a map (pure functions, any thread).
//
// Threads: map, bytesRead are guarded by mutex; cancelled, foregroundScans,
// finished, batch and elapsedUs are atomics. The other fields are set before
// the job is handed over and never change after (durationUs: the player core
// fills it before running the job when it is below 1).
#pragma once

#include "io/ContentIslandScanners.hpp"
#include "io/ContentMap.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qx {

// What a map is of (the demuxer's contentKind_).
enum : std::uint8_t { kContentNone = 0, kContentMatroska = 1, kContentTs = 2, kContentMp4 = 3 };

struct MkvContentScanJob {
    std::string path;
    std::uint32_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    bool remote = false;
    std::uint8_t kind = kContentNone;
    std::vector<std::uint32_t> trackNumbers;
    std::int32_t videoTrack = 0;
    std::int32_t tsPid = -1;
    std::shared_ptr<const std::vector<qxresil::Mp4KeyEntry>> mp4Keys;
    std::int32_t nalLengthSize = 4;
    std::int32_t isHevc = 0;
    std::int64_t timecodeScale = 1000000;
    std::int64_t durationUs = 0;
    std::int64_t startUs = 0;

    std::atomic<bool> cancelled{false};
    std::atomic<std::int32_t> foregroundScans{0};
    std::atomic<bool> finished{false};
    std::atomic<std::uint64_t> batch{0};
    platform::Mutex mutex;
    std::shared_ptr<qxresil::MkvContentMap> map GUARDED_BY(mutex);
    std::uint64_t bytesRead GUARDED_BY(mutex) = 0;
    std::atomic<std::int64_t> elapsedUs{0};
};

using MissingSpans = std::vector<std::pair<std::int64_t, std::int64_t>>;  // µs relative to the media start

// Runs the job to the end of the file or until cancelled; onMissingSpans gets
// the complete list after every window. A job whose file changed identity
// (device, inode, size), is not a regular file or cannot be opened returns
// without scanning.
void qxRunMkvContentScan(MkvContentScanJob& job, const std::function<void(const MissingSpans&)>& onMissingSpans);

// The scan parameters for a file of `size`: probe step 256 KiB below 16 MiB,
// else min(16 MiB remote / 8 MiB local, size / 64). The background job has no
// island limit and checks large Matroska clusters from their first 256 KiB.
MkvScanParams mkvScanParamsFor(std::int64_t size, bool remote, bool background, std::int32_t videoTrack);
TsScanParams tsScanParamsFor(std::int64_t size, bool remote, std::int32_t pid);

// The missing time spans of a map: before the first island when the bytes
// before it are known empty, between islands whose gap was wholly scanned,
// and after the last island when the duration is known. endTicks is the
// media end in ticks (0 unknown). Spans shorter than 0.5 s are left out.
MissingSpans contentMissingSpans(const qxresil::MkvContentMap& map, std::int64_t fileSize, std::int64_t endTicks,
                                 std::int64_t startUs, std::int64_t durationUs);

}  // namespace qx
