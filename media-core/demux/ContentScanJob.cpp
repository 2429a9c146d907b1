/*
 * Finds out which stretches of a media file's playing time have no content behind them.
 * qxRunMkvContentScan checks the file, copies the seed map from job.map and passes each window to
 * scanWindow, which picks the scanner for the container. After each window the private map goes
 * back under job.mutex, the batch counter rises, and contentMissingSpans turns the map into time
 * spans for the callback. Yielding, throttling and cancelling sit in the one read lambda that the
 * scanners are given.
 */
#include "demux/ContentScanJob.hpp"
#include "demux/ContentScanYield.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/RegularFile.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace qx {

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kWindow = 512 * kMiB;
constexpr std::int64_t kSmallFile = 16 * kMiB;
constexpr std::int64_t kSmallStep = 256 << 10;
// While a foreground scan runs, each read of the job waits in these steps, at most this often.
constexpr auto kYieldSleep = std::chrono::milliseconds(10);
// 3000 sleeps of 10 ms bound the wait at about 30 s per read, so a foreground count that stays up
// slows the job but cannot block it for good.
constexpr int kMaxYieldSleeps = 3000;
// Remote volumes: about 32 MiB/s, at most 200 ms of sleep per read.
constexpr int kRemoteRateShift = 25;
// The cap takes over for reads above about 6.4 MiB; larger ones wait no longer than that.
constexpr std::int64_t kMaxRemoteSleepUs = 200000;
constexpr std::int64_t kMinReportedSpanUs = 500000;
constexpr std::int64_t kBackgroundHeadRead = 256 << 10;

std::function<void()>& yieldObserver() {
    static std::function<void()> observer;
    return observer;
}

// The two rules meet at 16 MiB, where size / 64 is 256 KiB. A local file reaches its 8 MiB cap at
// 512 MiB, a remote one its 16 MiB cap at 1 GiB.
std::int64_t probeStep(std::int64_t size, bool remote) {
    if (size < kSmallFile) return kSmallStep;
    return std::max<std::int64_t>(1, std::min(remote ? 16 * kMiB : 8 * kMiB, size / 64));
}

// The false before map means no stop at the first island. A false result, also for an unknown kind
// or a missing key list, ends the job after the current window.
bool scanWindow(MkvContentScanJob& job, const PositionalReader& reader, std::int64_t from, std::int64_t to,
                const ScanAbort& abort, qxresil::MkvContentMap& map) {
    switch (job.kind) {
    case kContentMatroska:
        return scanMkvIslands(reader, job.size, from, to, job.trackNumbers,
                              mkvScanParamsFor(job.size, job.remote, true, job.videoTrack), abort, false, map);
    case kContentTs:
        return scanTsIslands(reader, job.size, from, to, tsScanParamsFor(job.size, job.remote, job.tsPid), abort,
                             false, map);
    case kContentMp4: {
        if (!job.mp4Keys) return false;
        Mp4ScanParams p;
        p.lengthSize = job.nalLengthSize;
        p.isHevc = job.isHevc;
        return scanMp4Islands(reader, job.size, from, to, *job.mp4Keys, p, abort, false, map);
    }
    default: return false;
    }
}

}  // namespace

void setContentScanYieldObserverForTesting(std::function<void()> observer) { yieldObserver() = std::move(observer); }

MkvScanParams mkvScanParamsFor(std::int64_t size, bool remote, bool background, std::int32_t videoTrack) {
    MkvScanParams p;
    p.step = probeStep(size, remote);
    p.probeLen = std::min<std::int64_t>(p.step / 2, kMiB);
    p.blockRun = 3;
    p.clusterLimit = 64 * kMiB;
    p.islandLimit = background ? 0 : 64 * kMiB;
    p.videoTrack = videoTrack;
    p.headRead = background ? kBackgroundHeadRead : 0;
    return p;
}

TsScanParams tsScanParamsFor(std::int64_t size, bool remote, std::int32_t pid) {
    TsScanParams p;
    p.step = probeStep(size, remote);
    p.probeLen = 4096;
    p.syncRun = 16;
    p.pid = pid;
    p.ptsWindow = kMiB;
    return p;
}

// Gaps are first gathered in map ticks, relying on islands being in file order, then converted to
// microseconds. A map without islands yields no spans.
MissingSpans contentMissingSpans(const qxresil::MkvContentMap& map, std::int64_t fileSize, std::int64_t endTicks,
                                 std::int64_t startUs, std::int64_t durationUs) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ticks;
    const auto& islands = map.islands;
    if (!islands.empty()) {
        const auto& first = islands.front();
        if (first.firstTs > 0 && (first.startPos < 1 || map.whollyScanned(0, first.startPos)))
            ticks.emplace_back(0, first.firstTs);
        for (std::size_t i = 1; i < islands.size(); ++i) {
            const auto& a = islands[i - 1];
            const auto& b = islands[i];
            // An unscanned gap may still hold islands, so it is not reported yet; a later call
            // with a fuller map can add it.
            if (!map.whollyScanned(a.endPos, b.startPos)) continue;
            const std::int64_t from = map.islandEndTs(a);
            if (from < b.firstTs) ticks.emplace_back(from, b.firstTs);
        }
        const auto& last = islands.back();
        if (endTicks > 0 && last.endPos < fileSize && map.whollyScanned(last.endPos, fileSize)) {
            const std::int64_t from = map.islandEndTs(last);
            if (from < endTicks) ticks.emplace_back(from, endTicks);
        }
    }
    const std::int64_t scale = std::max<std::int64_t>(1, map.timecodeScale);
    MissingSpans spans;
    for (const auto& [a, b] : ticks) {
        // A tick is scale nanoseconds: at scale 1000000, tick 5000 becomes 5000000 µs, less the
        // media start.
        const std::int64_t from = std::max<std::int64_t>(0, a * scale / 1000 - startUs);
        std::int64_t to = b * scale / 1000 - startUs;
        if (durationUs > 0 && durationUs < to) to = durationUs;
        // This also drops spans that the clamping to 0 or to the duration has turned empty or
        // negative.
        if (to - from >= kMinReportedSpanUs) spans.emplace_back(from, to);
    }
    return spans;
}

