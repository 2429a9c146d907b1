// qx::DemuxWorkers: the demuxer's background readers. The scrub prefetch
// ("qx.demux.scrub-prefetch"), the index prefetch of large Matroska and MPEG
// transport or program streams, the keep-alive of network volumes
// ("qx.demux.keepalive"), the quota of auxiliary workers (16 per process, 4
// per demuxer) and the counters every worker adds to. Each worker reads
// through its own duplicate descriptor and throws the bytes away: playback
// never waits for them and never depends on them.
//
// Threads and what crosses them:
// - Each worker runs on its own detached thread and shares with this object
//   only its job record, its cancel token, its quota place and the counters.
// - Submissions, preemptions, deferrals, stop and the statistics are safe
//   from any thread; the tokens and the scrub worker are published under
//   mutex_. A worker registers only while the demuxer's abort flag is down,
//   checked under mutex_, and an abort raises the flag before it takes mutex_
//   to stop the workers: no worker starts after an abort stopped them.
// - The start calls are made by the demux owner with what the format
//   context says (the demuxer's policies decide when).
#pragma once

#include "demux/AuxIO.hpp"
#include "demux/LocalFileIO.hpp"
#include "demux/PrefetchTypes.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qx {

class DemuxWorkers {
public:
    // abort: the demuxer's abort flag (shared; no worker starts while it is up).
    explicit DemuxWorkers(std::shared_ptr<const std::atomic<bool>> abort) : abort_(std::move(abort)) {}
    DemuxWorkers(const DemuxWorkers&) = delete;
    DemuxWorkers& operator=(const DemuxWorkers&) = delete;

    // --- the quota --------------------------------------------------------------------
    // One place of the quota for a worker called name; the place goes back with the object.
    AuxWorkerPlace admit(const char* name) { return AuxWorkerPlace(name, count_); }
    int count() const { return count_->load(); }
    // The counter itself, for the short-lived scans that take places too.
    const std::shared_ptr<std::atomic<int>>& counter() const { return count_; }

    // The tokens of the index prefetch and keep-alive workers (null while none runs).
    void setTokens(std::shared_ptr<AuxIOCancelToken> indexPrefetch, std::shared_ptr<AuxIOCancelToken> keepAlive) {
        platform::MutexLock lock(mutex_);
        indexPrefetchToken_ = std::move(indexPrefetch);
        keepAliveToken_ = std::move(keepAlive);
    }

    // --- scrub prefetch -------------------------------------------------------------------
    // Starts the scrub worker over io's file when none exists; its shadow
    // context opens the path io was attached with (fixed before io was
    // published, so any thread holding io may read it).
    void ensureScrub(const std::shared_ptr<LocalFileIO>& io);
    // A time target (container timeline, origin included) for the worker's
    // private shadow context; false when no worker exists.
    bool submitScrubTimeTarget(std::int64_t targetUs, bool forward);
    // Up to two byte ranges (more are ignored); false when no worker exists.
    bool submitScrubRanges(const ScrubPrefetchRange* ranges, int count);
    // Drops the queued scrub job; the job in flight sees the new generation and ends.
    void preemptScrub();
    // The scrub job submitted last (ranges empty for a time target).
    ScrubSubmission lastScrubSubmission() const;

    // --- index prefetch ---------------------------------------------------------------------
    // Once per open: the Cues of a Matroska file (or the tail of an MPEG
    // transport or program stream) of 32 MiB or more, read at idle I/O priority.
    void startIndexPrefetch(const std::shared_ptr<LocalFileIO>& io, bool matroska, bool tsOrPs);
    // The first call after an open stops the index prefetch for the rest of it.
    void preemptIndexPrefetch();
    // An unfinished index prefetch stops and may start again later.
    void deferIndexPrefetch();
    // A seek: the running index prefetch stops (it may not start again).
    void stopIndexPrefetch();
    // A new open may prefetch its index again.
    void allowIndexPrefetch() { indexPrefetchPreempted_.store(false); }
    bool indexPrefetchClaimed() const { return indexPrefetchClaimed_.load(); }
    bool indexPrefetchPreempted() const { return indexPrefetchPreempted_.load(); }

    // --- keep-alive ---------------------------------------------------------------------------
    // Once per open of a file of a network volume: reads 4 KiB whenever the
    // demuxer did no I/O (lastIoCell) for one period.
    void startKeepAlive(const std::shared_ptr<LocalFileIO>& io,
                        const std::shared_ptr<std::atomic<std::int64_t>>& lastIoCell);

    // Stops every worker; with forget they are forgotten too (close), so the
    // next open starts its own. Without, a stopped scrub worker stays
    // referenced so no new one starts until close.
    void stop(bool forget);

    // What the workers did since the demuxer was made (any thread).
    PrefetchStats stats() const { return counters_->snapshot(); }

private:
    const std::shared_ptr<const std::atomic<bool>> abort_;
    mutable platform::Mutex mutex_;
    std::shared_ptr<ScrubShared> scrub_ GUARDED_BY(mutex_);  // stays after an abort until close
    std::shared_ptr<AuxIOCancelToken> indexPrefetchToken_ GUARDED_BY(mutex_);
    std::shared_ptr<std::atomic<bool>> indexPrefetchDone_ GUARDED_BY(mutex_);
    std::shared_ptr<AuxIOCancelToken> keepAliveToken_ GUARDED_BY(mutex_);
    std::atomic<bool> indexPrefetchClaimed_{false};
    std::atomic<bool> indexPrefetchPreempted_{false};
    std::atomic<std::int64_t> indexPrefetchDeferrals_{0};
    std::atomic<bool> keepAliveStarted_{false};
    // Shared with the workers' places and job records so it outlives none of them.
    const std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
    const std::shared_ptr<PrefetchCounters> counters_ = std::make_shared<PrefetchCounters>();
};

}  // namespace qx
