// The demuxer's background readers: starting the scrub prefetch, index
// prefetch and keep-alive workers (their bodies are in ScrubPrefetchWorker.cpp,
// IndexPrefetchWorker.cpp and KeepAliveWorker.cpp), handing the scrub worker
// its jobs, preempting, deferring and stopping them.
#include "demux/DemuxWorkers.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Env.hpp"
#include "platform/ThreadSafety.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace qx {

namespace {

// Smaller files are read quickly enough by the seek itself.
constexpr std::int64_t kIndexPrefetchMinFileBytes = 32 * 1024 * 1024;

// The environment is read at the first call and the answer kept for the process, so setting the
// variable later changes nothing.
bool noCueSparseFromEnvironment() {
    static const bool on = platform::env::present("QX_NO_CUESPARSE");
    return on;
}

}  // namespace

// Admission and opening the descriptor run without mutex_, so two callers can both get past the
// first check. The second check under mutex_ lets one of them publish scrub_; the other closes its
// descriptor and its place goes back on return.
void DemuxWorkers::ensureScrub(const std::shared_ptr<LocalFileIO>& io) {
    {
        platform::MutexLock lock(mutex_);
        if (scrub_) return;
    }
    if (!io) return;
    AuxWorkerPlace place = admit("scrub");
    if (!place.admitted()) return;
    const int fd = qxOpenWorkerDescriptor(io->fd());
    if (fd < 0) return;
    auto shared = std::make_shared<ScrubShared>();
    shared->fd = fd;
    shared->path = io->openedPath;

    // Held across the thread's start and the publication: a stop that takes mutex_ afterwards
    // finds scrub_ set, and an abort raised before this point is seen by the check below.
    platform::MutexLock lock(mutex_);
    if (abort_->load() || scrub_) {
        ::close(fd);
        return;
    }
    try {
        std::thread(runScrubWorker, shared, std::move(place), counters_, count_).detach();
    } catch (const std::system_error&) {
        ::close(fd);  // the place went with the thread's arguments
        return;
    }
    scrub_ = std::move(shared);
}

bool DemuxWorkers::submitScrubTimeTarget(std::int64_t targetUs, bool forward) {
    // The local reference keeps the worker's record alive after mutex_ is released, even if
    // stop(true) drops scrub_ meanwhile. mutex_ and the record's own mutex are never held together
    // here.
    std::shared_ptr<ScrubShared> w;
    {
        platform::MutexLock lock(mutex_);
        w = scrub_;
    }
    if (!w) return false;
    {
        platform::MutexLock lock(w->mutex);
        w->targetUs = targetUs;
        w->targetForward = forward;
        // A job is either a time target or ranges: zero ranges here, and a target of -1 in
        // submitScrubRanges, keep the previous job's other half from being taken along.
        w->rangeCount = 0;
        w->generation.fetch_add(1);
    }
    w->cv.notifyAll();
    platform::MutexLock lock(counters_->lastMutex);
    counters_->last = ScrubSubmission{{}, targetUs, forward};
    return true;
}

bool DemuxWorkers::submitScrubRanges(const ScrubPrefetchRange* ranges, int count) {
    std::shared_ptr<ScrubShared> w;
    {
        platform::MutexLock lock(mutex_);
        w = scrub_;
    }
    if (!w) return false;
    // A negative count becomes 0 and one above kScrubMaxRanges is cut to it, so the copy stays
    // inside w->ranges; the caller's array must hold at least n entries.
    const int n = std::clamp(count, 0, kScrubMaxRanges);
    {
        platform::MutexLock lock(w->mutex);
        for (int i = 0; i < n; ++i) w->ranges[i] = ranges[i];
        w->rangeCount = n;
        w->targetUs = -1;
        w->generation.fetch_add(1);
    }
    w->cv.notifyAll();
    platform::MutexLock lock(counters_->lastMutex);
    counters_->last = ScrubSubmission{std::vector<ScrubPrefetchRange>(ranges, ranges + n), -1, false};
    return true;
}

void DemuxWorkers::preemptScrub() {
    std::shared_ptr<ScrubShared> w;
    {
        platform::MutexLock lock(mutex_);
        w = scrub_;
    }
    if (!w) return;
    // No signal: the worker finds nothing new to do; a job in flight sees the
    // new generation before its next read and ends.
    platform::MutexLock lock(w->mutex);
    w->rangeCount = 0;
    w->targetUs = -1;
    w->generation.fetch_add(1);
}

ScrubSubmission DemuxWorkers::lastScrubSubmission() const {
    platform::MutexLock lock(counters_->lastMutex);
    return counters_->last;
}