void qxRunMkvContentScan(MkvContentScanJob& job, const std::function<void(const MissingSpans&)>& onMissingSpans) {
    std::shared_ptr<qxresil::MkvContentMap> shared;
    {
        platform::MutexLock lock(job.mutex);
        shared = job.map;
    }
    if (job.cancelled.load() || !shared) return;
    struct stat st {};
    const int fd = platform::openRegularFile(job.path, st);
    if (fd < 0) return;
    // The seed map's byte offsets belong to one particular file and would mean nothing in another
    // one now found at the path.
    if (static_cast<std::uint32_t>(st.st_dev) != job.dev ||
        static_cast<std::uint64_t>(st.st_ino) != job.ino || st.st_size != job.size) {
        ::close(fd);
        return;
    }
    std::uint64_t bytes = 0;
    const PositionalReader reader = [&job, fd, &bytes](std::int64_t offset, std::uint8_t* buffer,
                                                       std::uint64_t length) -> std::int64_t {
        // The cancel flag is tested before each sleep, so a cancel lets at most the current sleep
        // finish.
        for (int sleeps = 0; job.foregroundScans.load() > 0 && sleeps < kMaxYieldSleeps; ++sleeps) {
            if (job.cancelled.load()) break;
            if (const auto& observe = yieldObserver()) observe();
            std::this_thread::sleep_for(kYieldSleep);
        }
        if (job.cancelled.load()) return AVERROR_EXIT;
        std::int64_t end;
        // Rejects a length that would turn negative in the cast and a range whose end overflows,
        // before either reaches pread.
        if (offset < 0 || length > static_cast<std::uint64_t>(INT64_MAX) ||
            __builtin_add_overflow(offset, static_cast<std::int64_t>(length), &end))
            return AVERROR(EINVAL);
        ssize_t got;
        do {
            got = ::pread(fd, buffer, length, offset);
        } while (got < 0 && errno == EINTR && !job.cancelled.load());
        if (got < 0) return -errno;
        bytes += static_cast<std::uint64_t>(got);
        if (job.remote && got > 0) {
            // 1 MiB gives 1048576 * 1000000 >> 25 = 31250 µs. The sleep comes on top of the read's
            // own time.
            const std::int64_t us =
                std::min<std::int64_t>(kMaxRemoteSleepUs, (static_cast<std::int64_t>(got) * 1000000) >> kRemoteRateShift);
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        }
        return got;
    };
    const ScanAbort abort = [&job] { return job.cancelled.load(); };
    // The scan works on this copy so that the mutex is never held during file reads.
    qxresil::MkvContentMap local;
    {
        platform::MutexLock lock(job.mutex);
        local = *job.map;
    }
    const std::int64_t scale = std::max<std::int64_t>(1, local.timecodeScale);
    // Inverse of the conversion in contentMissingSpans: 10 s from start 0 at scale 1000000 is
    // 10000 ticks. 0 stands for an unknown end.
    const std::int64_t endTicks = job.durationUs > 0 ? (job.durationUs + job.startUs) * 1000 / scale : 0;
    const std::int64_t began = platform::clock::uptimeMicros();
    bool ok = true;
    for (std::int64_t t = 0; t < job.size;) {
        if (job.cancelled.load()) {
            ok = false;
            break;
        }
        const std::int64_t to = std::min(t + kWindow, job.size);
        // Even a window that fails or is cancelled has its partial map published and reported
        // below before the loop ends.
        ok = scanWindow(job, reader, t, to, abort, local);
        {
            platform::MutexLock lock(job.mutex);
            *job.map = local;
            job.bytesRead = bytes;
        }
        job.elapsedUs.store(platform::clock::uptimeMicros() - began);
        // Set before the batch counter rises, so a reader that acquires the last batch also sees
        // finished.
        if (to >= job.size && ok) job.finished.store(true);
        job.batch.fetch_add(1, std::memory_order_release);
        if (onMissingSpans) onMissingSpans(contentMissingSpans(local, job.size, endTicks, job.startUs, job.durationUs));
        if (!ok) break;
        t = to;
    }
    ::close(fd);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 内容地图：后台预扫%s %.1fs 读 %.1fMB 探测 %d 次 → 孤岛 %zu\n",
                              ok && job.finished.load() ? "完成" : "中止", job.elapsedUs.load() / 1e6,
                              static_cast<double>(bytes) / kMiB, local.probes, local.islands.size());
}

}  // namespace qx
