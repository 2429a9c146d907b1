// The demuxer's source I/O: attaching the engine's own file I/O, the abort
// that reaches every reader, and the growth state of the source.
#include "demux/DemuxSourceIO.hpp"

#include "demux/IoBuffer.hpp"
#include "demux/VolumeKind.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/RegularFile.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qx {

namespace {

// The descriptor of a regular file at path, or minus an FFmpeg error.
int openRegularFile(const std::string& path, struct stat* st) {
    const int fd = platform::openRegularFile(path, *st);
    // A failure arrives as a negative errno, so -fd is the positive code AVERROR expects: -2
    // (ENOENT) becomes AVERROR(2).
    return fd >= 0 ? fd : AVERROR(-fd);
}

}  // namespace

// The test captures its own reference to the flag, so copies of it stay valid after this object is
// gone. It depends on abort_ being declared before abortFn_, since members are initialised in
// declaration order.
DemuxSourceIO::DemuxSourceIO() : abortFn_([flag = abort_] { return flag->load(); }) {}

void DemuxSourceIO::raiseAbort() {
    // The flag goes up before the kick, so a system call that returns interrupted finds it already
    // set.
    abort_->store(true);
    // A thread inside open may sit in a system call of its own.
    openThreadSignal_.kick();
}

void DemuxSourceIO::abortReaders() {
    // Each reference is taken under the lock and used after its release, which keeps the local I/O
    // alive if the owner swaps it meanwhile. During an open both may be the same object.
    if (auto io = current()) io->requestAbort();
    if (auto io = opening()) io->requestAbort();
}

void DemuxSourceIO::beginOpen() {
    abort_->store(false);
    openThread_.store(std::this_thread::get_id());
    ownerThread_.store(std::this_thread::get_id());
    avioFlushPending_.store(false);  // a flush asked for the closed context
    // A new file: nothing of it was parsed again yet.
    lastStructuralRefresh = StructuralRefresh{};
    growthReopenFailures = 0;
    growthReopenFailedUs = 0;
    mp4BoxesWholeTo = 0;
    openThreadSignal_.enter();
}

void DemuxSourceIO::endOpen() {
    std::shared_ptr<LocalFileIO> io;
    {
        platform::MutexLock lock(ioMutex_);
        // Moving the pointer out makes a repeated call harmless: the second finds null and skips
        // the store.
        io = std::move(openingIO_);
    }
    if (io) io->openingSource.store(false);
    openThreadSignal_.leave();
    // A default id belongs to no running thread, so onOpenThread() and openRunning() both turn
    // false.
    openThread_.store(std::thread::id());
}

void DemuxSourceIO::markCurrentOpening() {
    platform::MutexLock lock(ioMutex_);
    if (localIO_) localIO_->openingSource.store(true);
    openingIO_ = localIO_;
}

void DemuxSourceIO::endOpeningSource() {
    platform::MutexLock lock(ioMutex_);
    // openingIO_ stays set here, so abortReaders() can still reach it until endOpen().
    if (openingIO_) openingIO_->openingSource.store(false);
}

bool DemuxSourceIO::attach(const std::string& path, const std::shared_ptr<LocalFileIO>& previous,
                           const qxresil::PatchList& patches,
                           std::function<void(std::int64_t, const std::uint8_t*, int)> deliveryWatch) {
    lastAttachError_ = AVERROR(EINVAL);
    if (path.empty() || path.find("://") != std::string::npos) return false;

    int fd = -1;
    struct stat st {};
    if (previous) {
        // ESTALE also stands for the fstat and regular-file failures below; only a failed
        // duplication replaces it with its own errno.
        lastAttachError_ = AVERROR(ESTALE);
        if (!previous->sourceUnchanged()) return false;
        // Duplicating the descriptor keeps the same file open even if the path now names another
        // one.
        fd = fcntl(previous->fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            lastAttachError_ = AVERROR(errno);
            return false;
        }
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return false;
        }
    } else {
        fd = openRegularFile(path, &st);
        if (fd < 0) {
            lastAttachError_ = fd;
            return false;
        }
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    remoteVolume_.store(false);
    const bool remote = qxIsRemoteVolume(fd);
    remoteVolume_.store(remote);

    // A reattach keeps the earlier identity instead of taking a fresh one from st, so later change
    // checks still compare with the file first opened.
    const LocalFileIO::Identity identity = previous ? previous->identity() : LocalFileIO::Identity::of(st);
    auto io = std::make_shared<LocalFileIO>(fd, identity, abort_);
    io->localVolume = !remote;
    io->remoteVolume = remote;
    io->openedPath = path;
    io->growthPub = growthPub_;
    {
        platform::MutexLock lock(growthMutex_);
        io->growthYield = growthYield_;
    }
    if (previous) {
        io->copyGrowthFrom(*previous);
    } else {
        io->startGrowthBaseline(st);
        // This reads remoteVolume_, set above, and takes growthMutex_ itself, so it must run after
        // the block that holds that lock.
        renewPendingScanJob();
    }
    // Second check: the file may have changed between the first one and the copying of the growth
    // state.
    if (previous && !io->sourceUnchanged()) {
        lastAttachError_ = AVERROR(ESTALE);
        return false;
    }
    io->debugLog = qxDebugEnabled();
    io->deliveryWatch = std::move(deliveryWatch);
    if (!patches.empty()) io->installOverlay(std::make_shared<const qxresil::PatchList>(patches));

    const int bufferBytes = qxIoBufferBytes();
    io->setSlotCapacity(bufferBytes);
    auto* buffer = qxTakeIoBlock(static_cast<size_t>(bufferBytes));
    if (!buffer) {
        lastAttachError_ = AVERROR(ENOMEM);
        return false;
    }
    // The context is read-only and holds a bare pointer to io; the reference stored by
    // setCurrent() keeps that pointer valid.
    AVIOContext* context =
        avio_alloc_context(buffer, bufferBytes, 0, io.get(), &LocalFileIO::avioRead, nullptr, &LocalFileIO::avioSeek);
    if (!context) {
        qxGiveIoBlock(buffer, static_cast<size_t>(bufferBytes));
        lastAttachError_ = AVERROR(ENOMEM);
        return false;
    }
    avio = context;
    io->lastIoCell = lastIoUs_;
    setCurrent(io);
    // A reader thread that fails to start does not fail the attach.
    if (!qxIoInline() && !io->startReaderThread() && qxDebugEnabled())
        platform::log::printf("[DemuxIO] 读线程启动失败，退回内联 pread\n");
    lastAttachError_ = 0;
    return true;
}

