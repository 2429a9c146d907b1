/*
 * Feeds libavformat from a private descriptor through read and seek callbacks. openFile() must
 * succeed before openFormat(), which sizes its buffer by the volume kind found there. Seeks only
 * move a logical position, and the next read brings the descriptor to it. The pause gate is asked
 * in both callbacks and around the open, so an interruption surfaces as AVERROR_EXIT.
 */
#include "caption-readers/QXCaptionFileInput.hpp"

#include "io/PrivateInput.hpp"
#include "demux/VolumeKind.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace qx {

int QXCaptionFileInput::openFile(const std::string& path) {
    close();
    // Non-blocking only for the open itself: a FIFO must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return AVERROR(errno);
    fd_ = fd;
    if (gate_.interrupted()) {
        close();
        return AVERROR_EXIT;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        // Saved before close(), which may overwrite errno.
        const int err = AVERROR(errno);
        close();
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        close();
        return S_ISDIR(st.st_mode) ? AVERROR(EISDIR) : AVERROR(EINVAL);
    }
    const int flags = fcntl(fd_, F_GETFL);
    // Later reads should wait for data as usual, so the flag needed for the open is taken off
    // again.
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    fileSize_ = st.st_size;
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (gate_.interrupted()) {
        close();
        return AVERROR_EXIT;
    }
    remote_ = qxIsRemoteVolume(fd_);
    ioPos_ = fdPos_ = 0;
    return 0;
}

int QXCaptionFileInput::openFormat(const std::string& path) {
    if (fd_ < 0) return AVERROR(EBADF);
    const int size = granule();
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(static_cast<std::size_t>(size)));
    if (!buffer) return AVERROR(ENOMEM);
    io_ = avio_alloc_context(buffer, size, 0, this, &QXCaptionFileInput::readPacket, nullptr,
                             &QXCaptionFileInput::seek);
    if (!io_) {
        // The buffer still belongs to this function until an I/O context has taken it.
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    ctx_ = avformat_alloc_context();
    if (!ctx_) {
        freeIo();
        return AVERROR(ENOMEM);
    }
    ctx_->pb = io_;
    ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx_->interrupt_callback.callback = &QXCaptionFileInput::interruptCallback;
    ctx_->interrupt_callback.opaque = &gate_;
    ctx_->io_open = refuseNestedOpen;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "0", 0);
    const int r = avformat_open_input(&ctx_, path.c_str(), nullptr, &options);
    // avformat_open_input leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    if (r < 0) {
        // avformat_open_input freed the format context; the I/O is ours.
        ctx_ = nullptr;
        freeIo();
        return r;
    }
    return 0;
}

void QXCaptionFileInput::freeIo() {
    // avio_context_free does not free the buffer, so it has to go first, while the context still
    // points to it.
    if (io_) av_freep(&io_->buffer);  // libavformat may have replaced the buffer
    avio_context_free(&io_);
}

void QXCaptionFileInput::close() {
    // The order matters: the format context uses the I/O context, whose callbacks use the
    // descriptor, so they are closed from the outside in.
    if (ctx_) avformat_close_input(&ctx_);  // leaves a custom I/O context alone
    freeIo();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fileSize_ = 0;
    ioPos_ = fdPos_ = 0;
}

int QXCaptionFileInput::pendingIoError() const {
    if (!ctx_ || !ctx_->pb) return 0;
    const int err = ctx_->pb->error;
    return err < 0 && err != AVERROR_EOF ? err : 0;
}

void QXCaptionFileInput::clearIoError() {
    if (ctx_ && ctx_->pb) ctx_->pb->error = 0;
}

int QXCaptionFileInput::interruptCallback(void* opaque) {
    return static_cast<QXCaptionPauseGate*>(opaque)->interrupted() ? 1 : 0;
}

int QXCaptionFileInput::readPacket(void* opaque, std::uint8_t* buffer, int size) {
    return static_cast<QXCaptionFileInput*>(opaque)->read(buffer, size);
}

std::int64_t QXCaptionFileInput::seek(void* opaque, std::int64_t offset, int whence) {
    return static_cast<QXCaptionFileInput*>(opaque)->seekTo(offset, whence);
}

int QXCaptionFileInput::read(std::uint8_t* buffer, int size) {
    if (gate_.interrupted()) return AVERROR_EXIT;
    if (fd_ < 0) return AVERROR(EIO);
    if (size <= 0) return 0;
    // Skips the system call for sequential reads and for seeks that end up where the descriptor
    // already stands.
    if (ioPos_ != fdPos_) {
        if (lseek(fd_, ioPos_, SEEK_SET) < 0) return AVERROR(errno);
        fdPos_ = ioPos_;
    }
    // Capping each read at one granule brings control back to the gate between chunks, even for a
    // large request.
    const auto want = static_cast<std::size_t>(std::min(size, granule()));
    ssize_t got;
    for (;;) {
        got = ::read(fd_, buffer, want);
        if (got >= 0) break;
        // A signal only restarts the read, but the gate is asked again first so that an abort is
        // not missed.
        if (errno != EINTR) return AVERROR(errno);
        if (gate_.interrupted()) return AVERROR_EXIT;
    }
    if (got == 0) {
        // Short of the size seen at open: the file shrank under us.
        return ioPos_ < fileSize_ ? AVERROR(EIO) : AVERROR_EOF;
    }
    ioPos_ += got;
    fdPos_ += got;
    // Close() does not reset this count, so it runs on across reopened files.
    bytesRead_.fetch_add(got, std::memory_order_relaxed);
    return static_cast<int>(got);
}

std::int64_t QXCaptionFileInput::seekTo(std::int64_t offset, int whence) {
    if (gate_.interrupted()) return AVERROR_EXIT;
    whence &= ~AVSEEK_FORCE;
    // A size query answers with the size seen at open and moves nothing.
    if (whence == AVSEEK_SIZE) return fileSize_;
    std::int64_t base;
    switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = ioPos_; break;
        case SEEK_END: base = fileSize_; break;
        default: return AVERROR(EINVAL);
    }
    std::int64_t target;
    // From position 1000 an offset of -1500 gives -500 and is refused with ioPos_ unchanged. A
    // target past the end is accepted, and the next read there reports end of file.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
    ioPos_ = target;  // the descriptor follows on the next read
    return target;
}

}  // namespace qx
