// The remote-volume keep-alive of the demuxer: while a file of a network
// volume is open, a worker (KeepAliveWorker.cpp) touches the volume with a
// small read whenever playback has not read for one period, so the first read
// after a pause does not stall on a cold connection.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace qx {

void Demuxer::startVolumeKeepAliveIfNeeded() {
    const std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io || !source_.remoteVolume()) return;
    AuxWorkerPlace place = admitAuxWorker("keepalive");
    if (!place.admitted()) return;
    if (keepAliveStarted_.exchange(true)) return;  // the place goes back here
    const int fd = qxOpenWorkerDescriptor(io->fd());
    if (fd < 0) return;
    auto token = std::make_shared<AuxIOCancelToken>();
    {
        platform::MutexLock lock(workerMutex_);
        if (source_.aborted()) {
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
    job.lastIoCell = source_.lastIoCell();
    job.counters = prefetchCounters_;
    struct stat st {};
    job.device = fstat(fd, &st) == 0 ? static_cast<std::int32_t>(st.st_dev) : 0;
    try {
        std::thread(runKeepAliveWorker, std::move(job)).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

}  // namespace qx