void DemuxSourceIO::freeAvioContext(AVIOContext*& context) {
    if (!context) return;
    // libavformat may have replaced the buffer (always with av_malloc or
    // av_realloc memory of at least buffer_size bytes).
    if (context->buffer && context->buffer_size > 0)
        qxGiveIoBlock(context->buffer, static_cast<size_t>(context->buffer_size));
    else
        av_free(context->buffer);
    // The buffer has been given back by now, so no stale pointer is left in the struct; the free
    // then nulls the caller's pointer through the reference.
    context->buffer = nullptr;
    avio_context_free(&context);
}

void DemuxSourceIO::detach() {
    // The context goes first because it points at the local I/O without owning it.
    freeAvioContext(avio);
    std::shared_ptr<LocalFileIO> io;
    {
        platform::MutexLock lock(ioMutex_);
        io = std::move(localIO_);
    }
    if (io) io->detach();
}

std::int64_t DemuxSourceIO::fileSizeBytes() const {
    auto io = current();
    return io ? io->size() : 0;
}

IoStats DemuxSourceIO::ioStats() const {
    auto io = current();
    return io ? io->stats() : IoStats{};
}

SourceGrowthSnapshot DemuxSourceIO::growthState() const {
    return snapshotOf(*growthPub_, platform::clock::uptimeMicros());
}

void DemuxSourceIO::renewPendingScanJob() {
    auto job = std::make_shared<PendingScanJob>();
    job->remote = remoteVolume_.load();
    job->growthPub = growthPub_;
    platform::MutexLock lock(growthMutex_);
    // Workers may still hold the old job, so it is cancelled before being replaced.
    if (pendingScanJob_) pendingScanJob_->cancelled.store(true);
    pendingScanJob_ = std::move(job);
    byteTimeMapCaptured = false;
}

std::shared_ptr<PendingScanJob> DemuxSourceIO::pendingScanJob(const std::string& fallbackPath) {
    const std::string path = currentPath();
    platform::MutexLock lock(growthMutex_);
    if (!pendingScanJob_) {
        pendingScanJob_ = std::make_shared<PendingScanJob>();
        pendingScanJob_->remote = remoteVolume_.load();
        pendingScanJob_->growthPub = growthPub_;
    }
    // Lock order is growthMutex_, then the job's mutex.
    platform::MutexLock jobLock(pendingScanJob_->mutex);
    if (!path.empty())
        pendingScanJob_->path = path;
    else if (pendingScanJob_->path.empty())
        pendingScanJob_->path = fallbackPath;
    return pendingScanJob_;
}

std::int64_t DemuxSourceIO::growthResumeUs(int videoIndex) const {
    std::int64_t resumeUs = -1;
    // With videoIndex 0, times {3000000, 5000000} give 3000000, while {-1, 5000000} fall through
    // to the maximum, 5000000.
    if (videoIndex >= 0 && static_cast<std::size_t>(videoIndex) < streamMaxUs_.size())
        resumeUs = streamMaxUs_[static_cast<std::size_t>(videoIndex)];
    if (resumeUs < 0)
        for (std::int64_t us : streamMaxUs_) resumeUs = std::max(resumeUs, us);
    return resumeUs;
}

}  // namespace qx