void DemuxWorkers::startIndexPrefetch(const std::shared_ptr<LocalFileIO>& io, bool matroska, bool tsOrPs) {
    if (!io || indexPrefetchPreempted_.load()) return;
    // Read before the slow steps below. If deferIndexPrefetch runs during them, say raising the
    // count from 3 to 4, the comparison under mutex_ fails and this start gives up without
    // claiming.
    const std::int64_t deferrals = indexPrefetchDeferrals_.load();
    if ((!matroska && !tsOrPs) || io->size() < kIndexPrefetchMinFileBytes) {
        // An unsuitable file is claimed without a worker, so indexPrefetchClaimed() reports it as
        // dealt with. A file of exactly 32 MiB is not too small.
        indexPrefetchClaimed_.store(true);
        return;
    }
    if (indexPrefetchClaimed_.load()) return;
    AuxWorkerPlace place = admit("index-prefetch");
    // A full quota, like a failed descriptor below, leaves the claim down, so a later call can try
    // again.
    if (!place.admitted()) return;
    const int fd = qxOpenWorkerDescriptor(io->fd());
    if (fd < 0) return;
    auto token = std::make_shared<AuxIOCancelToken>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        platform::MutexLock lock(mutex_);
        // The exchange must stay last: it runs only when the other tests let the start through, so
        // a refused start does not use up the claim.
        if (abort_->load() || indexPrefetchPreempted_.load() || indexPrefetchDeferrals_.load() != deferrals ||
            indexPrefetchClaimed_.exchange(true)) {
            ::close(fd);
            return;
        }
        // Published before the thread exists, so a stop arriving in between already reaches the
        // token the worker will be given.
        indexPrefetchToken_ = token;
        indexPrefetchDone_ = done;
    }
    IndexPrefetchJob job;
    job.fd = fd;
    job.fileSize = io->size();
    job.token = token;
    job.doneFlag = done;
    job.debug = qxDebugEnabled();
    job.tsOrPs = tsOrPs;
    job.noCueSparse = noCueSparseFromEnvironment();
    job.place = std::move(place);
    job.counters = counters_;
    try {
        std::thread(runIndexPrefetchWorker, std::move(job)).detach();
    } catch (const std::system_error&) {
        ::close(fd);
        platform::MutexLock lock(mutex_);
        // Another call may have replaced the token since it was published; only this start's own
        // is dropped.
        if (indexPrefetchToken_ == token) indexPrefetchToken_.reset();
        indexPrefetchClaimed_.store(false);
    }
}

void DemuxWorkers::preemptIndexPrefetch() {
    // The flag goes up before stopIndexPrefetch takes mutex_. A concurrent start therefore either
    // sees the flag under mutex_ or has already published its token for the stop to find.
    if (indexPrefetchPreempted_.exchange(true)) return;
    stopIndexPrefetch();
}

void DemuxWorkers::stopIndexPrefetch() {
    std::shared_ptr<AuxIOCancelToken> token;
    {
        platform::MutexLock lock(mutex_);
        token = indexPrefetchToken_;
    }
    qxStopAuxWorker(token);
}

void DemuxWorkers::deferIndexPrefetch() {
    // Counted before mutex_ is taken, so a start still preparing its job notices the deferral even
    // though it has no token to stop yet.
    indexPrefetchDeferrals_.fetch_add(1);
    std::shared_ptr<AuxIOCancelToken> token;
    {
        platform::MutexLock lock(mutex_);
        // A finished prefetch keeps its claim, so it is not run a second time.
        if (indexPrefetchDone_ && indexPrefetchDone_->load()) return;
        token = std::move(indexPrefetchToken_);
        indexPrefetchClaimed_.store(false);
    }
    qxStopAuxWorker(token);
}

void DemuxWorkers::startKeepAlive(const std::shared_ptr<LocalFileIO>& io,
                                  const std::shared_ptr<std::atomic<std::int64_t>>& lastIoCell) {
    if (!io) return;
    AuxWorkerPlace place = admit("keepalive");
    if (!place.admitted()) return;
    // Tested after admission, so a refused place does not use up the one start per open.
    if (keepAliveStarted_.exchange(true)) return;  // the place goes back here
    const int fd = qxOpenWorkerDescriptor(io->fd());
    if (fd < 0) return;
    auto token = std::make_shared<AuxIOCancelToken>();
    {
        platform::MutexLock lock(mutex_);
        if (abort_->load()) {
            ::close(fd);
            return;
        }
        keepAliveToken_ = token;
    }
    KeepAliveJob job;
    job.fd = fd;
    job.fileSize = io->size();
    job.token = token;
    job.periodMs = qxKeepAlivePeriodMs();
    job.debug = qxDebugEnabled();
    job.place = std::move(place);
    job.lastIoCell = lastIoCell;
    job.counters = counters_;
    struct stat st {};
    // Device 0 stands for unknown when fstat fails; the worker is started all the same.
    job.device = fstat(fd, &st) == 0 ? static_cast<std::int32_t>(st.st_dev) : 0;
    try {
        std::thread(runKeepAliveWorker, std::move(job)).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

// References are taken under mutex_ and the workers stopped after it is released. With forget the
// members are moved out and left null, and the claim and started flags are lowered only after the
// matching stop call.
void DemuxWorkers::stop(bool forget) {
    std::shared_ptr<AuxIOCancelToken> indexPrefetch, keepAlive;
    std::shared_ptr<ScrubShared> scrub;
    {
        platform::MutexLock lock(mutex_);
        if (forget) {
            indexPrefetch = std::move(indexPrefetchToken_);
            keepAlive = std::move(keepAliveToken_);
            scrub = std::move(scrub_);
            indexPrefetchDone_.reset();
        } else {
            indexPrefetch = indexPrefetchToken_;
            keepAlive = keepAliveToken_;
            scrub = scrub_;
        }
    }
    qxStopAuxWorker(indexPrefetch);
    if (forget) indexPrefetchClaimed_.store(false);
    qxStopAuxWorker(keepAlive);
    if (forget) keepAliveStarted_.store(false);
    if (scrub) {
        {
            platform::MutexLock lock(scrub->mutex);
            // Set under the worker's mutex so that a waiter testing it under that mutex cannot
            // miss the change between its test and its wait.
            scrub->stop.store(true);
        }
        scrub->cv.notifyAll();
        qxStopAuxWorker(scrub->readToken);
        qxStopAuxWorker(scrub->assistToken);
    }
}

}  // namespace qx
