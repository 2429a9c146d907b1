// Attaching the engine's own file I/O to the demuxer's format context.
#include "demux/Demuxer.hpp"

#include "demux/IoBuffer.hpp"
#include "demux/VolumeKind.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"
#include "platform/RegularFile.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

namespace {

// The descriptor of a regular file at path, or minus an FFmpeg error.
int openRegularFile(const std::string& path, struct stat* st) {
    const int fd = platform::openRegularFile(path, *st);
    return fd >= 0 ? fd : AVERROR(-fd);
}

}  // namespace

bool Demuxer::attachLocalIO(const std::string& path, std::shared_ptr<LocalFileIO> previous) {
    lastAttachError_ = AVERROR(EINVAL);
    if (path.empty() || path.find("://") != std::string::npos || !ctx_) return false;

    int fd = -1;
    struct stat st {};
    if (previous) {
        lastAttachError_ = AVERROR(ESTALE);
        if (!previous->sourceUnchanged()) return false;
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
        renewPendingScanJob();
    }
    if (previous && !io->sourceUnchanged()) {
        lastAttachError_ = AVERROR(ESTALE);
        return false;
    }
    io->debugLog = qxDebugEnabled();
    io->deliveryWatch = [this](std::int64_t offset, const std::uint8_t* data, int length) {
        watchDelivery(offset, data, length);
    };
    if (!openPatches_.empty()) io->installOverlay(std::make_shared<const qxresil::PatchList>(openPatches_));

    const int bufferBytes = qxIoBufferBytes();
    io->setSlotCapacity(bufferBytes);
    auto* buffer = qxTakeIoBlock(static_cast<size_t>(bufferBytes));
    if (!buffer) {
        lastAttachError_ = AVERROR(ENOMEM);
        return false;
    }
    AVIOContext* avio =
        avio_alloc_context(buffer, bufferBytes, 0, io.get(), &LocalFileIO::avioRead, nullptr, &LocalFileIO::avioSeek);
    if (!avio) {
        qxGiveIoBlock(buffer, static_cast<size_t>(bufferBytes));
        lastAttachError_ = AVERROR(ENOMEM);
        return false;
    }
    avio_ = avio;
    io->lastIoCell = lastIoUs_;
    {
        platform::MutexLock lock(ioMutex_);
        localIO_ = io;
    }
    if (!qxIoInline() && !io->startReaderThread() && qxDebugEnabled())
        platform::log::printf("[DemuxIO] 读线程启动失败，退回内联 pread\n");

    ctx_->pb = avio_;
    ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
    lastAttachError_ = 0;
    return true;
}

void Demuxer::freeAvioContext(AVIOContext*& avio) {
    if (!avio) return;
    // libavformat may have replaced the buffer (always with av_malloc or
    // av_realloc memory of at least buffer_size bytes).
    if (avio->buffer && avio->buffer_size > 0)
        qxGiveIoBlock(avio->buffer, static_cast<size_t>(avio->buffer_size));
    else
        av_free(avio->buffer);
    avio->buffer = nullptr;
    avio_context_free(&avio);
}

void Demuxer::detachLocalIO() {
    freeAvioContext(avio_);
    std::shared_ptr<LocalFileIO> io;
    {
        platform::MutexLock lock(ioMutex_);
        io = std::move(localIO_);
    }
    if (io) io->detach();
}

std::shared_ptr<LocalFileIO> Demuxer::currentLocalIO() const {
    platform::MutexLock lock(ioMutex_);
    return localIO_;
}

std::int64_t Demuxer::fileSizeBytes() const {
    auto io = currentLocalIO();
    return io ? io->size() : 0;
}

IoStats Demuxer::ioStats() const {
    auto io = currentLocalIO();
    return io ? io->stats() : IoStats{};
}

void Demuxer::invalidateAvioBuffer() {
    if (!ctx_ || !ctx_->pb) return;
    AVIOContext* pb = ctx_->pb;
    // avio_flush on a reading context empties the buffer but leaves the
    // position at the end of what was buffered: the bytes not yet consumed
    // would be skipped. Seek back to where the reader stood so they are read
    // again, now through the current overlay.
    const std::int64_t tell = avio_tell(pb);
    avio_flush(pb);
    pb->eof_reached = 0;
    if (tell >= 0) avio_seek(pb, tell, SEEK_SET);
}

}  // namespace qx
