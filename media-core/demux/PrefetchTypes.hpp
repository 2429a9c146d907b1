// Shared state of the demuxer's prefetch and keep-alive workers: the scrub
// prefetch job record shared between the demuxer and its worker thread, the
// byte ranges it reads, and the counters every worker adds to.
//
// Threads: ScrubShared's job fields are guarded by its mutex; the generations,
// the stop flag and all counters are atomics readable from any thread. fd,
// path and the shadow context belong to the worker thread once it runs.
#pragma once

#include "demux/AuxIO.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AVFormatContext;

namespace qx {

// One stretch of the file for the scrub worker.
struct ScrubPrefetchRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// A scrub job holds at most this many submitted ranges ...
inline constexpr int kScrubMaxRanges = 2;
// ... split into at most this many pieces: a range longer than this is read in two halves.
inline constexpr int kScrubMaxPieces = 4;
inline constexpr std::int64_t kScrubSplitBytes = 512 * 1024;

// Splits submitted ranges into the pieces the worker and its assist thread
// share (pure; at most kScrubMaxPieces).
std::vector<ScrubPrefetchRange> splitScrubPieces(const ScrubPrefetchRange* ranges, int count);

struct ScrubShared {
    platform::Mutex mutex;
    platform::ConditionVariable cv;
    ScrubPrefetchRange ranges[kScrubMaxRanges] GUARDED_BY(mutex);
    std::int32_t rangeCount GUARDED_BY(mutex) = 0;
    std::int64_t targetUs GUARDED_BY(mutex) = -1;  // container timeline, origin included; -1 none
    bool targetForward GUARDED_BY(mutex) = false;
    std::atomic<std::int64_t> generation{0};
    std::atomic<std::int64_t> servedGeneration{0};
    std::atomic<bool> stop{false};
    int fd = -1;
    std::string path;
    AVFormatContext* shadow = nullptr;
    int shadowVideoStream = -1;
    const std::shared_ptr<AuxIOCancelToken> readToken = std::make_shared<AuxIOCancelToken>();
    const std::shared_ptr<AuxIOCancelToken> assistToken = std::make_shared<AuxIOCancelToken>();

    // The job the worker took last is out of date (a newer submission, a preemption, a stop).
    bool stale() const { return stop.load() || generation.load() != servedGeneration.load(); }
};

// The scrub job submitted last, for diagnostics and tests.
struct ScrubSubmission {
    std::vector<ScrubPrefetchRange> ranges;
    std::int64_t targetUs = -1;
    bool forward = false;
};

// A snapshot of PrefetchCounters.
struct PrefetchStats {
    std::int64_t scrubRangeJobs = 0;    // range jobs taken by the worker
    std::int64_t scrubTimeJobs = 0;     // time jobs taken
    std::int64_t scrubJobsEnded = 0;    // jobs finished or abandoned
    std::int64_t scrubJobsCut = 0;      // ... of them cut short by a preemption, submission or stop
    std::int64_t scrubBytes = 0;        // bytes of the range reads
    std::int64_t assistThreads = 0;     // assist threads started
    std::int64_t shadowOpens = 0;       // shadow contexts kept open
    std::int64_t shadowPackets = 0;     // packets read by shadow pre-reads
    std::int64_t indexRuns = 0;         // index prefetch workers started
    std::int64_t indexRunsEnded = 0;
    std::int64_t indexRunsDone = 0;     // ... of them finished uncancelled
    std::int64_t indexBytes = 0;        // bytes read by them
    std::int64_t indexCuesBytes = 0;    // bytes of Cues elements among them
    std::int64_t keepAliveStarts = 0;
    std::int64_t keepAliveEnded = 0;
    std::int64_t keepAliveTouches = 0;  // 4 KiB touches made
};

struct PrefetchCounters {
    std::atomic<std::int64_t> scrubRangeJobs{0}, scrubTimeJobs{0}, scrubJobsEnded{0}, scrubJobsCut{0},
        scrubBytes{0}, assistThreads{0}, shadowOpens{0}, shadowPackets{0}, indexRuns{0}, indexRunsEnded{0},
        indexRunsDone{0}, indexBytes{0}, indexCuesBytes{0}, keepAliveStarts{0}, keepAliveEnded{0},
        keepAliveTouches{0};
    // The last submission (written by submitters).
    mutable platform::Mutex lastMutex;
    ScrubSubmission last GUARDED_BY(lastMutex);

    PrefetchStats snapshot() const {
        PrefetchStats s;
        s.scrubRangeJobs = scrubRangeJobs.load();
        s.scrubTimeJobs = scrubTimeJobs.load();
        s.scrubJobsEnded = scrubJobsEnded.load();
        s.scrubJobsCut = scrubJobsCut.load();
        s.scrubBytes = scrubBytes.load();
        s.assistThreads = assistThreads.load();
        s.shadowOpens = shadowOpens.load();
        s.shadowPackets = shadowPackets.load();
        s.indexRuns = indexRuns.load();
        s.indexRunsEnded = indexRunsEnded.load();
        s.indexRunsDone = indexRunsDone.load();
        s.indexBytes = indexBytes.load();
        s.indexCuesBytes = indexCuesBytes.load();
        s.keepAliveStarts = keepAliveStarts.load();
        s.keepAliveEnded = keepAliveEnded.load();
        s.keepAliveTouches = keepAliveTouches.load();
        return s;
    }
};

// A descriptor of the same file for a worker, with its own open file
// description (reopened through /proc/self/fd and checked to be the same
// file): the kernel keeps its read-ahead state per description, so a
// worker's reads elsewhere in the file cannot disturb the player's
// sequential read-ahead. A plain duplicate when the reopen fails; -1 on failure.
int qxOpenWorkerDescriptor(int fd);

// Worker bodies (each runs on its own detached thread, owns its place and
// descriptor, and touches only what it was handed).
void runScrubWorker(std::shared_ptr<ScrubShared> shared, AuxWorkerPlace place,
                    std::shared_ptr<PrefetchCounters> counters, std::shared_ptr<std::atomic<int>> demuxerWorkers);

struct IndexPrefetchJob {
    int fd = -1;
    std::int64_t fileSize = 0;
    std::shared_ptr<AuxIOCancelToken> token;
    std::shared_ptr<std::atomic<bool>> doneFlag;
    bool debug = false;
    bool tsOrPs = false;
    bool noCueSparse = false;
    AuxWorkerPlace place;
    std::shared_ptr<PrefetchCounters> counters;
};
void runIndexPrefetchWorker(IndexPrefetchJob job);

struct KeepAliveJob {
    int fd = -1;
    std::int64_t fileSize = 0;
    std::int32_t device = 0;
    std::shared_ptr<AuxIOCancelToken> token;
    std::int32_t periodMs = 2500;
    bool debug = false;
    AuxWorkerPlace place;
    std::shared_ptr<std::atomic<std::int64_t>> lastIoCell;
    std::shared_ptr<PrefetchCounters> counters;
};
void runKeepAliveWorker(KeepAliveJob job);

// The process-wide touch table: whether a volume (by device number) may be
// touched now, at most once per 80 % of intervalUs; records the touch when allowed.
bool qxVolumeTouchAllowed(std::int32_t device, std::int64_t nowUs, std::int64_t intervalUs);

// The keep-alive period: QX_KEEPALIVE_SEC seconds when 1 to 600, else 2500 ms
// (read at every start), unless a test set one.
std::int32_t qxKeepAlivePeriodMs();
// Tests: a period in milliseconds (> 0) instead of the environment's; 0 restores it.
void setKeepAlivePeriodMsForTesting(std::int32_t periodMs);

}  // namespace qx
