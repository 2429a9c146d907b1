// The index prefetch of the demuxer: once per open, large Matroska and MPEG
// transport or program streams have the bytes of their seek index read ahead
// (IndexPrefetchWorker.cpp), so the first seek does not wait for them. A seek
// preempts it for the rest of the open; a timeline hover defers it.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace qx {

namespace {

// Smaller files are read quickly enough by the seek itself.
constexpr std::int64_t kIndexPrefetchMinFileBytes = 32 * 1024 * 1024;

bool noCueSparseFromEnvironment() {
    static const bool on = platform::env::present("QX_NO_CUESPARSE");
    return on;
}

}  // namespace

void Demuxer::prefetchIndexRegionAsync() {
    const std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io || indexPrefetchPreempted_.load()) return;
    const std::int64_t deferrals = indexPrefetchDeferrals_.load();
    const bool tsOrPs = isMpegTsOrPs_;
    if ((!isMatroska_ && !tsOrPs) || io->size() < kIndexPrefetchMinFileBytes) {
        indexPrefetchClaimed_.store(true);
        return;
    }
    if (indexPrefetchClaimed_.load()) return;
    AuxWorkerPlace place = admitAuxWorker("index-prefetch");
    if (!place.admitted()) return;
    const int fd = qxOpenWorkerDescriptor(io->fd());
    if (fd < 0) return;
    auto token = std::make_shared<AuxIOCancelToken>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        platform::MutexLock lock(workerMutex_);
        if (source_.aborted() || indexPrefetchPreempted_.load() || indexPrefetchDeferrals_.load() != deferrals ||
            indexPrefetchClaimed_.exchange(true)) {
            ::close(fd);
            return;
        }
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
    job.counters = prefetchCounters_;
    try {
        std::thread(runIndexPrefetchWorker, std::move(job)).detach();
    } catch (const std::system_error&) {
        ::close(fd);
        platform::MutexLock lock(workerMutex_);
        if (indexPrefetchToken_ == token) indexPrefetchToken_.reset();
        indexPrefetchClaimed_.store(false);
    }
}

void Demuxer::preemptIndexPrefetch() {
    if (indexPrefetchPreempted_.exchange(true)) return;
    std::shared_ptr<AuxIOCancelToken> token;
    {
        platform::MutexLock lock(workerMutex_);
        token = indexPrefetchToken_;
    }
    qxStopAuxWorker(token);
}

void Demuxer::deferIndexPrefetch() {
    indexPrefetchDeferrals_.fetch_add(1);
    std::shared_ptr<AuxIOCancelToken> token;
    {
        platform::MutexLock lock(workerMutex_);
        if (indexPrefetchDone_ && indexPrefetchDone_->load()) return;
        token = std::move(indexPrefetchToken_);
        indexPrefetchClaimed_.store(false);
    }
    qxStopAuxWorker(token);
}

}  // namespace qx
