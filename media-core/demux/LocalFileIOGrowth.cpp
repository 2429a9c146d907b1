// Growth following of the local I/O: the read-time source check, the waits at
// the write front and in front of zero-filled stretches, the zero-run scan of
// data just read and the confirmation re-reads of freshly written data.
//
// Waits happen only inside a packet read (inPacketRead), never while
// libavformat probes or seeks or a planner reads. Every sleep is measured on
// the uptime clock (a test's virtual clock included), ends early only on an
// abort and is bounded by the verdict: without a writer or a recent change a
// growing file settles.
#include "demux/LocalFileIO.hpp"
#include "demux/SourceStatStall.hpp"

#include "io/AbandonableRun.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"
#include "platform/UniqueFd.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qx {

namespace {

// Zero runs are judged in units of this size, and the hole query on the descriptor starts at a
// multiple of it.
constexpr std::int64_t kPage = 4096;
// A zero run this long is suspected without further evidence of freshness; it is also the size of
// the stack buffer in stillZeroAt, so probes are clamped to it.
constexpr std::int64_t kHoleProbeBytes = 16 * 1024;
constexpr std::int64_t kFreshRangeBytes = 256 * 1024;
constexpr std::int64_t kMinFreshRun = 32;
// A file modified this recently before the open may still be written.
constexpr std::int64_t kOpenHintNs = 600LL * 1'000'000'000;
// Read-time status queries: every 100 ms in the first 2 s after the open, then every second.
constexpr std::int64_t kEarlyWindowUs = 2'000'000;
constexpr std::int64_t kEarlyCheckEveryUs = 100'000;
constexpr std::int64_t kCheckEveryUs = 1'000'000;
// Compared with a strict greater-than, so a check is due once exactly 1,000,000 us have passed.
// kWriterCheckEveryUs and kShortHoleAcceptUs work the same way.
constexpr std::int64_t kPathCheckEveryUs = 999'999;
constexpr std::int64_t kWriterCheckEveryUs = 999'999;
constexpr std::int64_t kWaitCycleUs = 100'000;
// After a waited-for stretch filled, the writer is given this long to finish the page.
constexpr std::int64_t kFilledSettleUs = 30'000;
// A zero stretch shorter than the hole probe that stays zero this long is genuine.
constexpr std::int64_t kShortHoleAcceptUs = 1'999'999;
// After a true end of file in mode 0, no new write-front decision for this long.
constexpr std::int64_t kEofRecheckUs = 250'000;
// Compared with less-or-equal: a change seen 1,499,999 us ago still calls for confirmation, one
// seen 1,500,000 us ago does not.
constexpr std::int64_t kConfirmWindowUs = 1'499'999;
constexpr std::int32_t kMaxVerifyFailures = 7;
// Slept one after another, so three re-reads span 25 + 75 + 150 = 250 ms and two span 100 ms.
constexpr std::int64_t kConfirmDelaysUs[] = {25'000, 75'000, 150'000};
constexpr std::int64_t kOldModificationNs = 5'000'000'000;
// Real time between looks at the uptime clock while a sleep lasts.
constexpr std::int64_t kSleepSliceUs = 10'000;

// Shared by all instances in the process, so several files waiting at once together log about one
// line a second. Zero means nothing has been logged yet.
std::atomic<std::int64_t> gLastWaitLogUs{0};

std::int64_t mtimeNsOf(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Rounds up for non-negative x: with a = 4096, 4096 stays 4096 and 4097 becomes 8192.
std::int64_t alignUp(std::int64_t x, std::int64_t a) { return (x + a - 1) / a * a; }

bool allZero(const std::uint8_t* p, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

bool waitLogDue(std::int64_t now) {
    const std::int64_t last = gLastWaitLogUs.load(std::memory_order_relaxed);
    if (last != 0 && now - last < 1'000'000) return false;
    gLastWaitLogUs.store(now, std::memory_order_relaxed);
    return true;
}

}  // namespace

// Growth mode changes made after the open go through here so that the published copy follows the
// local one.
void LocalFileIO::setGrowthMode(std::uint8_t mode) {
    growthMode_.store(mode);
    if (growthPub) growthPub->mode.store(mode);
}

// Records what the file looked like at open. Later checks compare against this baseline to tell a
// file being written from one at rest, so it must run before the first packet read.
void LocalFileIO::startGrowthBaseline(const struct stat& st) {
    const std::int64_t now = platform::clock::uptimeMicros();
    const std::int64_t wall = qxWallClockNs();
    growth = GrowthHistory{};
    growth.baselineSize = growth.lastSeenSize = st.st_size;
    growth.baselineMtimeNs = growth.lastSeenMtimeNs = mtimeNsOf(st);
    growth.lastChangeUs = growth.openMonoUs = now;
    growth.openWallNs = wall;
    growth.currentPath = openedPath;
    // The hint keeps the read-time check and the zero scan active while the mode is still
    // kGrowthNone. A modification time in the future gives a negative age and counts as recent
    // too.
    growth.openHint = wall - growth.baselineMtimeNs < kOpenHintNs || qxPartialDownloadHint(openedPath);
    growthMode_.store(kGrowthNone);
    if (growthPub) growthPub->reset(st.st_size);
    // A sparse file under a partial name or with a writer is filled in pieces
    // by a downloader: its zeros are waited for from the start.
    const bool sparseFile = static_cast<std::int64_t>(st.st_blocks) * 512 < static_cast<std::int64_t>(st.st_size);
    // The tests are ordered by cost: the search for a writing process runs just for a sparse local
    // file whose name gives no hint.
    if (sparseFile && !remoteVolume &&
        (qxPartialDownloadHint(openedPath) || qxFindWriterProcess(openedPath) == kWriterPresent)) {
        sparseDownload.store(true);
        if (growthPub) growthPub->sparse.store(true);
    }
}

// Carries history, mode and the sparse flag over to a new instance, so it need not find out again
// that the file is growing. growthPub is not touched here.
void LocalFileIO::copyGrowthFrom(const LocalFileIO& previous) {
    growth = previous.growth;
    growthMode_.store(static_cast<std::uint8_t>(previous.growthMode()));
    sparseDownload.store(previous.sparseDownload.load());
}

namespace {
// A read of the zero probes, which run inside the AVIO reads: a local volume
// is read on this thread as those reads are (no hand-off to the reader
// thread, nor its start); on a network volume the read leaves this thread
// and an abort walks away from it.
std::int64_t readOnReadingThread(LocalFileIO& io, std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    // kNotServed means the AVIO thread may not do this read itself; readAt then takes it. Any
    // other result, errors included, is final.
    const std::int64_t n = io.readOnAvioThread(offset, buffer, length);
    return n != LocalFileIO::kNotServed ? n : io.readAt(offset, buffer, length, true);
}

// A rehearsed stall of the status query (tests), in milliseconds.
std::atomic<std::int64_t> statStallMs{0};
}  // namespace

void setSourceStatStallForTesting(std::int64_t ms) { statStallMs.store(ms < 0 ? 0 : ms); }

// Collects the answer without changing growth state; noteSourceStat applies it. On failure ok
// stays false and err holds the errno, with EINTR standing for an abandoned query.
LocalFileIO::StatProbe LocalFileIO::probeSourceStat(bool wantPath) {
    StatProbe p;
    // A file at rest on a local volume answers from the inode its open just
    // read: a thread per query (one or more per open and end of file) would
    // cost far more than the query.
    const bool offThread = channel_->workerMode() && (remoteVolume || growthMode() != kGrowthNone);
    if (offThread) {
        // Reads leave this thread (a network volume, a file being written):
        // so does the status query, on a duplicate of the descriptor that the
        // query owns, and an abort walks away from a server that stopped
        // answering.
        struct Answer {
            bool ok = false;
            int err = 0;
            struct stat st {};
        };
        // The lambda below holds its own reference to this duplicate, so an abandoned query can
        // finish on a valid descriptor even after this object has closed its own.
        auto copy = std::make_shared<platform::UniqueFd>(::fcntl(fd(), F_DUPFD_CLOEXEC, 0));
        if (!*copy) {
            p.err = errno;
            return p;
        }
        const std::int64_t stallMs = statStallMs.load();
        Answer answer;
        const bool answered = qxRunAbandonable<Answer>(
            "qx.stat", nullptr, [this] { return aborted(); },
            [copy, stallMs](const std::atomic<bool>&) {
                if (stallMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
                Answer a;
                a.ok = ::fstat(copy->get(), &a.st) == 0;
                // errno belongs to the thread that made the call, so it is saved here and travels
                // back in the answer.
                a.err = a.ok ? 0 : errno;
                return a;
            },
            &answer);
        if (!answered) {  // abandoned, or no worker place
            p.err = EINTR;
            return p;
        }
        if (!answer.ok) {
            p.err = answer.err;
            return p;
        }
        p.st = answer.st;
    } else if (::fstat(fd(), &p.st) != 0) {
        p.err = errno;
        return p;
    }
    p.ok = true;
    p.pathWanted = wantPath;
    if (wantPath) {
        char link[64];
        // The link names the file as it is called now, so a downloader's rename after the open is
        // noticed. readlink adds no terminating zero, hence the explicit length in the assign.
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd());
        char target[PATH_MAX];
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0) p.path.assign(target, static_cast<std::size_t>(n));
        // A deleted file keeps no name worth following.
        if (p.path.size() > 10 && p.path.compare(p.path.size() - 10, 10, " (deleted)") == 0) p.path.clear();
        p.partialHint = qxPartialDownloadHint(p.path);
    }
    return p;
}

void LocalFileIO::noteSourceStat(const StatProbe& probe, std::int64_t nowUs) {
    const std::int64_t size = probe.st.st_size;
    const std::int64_t mtime = mtimeNsOf(probe.st);
    // Idle time is counted from lastChangeUs, so it moves just when size or modification time
    // differs from the previous look, not on each query.
    if (size != growth.lastSeenSize || mtime != growth.lastSeenMtimeNs) {
        growth.lastSeenSize = size;
        growth.lastSeenMtimeNs = mtime;
        growth.lastChangeUs = nowUs;
    }
    growth.lastStatUs = nowUs;
    if (probe.pathWanted) {
        growth.lastPathCheckUs = nowUs;
        // An unreadable or deleted name keeps the last known path for the writer search, though it
        // clears nameHint.
        if (!probe.path.empty()) growth.currentPath = probe.path;
        growth.nameHint = !probe.path.empty() && probe.partialHint;
        // downloadHint stays set once raised: after a rename from a partial to a final name,
        // nameHint turns false while downloadHint still tells that this was a download.
        if (growth.nameHint) growth.downloadHint = true;
        if (growthPub) {
            growthPub->partialName.store(growth.nameHint);
            growthPub->notePath(probe.path);
        }
    }
    if (growthPub) growthPub->lastChangeUs.store(growth.lastChangeUs);
}

void LocalFileIO::adoptGrownSize(const struct stat& st) {
    std::int64_t adopted;
    {
        platform::MutexLock lock(sizeMutex_);
        if (st.st_size != identity_.size) {
            // The logical end follows the physical one unless patches reach further. With size 100
            // and logical end 150, growth to 120 leaves 150 and growth to 200 makes it 200.
            if (logicalEnd_ == identity_.size || logicalEnd_ < st.st_size) logicalEnd_ = st.st_size;
            identity_.size = st.st_size;
            identity_.mtimeSec = st.st_mtim.tv_sec;
            identity_.mtimeNsec = st.st_mtim.tv_nsec;
        }
        // Taken under the lock and published after it, so the value sent out is one that identity_
        // really held.
        adopted = identity_.size;
    }
    if (growthPub) growthPub->size.store(adopted);
}

// Returns 1 while the stretch still reads as zeros, 0 once it holds other data or nothing can be
// read there, and AVERROR_EXIT when the read fails.
int LocalFileIO::stillZeroAt(std::int64_t p, std::int64_t n) {
    const std::int64_t want = std::min(std::max<std::int64_t>(n, 1), kHoleProbeBytes);
    std::uint8_t buffer[kHoleProbeBytes];
    const std::int64_t got = readOnReadingThread(*this, p, buffer, static_cast<std::uint64_t>(want));
    if (got < 0) return AVERROR_EXIT;
    if (got == 0) return 0;
    if (!allZero(buffer, got)) return 0;
    // A short read of zeros proves nothing about the remaining bytes, so it counts as still zero
    // just when it reaches the known end of the file.
    return got == want || p + got >= size() ? 1 : 0;
}

// Looking through processes is costly, so an answer is reused for about a second. Without a path,
// or on a network volume, the question cannot be answered and the state is unknown.
std::int32_t LocalFileIO::writerStateThrottled(std::int64_t nowUs) {
    if (remoteVolume || growth.currentPath.empty()) return kWriterUnknown;
    if (growth.writerCheckUs != 0 && nowUs - growth.writerCheckUs <= kWriterCheckEveryUs) return growth.writerState;
    // Another open of this file may have just asked (the bytes unchanged):
    // its answer holds as this open's own would for the same while.
    struct stat st {};
    const std::int32_t answer = ::fstat(fd(), &st) == 0
                                    ? qxFindWriterProcessShared(growth.currentPath, st, nowUs, kWriterCheckEveryUs)
                                    : qxFindWriterProcess(growth.currentPath);
    if (answer != growth.writerState && debugLog)
        platform::log::printf("[Grow] 写入方%s\n", answer == kWriterPresent  ? "仍开着文件"
                                                   : answer == kWriterAbsent ? "已关闭文件"
                                                                             : "无法确认");
    growth.writerState = answer;
    // Zero means never asked, so a clock reading of 0 is stored as 1.
    growth.writerCheckUs = std::max<std::int64_t>(nowUs, 1);
    return answer;
}

// Returns true when the full time has passed and false on an abort. A wake-up without an abort
// just goes round the loop and sleeps on.
bool LocalFileIO::sleepSource(std::int64_t us) {
    const std::int64_t deadline = platform::clock::uptimeMicros() + us;
    platform::UniqueMutexLock lock(sourceMutex);
    while (!aborted()) {
        const std::int64_t now = platform::clock::uptimeMicros();
        if (now >= deadline) return true;
        // The condition variable waits in real time while the deadline is on the uptime clock,
        // which may be virtual; short slices let a jump of that clock be noticed.
        sourceCv.waitUntil(lock, std::chrono::steady_clock::now() +
                                     std::chrono::microseconds(std::min(deadline - now, kSleepSliceUs)));
    }
    return false;
}

// Taking and releasing the mutex closes a gap: a sleeper that has already tested aborted() but not
// yet begun waiting holds it, so the notification cannot slip in between and be lost. The abort
// state has to be set before this call.
void LocalFileIO::wakeSourceWaits() {
    { platform::MutexLock lock(sourceMutex); }
    sourceCv.notifyAll();
}

// A start time of 0 means no wait was ever announced, so there is nothing to withdraw. Each way
// out of waitForGrowth passes its start time here, or observers would keep seeing a wait.
void LocalFileIO::endWait(std::int64_t waitBeganUs) {
    if (waitBeganUs == 0 || !growthPub) return;
    growthPub->waitingSinceUs.store(0);
    growthPub->waitPos.store(-1);
}

// With p negative it waits at the write front, otherwise for the n zero bytes at p to fill.
// Returns 1 to read again, 0 to stop waiting (a true end of file, or zeros to hand out as they
// are), and a negative error on abort or yield.
int LocalFileIO::waitForGrowth(std::int64_t p, std::int64_t n) {
    if (!inPacketRead.load()) return 0;
    if (growthMode() == kGrowthNone && platform::clock::uptimeMicros() < growth.nextGrowthCheckUs) return 0;
    std::int64_t w = 0;
    while (!aborted()) {
        // A yield also returns AVERROR_EOF; the yielded flag is what tells it from a real end of
        // file.
        if (growthYield && *growthYield && (*growthYield)()) {
            endWait(w);
            yielded.store(true);
            return AVERROR_EOF;
        }
        std::int64_t now = platform::clock::uptimeMicros();
        if (p >= 0) {
            const int zero = stillZeroAt(p, n);
            if (zero < 0) {
                endWait(w);
                return AVERROR_EXIT;
            }
            // The range is recorded as an accepted hole, otherwise the next scan would stop at the
            // same zeros again. A 40-byte run, for example, is let through after two seconds of
            // waiting.
            if (zero == 1 && n < kHoleProbeBytes && w != 0 && now - w > kShortHoleAcceptUs) {
                endWait(w);
                growth.holeStart = p;
                growth.holeEnd = p + n;
                return 0;
            }
            if (zero == 0) {
                const bool slept = sleepSource(kFilledSettleUs);
                endWait(w);
                if (!slept) return AVERROR_EXIT;
                // Data around a newly filled stretch may still be incomplete, so this range gets
                // the finer 16-byte scan and the longest confirmation when it is read again.
                growth.freshStart = p;
                growth.freshEnd = p + kFreshRangeBytes;
                return 1;
            }
        }

        const bool wantPath = growth.lastPathCheckUs == 0 || now - growth.lastPathCheckUs > kPathCheckEveryUs;
        const StatProbe sp = probeSourceStat(wantPath);
        if (aborted()) break;
        if (sp.ok) noteSourceStat(sp, now);

        GrowthVerdictInput in;
        // Saved before setGrowthMode overwrites it; the transitions below depend on comparing old
        // and new mode.
        const std::uint8_t oldMode = static_cast<std::uint8_t>(growthMode());
        in.mode = oldMode;
        in.baselineSize = growth.baselineSize;
        in.baselineMtimeNs = growth.baselineMtimeNs;
        in.currentSize = sp.ok ? static_cast<std::int64_t>(sp.st.st_size) : -1;
        in.currentMtimeNs = sp.ok ? mtimeNsOf(sp.st) : 0;
        in.position = position;
        in.holeWait = p >= 0;
        in.nameHint = growth.nameHint;
        in.downloadHint = growth.downloadHint;
        in.wallNowNs = qxWallClockNs();
        in.nowUs = now;
        in.lastChangeUs = growth.lastChangeUs;
        in.graceStartUs = growth.graceStartUs;
        in.sparse = sparseDownload.load();
        in.openWallNs = growth.openWallNs;
        // Old means at least 5 s had passed since the last modification both now and already at
        // the open.
        const bool oldFile = in.wallNowNs - in.currentMtimeNs >= kOldModificationNs &&
                             growth.openWallNs - in.currentMtimeNs >= kOldModificationNs;
        // The writer search is skipped where it is not needed: no status, data already available
        // beyond the position, or an old file at its end that is not known to grow. Ordinary
        // playback to the end thus avoids a process search.
        if (!sp.ok || (p < 0 && in.currentSize > position) || (p < 0 && oldMode != kGrowthGrowing && oldFile))
            in.writer = kWriterUnknown;
        else
            in.writer = writerStateThrottled(now);

        const GrowthVerdict v = qxGrowthVerdict(in);
        // Set on entry alone; renewing it on each grace verdict would keep the grace period from
        // ever running out.
        if (v.mode == kGrowthGrace && oldMode != kGrowthGrace) growth.graceStartUs = now;
        setGrowthMode(v.mode);
        // Entering growth counts as a change, so idle time starts afresh instead of including the
        // time before the growth was noticed.
        if (v.mode == kGrowthGrowing && oldMode != kGrowthGrowing) growth.lastChangeUs = now;
        if (v.mode == kGrowthGrowing && sp.ok) adoptGrownSize(sp.st);
        if (growthPub) growthPub->lastChangeUs.store(growth.lastChangeUs);

        if (v.action == kGrowthReadAgain) {
            endWait(w);
            return 1;
        }
        if (v.action == kGrowthWait) {
            if (w == 0) {
                // Waiting for a hole shows that the file is filled in place, so it is treated as a
                // sparse download from here on. For a local file that has not settled this also
                // stops slots from serving bytes from memory.
                if (p >= 0 && !sparseDownload.load()) {
                    sparseDownload.store(true);
                    if (growthPub) growthPub->sparse.store(true);
                }
                w = std::max<std::int64_t>(now, 1);
                if (growthPub) {
                    growthPub->waitPos.store(p);
                    growthPub->waitingSinceUs.store(w);
                }
                if (debugLog && waitLogDue(now)) {
                    if (p < 0)
                        platform::log::printf("[Grow] 写入前沿等待 pos=%lld size=%lld mode=%d hint=%d\n",
                                              static_cast<long long>(position), static_cast<long long>(size()),
                                              v.mode, growth.nameHint ? 1 : 0);
                    else
                        platform::log::printf("[Grow] 待填零区等待 pos=%lld size=%lld mode=%d writer=%d\n",
                                              static_cast<long long>(p), static_cast<long long>(size()), v.mode,
                                              in.writer);
                }
            }
            // An abort during the sleep leaves the loop for the common exit below, which ends the
            // wait and returns AVERROR_EXIT.
            if (!sleepSource(kWaitCycleUs)) break;
            continue;
        }

        endWait(w);
        // Repeated reads at the end of a resting file return at once for 250 ms instead of
        // querying the status each time.
        if (growthMode() == kGrowthNone) growth.nextGrowthCheckUs = now + kEofRecheckUs;
        // The zeros are now accepted as content. Recording them lets scanZeroRuns pass them on
        // when the reader goes through the rest of the stretch.
        if (p >= 0) {
            growth.holeStart = p;
            growth.holeEnd = p + n;
            if (growthMode() != kGrowthNone && debugLog)
                platform::log::printf("[Grow] 零区 @%lld 按真空洞交付（写入方已停止 / 已完成）\n",
                                      static_cast<long long>(p));
        } else if (oldMode != kGrowthNone && oldMode != v.mode && debugLog) {
            platform::log::printf("[Grow] 来源判定完成（%s）：交还真 EOF size=%lld 空闲 %.1fs hint=%d/%d writer=%d\n",
                                  oldMode == kGrowthGrace ? "宽限期内未变长" : "写入方已停止",
                                  static_cast<long long>(size()),
                                  static_cast<double>(now - growth.lastChangeUs) / 1e6, growth.nameHint ? 1 : 0,
                                  growth.downloadHint ? 1 : 0, in.writer);
        }
        return 0;
    }
    endWait(w);
    return AVERROR_EXIT;
}

// Notices during playback that a file began to change. A failed status query is ignored and
// reading goes on; the one error returned is AVERROR_EXIT.
int LocalFileIO::readTimeSourceCheck() {
    const int mode = growthMode();
    if (!inPacketRead.load() || !(mode == kGrowthGrowing || (mode == kGrowthNone && growth.openHint))) return 0;
    const std::int64_t now = platform::clock::uptimeMicros();
    // One second after the open a check is due every 100 ms; five seconds after it, every second.
    const std::int64_t every = now - growth.openMonoUs < kEarlyWindowUs ? kEarlyCheckEveryUs : kCheckEveryUs;
    if (growth.lastStatUs != 0 && now - growth.lastStatUs < every) return 0;
    const bool wantPath = growth.lastPathCheckUs == 0 || now - growth.lastPathCheckUs > kPathCheckEveryUs;
    const StatProbe sp = probeSourceStat(wantPath);
    if (aborted()) return AVERROR_EXIT;
    if (!sp.ok) return 0;
    noteSourceStat(sp, now);
    if (mode == kGrowthNone &&
        (sp.st.st_size != growth.baselineSize || mtimeNsOf(sp.st) != growth.baselineMtimeNs)) {
        setGrowthMode(kGrowthGrowing);
        if (debugLog)
            platform::log::printf("[Grow] 播放途中发现文件在变：转入增长模式 size=%lld\n",
                                  static_cast<long long>(sp.st.st_size));
    }
    // Tested anew rather than with the saved mode, so a file that has just switched to growing has
    // its size adopted in the same pass.
    if (growthMode() == kGrowthGrowing) adoptGrownSize(sp.st);
    return 0;
}

// Inside a packet read a suspicious zero run can be waited for. Outside one readFromFileOnce
// cannot wait and reports it through zeroEof and an end of file, which needs growthPub here.
bool LocalFileIO::zeroScanApplies() const {
    const int mode = growthMode();
    if (inPacketRead.load())
        return mode == kGrowthGrace || mode == kGrowthGrowing ||
               (mode == kGrowthNone && growth.openHint &&
                platform::clock::uptimeMicros() >= growth.nextGrowthCheckUs);
    return (mode == kGrowthGrace || mode == kGrowthGrowing || sparseDownload.load()) && growthPub != nullptr;
}

// Asks the file system whether the run of m bytes at x lies over unallocated space. False also
// means the question could not be answered.
bool LocalFileIO::isSparseHole(std::int64_t x, std::int64_t m) const {
    if (remoteVolume || !localVolume || fd() < 0) return false;
    const std::int64_t a = alignUp(x, kPage);
    // The run has to contain a whole aligned page. For x = 5000 the page starts at 8192, so m =
    // 8000 is enough (13000 >= 12288) and m = 4096 is not.
    if (x + m < a + kPage) return false;
    const off_t found = ::lseek(fd(), a, SEEK_DATA);
    // ENXIO means there is no data from this offset to the end of the file, so the page is in a
    // hole.
    if (found < 0) return errno == ENXIO;
    return found > a;
}

// At an unchanged size the file may have been laid out in full and be filled in place, so zeros
// are suspect by themselves. Once the size has moved, just a real hole counts.
bool LocalFileIO::holeConfirmed(std::int64_t x, std::int64_t m) const {
    return isSparseHole(x, m) || size() == growth.baselineSize;
}

// Called when the buffer of n bytes at s is all zeros; note that the length comes first. Returns n
// to deliver them, 0 when they look unfilled, -2 to read again, or a negative error.
std::int64_t LocalFileIO::probeZeroTail(std::int64_t n, std::int64_t s) {
    // Reads one probe length past the buffer, since its own bytes cannot show whether the zeros
    // end soon after it.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(n + kHoleProbeBytes));
    const std::int64_t got = readOnReadingThread(*this, s, buffer.data(), buffer.size());
    if (got < 0) return aborted() ? AVERROR_EXIT : got;
    if (got == 0) return -2;
    std::int64_t z = 0;
    while (z < got && buffer[static_cast<std::size_t>(z)] == 0) ++z;
    if (z < n) return -2;  // filled meanwhile
    const bool inFresh = growth.freshStart < growth.freshEnd && s >= growth.freshStart && s < growth.freshEnd;
    // Suspicious when the run fills a whole probe, reaches the end of the file, or is at least 32
    // bytes inside a freshly filled range. With n = 4096 and data after 6000 zeros outside such a
    // range, the zeros are taken as genuine.
    if ((z >= kHoleProbeBytes || s + z >= size() || (z >= kMinFreshRun && inFresh)) && holeConfirmed(s, z)) {
        growth.holeProbeLength = std::min(z, kHoleProbeBytes);
        return 0;
    }
    growth.holeStart = s;
    growth.holeEnd = s + z;
    return n;
}

// Returns how many leading bytes may be delivered. Zero means the data starts with a suspicious
// run whose length is left in holeProbeLength for waitForGrowth; -2 asks for a new read. It needs
// n > 0, as the tail step looks at the last byte.
std::int64_t LocalFileIO::scanZeroRuns(std::int64_t s, const std::uint8_t* b, std::int64_t n) {
    // The end is included on purpose: a run starting exactly where the accepted hole stops
    // continues it.
    auto insideHole = [&](std::int64_t x) {
        return growth.holeStart < growth.holeEnd && growth.holeStart <= x && x <= growth.holeEnd;
    };
    // Page pass: whole zero pages of the file inside the buffer.
    for (std::int64_t page = alignUp(s, kPage); page + kPage <= s + n;) {
        const std::int64_t off = page - s;
        if (!allZero(b + off, kPage)) {
            page += kPage;
            continue;
        }
        std::int64_t rs = off, re = off + kPage;
        while (rs > 0 && b[rs - 1] == 0) --rs;
        while (re < n && b[re] == 0) ++re;
        if (insideHole(s + rs)) {
            growth.holeEnd = std::max(growth.holeEnd, s + re);
        } else if (re == n) {
            // The run's true length is unknown, so just the bytes before it are delivered. With
            // zeros from 20000 to the end of a 32768-byte buffer, 20000 is returned; the next read
            // then starts on the run and is probed beyond its end.
            return rs == 0 ? probeZeroTail(n, s) : rs;
        } else if (re - rs >= kHoleProbeBytes) {
            if (holeConfirmed(s + rs, re - rs)) {
                growth.holeProbeLength = kHoleProbeBytes;
                return rs;
            }
            // A long run that is not confirmed as unfilled is content; remembering it keeps later
            // reads from questioning it again.
            growth.holeStart = s + rs;
            growth.holeEnd = s + re;
        }
        page = alignUp(s + re, kPage);
    }
    // Fresh-range pass: where a waited-for hole filled, shorter runs count too.
    const std::int64_t from = std::max(s, growth.freshStart), to = std::min(s + n, growth.freshEnd);
    // A negative freshStart means no stretch has filled yet.
    if (growth.freshStart >= 0 && from < to) {
        for (std::int64_t x = alignUp(from, 16); x + 16 <= to;) {
            const std::int64_t off = x - s;
            if (!allZero(b + off, 16)) {
                x += 16;
                continue;
            }
            std::int64_t rs = off, re = off + 16;
            while (rs > 0 && b[rs - 1] == 0) --rs;
            while (re < n && b[re] == 0) ++re;
            // Runs that touch the end of the buffer are left to the tail step. A 40-byte run at
            // buffer offset 100 returns 100, and the next read begins on the run.
            if (re < n && re - rs >= kMinFreshRun && !insideHole(s + rs) && holeConfirmed(s + rs, re - rs)) {
                growth.holeProbeLength = re - rs;
                return rs;
            }
            x = alignUp(s + re, 16);
        }
    }
    // Tail.
    if (b[n - 1] != 0) return n;
    // Even a few trailing zeros are held back, as they may begin a longer run: 4096 bytes ending
    // in three zeros give 4093, and the next read shows what follows them.
    std::int64_t h = n;
    while (h > 0 && b[h - 1] == 0) --h;
    if (insideHole(s + h)) return n;
    if (h > 0) return h;
    return probeZeroTail(n, s);
}

// Returns 0 for no run of 16 or more zero bytes, 1 for runs within a page, and 2 when one starts
// on a page boundary or crosses one. Scanning in 8-byte words from the buffer start, it can miss
// some zeros at the edges of a run.
int LocalFileIO::classifyZeroRuns(const std::uint8_t* b, std::int64_t l, std::int64_t s) {
    if (l < 8) return 0;
    bool benign = false;
    std::int64_t i = 0;
    auto zeroWord = [&](std::int64_t at) {
        std::uint64_t w;
        std::memcpy(&w, b + at, 8);
        return w == 0;
    };
    while (i + 8 <= l) {
        if (!zeroWord(i)) {
            i += 8;
            continue;
        }
        const std::int64_t start = i;
        while (i + 8 <= l && zeroWord(i)) i += 8;
        if (i - start < 16) continue;
        const std::int64_t runStart = s + start, runEnd = s + i;
        const bool onBoundary = runStart % kPage == 0;
        // runEnd is exclusive, hence the minus one: 4064 to 4096 stays in page 0, while 4080 to
        // 4112 crosses into page 1.
        const bool crosses = runStart / kPage != (runEnd - 1) / kPage;
        if (onBoundary || crosses) return 2;
        benign = true;
    }
    return benign ? 1 : 0;
}

// Returns 0 when the bytes may be delivered, -2 when they changed and must be read again, and
// AVERROR_EXIT on an abort. It sleeps on the reading thread, so it is limited to files that may be
// filled in place and changed a moment ago.
int LocalFileIO::confirmFreshData(std::int64_t s, const std::uint8_t* b, std::int64_t l) {
    const std::int64_t now = platform::clock::uptimeMicros();
    const bool applies = (sparseDownload.load() || (growthMode() == kGrowthGrowing && size() == growth.baselineSize)) &&
                         now - growth.lastChangeUs <= kConfirmWindowUs;
    if (!applies) return 0;
    auto& ranges = growth.verifiedRanges;
    const auto inside = std::find_if(ranges.begin(), ranges.end(),
                                     [&](const auto& r) { return r.first <= s && s + l <= r.second; });
    // The failure limit keeps endlessly changing data from blocking playback: after eight
    // mismatches in a row the next pass accepts the bytes and starts the count again.
    if (remoteVolume || growth.verifyFailures > kMaxVerifyFailures || inside != ranges.end()) {
        growth.verifyFailures = 0;
        return 0;
    }
    const bool fresh = growth.freshStart >= 0 && s < growth.freshEnd && s + l > growth.freshStart;
    // The more likely a half-written page, the longer the check: three re-reads in a fresh range,
    // two with zeros at a page boundary, otherwise one.
    const int count = fresh ? 3 : classifyZeroRuns(b, l, s) == 2 ? 2 : 1;
    thread_local std::vector<std::uint8_t> again;
    for (int k = 0; k < count; ++k) {
        if (!sleepSource(kConfirmDelaysUs[k])) return AVERROR_EXIT;
        again.resize(static_cast<std::size_t>(l));
        const ReadResult rr = channel_->readInline(s, again.data(), l, 0);
        if (aborted()) return AVERROR_EXIT;
        // A short or failed re-read counts as a change too, since the bytes could not be
        // confirmed.
        if (rr.length != l || std::memcmp(again.data(), b, static_cast<std::size_t>(l)) != 0) {
            ++growth.verifyFailures;
            return -2;
        }
    }
    // Insert [s, s + l), merged with every range it touches.
    std::int64_t a = s, e = s + l;
    std::vector<std::pair<std::int64_t, std::int64_t>> merged;
    merged.reserve(ranges.size() + 1);
    for (const auto& r : ranges) {
        if (r.second < a || r.first > e)
            merged.push_back(r);
        else {
            // Touching ranges merge as well: adding 100 to 200 between 0 to 100 and 200 to 300
            // leaves the single range 0 to 300. Merging lets a later read across old borders be
            // found inside one range.
            a = std::min(a, r.first);
            e = std::max(e, r.second);
        }
    }
    merged.emplace_back(a, e);
    std::sort(merged.begin(), merged.end());
    ranges = std::move(merged);
    growth.verifyFailures = 0;
    return 0;
}

// Decides after a fill whether the slot keeps its length; otherwise it is set to 0 and the next
// read goes back to the file. A size that moved since the open is taken as appending, which leaves
// earlier bytes alone.
bool LocalFileIO::bytesAreKeepable() const {
    const int mode = growthMode();
    if (remoteVolume || mode == kGrowthSettled) return true;
    if (sparseDownload.load()) return false;
    if (mode == kGrowthNone) return true;
    return size() != growth.baselineSize;
}

}  // namespace qx
