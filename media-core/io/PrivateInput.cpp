#include "io/PrivateInput.hpp"

#include "platform/Log.hpp"
#include "platform/RegularFile.hpp"
#include "platform/UniqueFd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

namespace qx {

int refuseNestedOpen(AVFormatContext*, AVIOContext** pb, const char* url, int, AVDictionary**) {
    if (pb) *pb = nullptr;
    if (platform::log::debugEnabled()) platform::log::printf("[Demux] 拒绝嵌套打开: %s\n", url ? url : "?");
    return AVERROR(EPERM);
}

namespace {

constexpr int kPatchedBufferBytes = 32768;

// The file behind a private input: its own descriptor (opened once, checked
// on that descriptor), the patches if any, and the read position. Belongs to
// the context's thread.
struct PatchedFile {
    platform::UniqueFd fd;
    qxresil::SharedPatchOverlay overlay;  // null: the file as it stands
    std::int64_t physical = 0;  // the file's size at the open (without patches: at the last look)
    std::int64_t logical = 0;   // the readable end: the size or the end of the furthest patch
    std::int64_t pos = 0;
    AVIOInterruptCB cb{};
};

// Without patches the file is read as it stands, so a file still being
// written shows what has been written since the open, as the file protocol
// would; patches were planned against the size at the open and keep it.
void refreshSize(PatchedFile& f) {
    if (f.overlay) return;
    struct stat st {};
    if (::fstat(f.fd.get(), &st) == 0) f.physical = f.logical = st.st_size;
}

int readPatched(void* opaque, std::uint8_t* buffer, int size) {
    auto* f = static_cast<PatchedFile*>(opaque);
    if (f->cb.callback && f->cb.callback(f->cb.opaque)) return AVERROR_EXIT;
    if (f->pos + size > f->logical) refreshSize(*f);
    const std::int64_t n = std::min<std::int64_t>(size, f->logical - f->pos);
    if (n <= 0) return AVERROR_EOF;
    const std::int64_t stored = std::clamp<std::int64_t>(f->physical - f->pos, 0, n);
    std::int64_t got = 0;
    while (got < stored) {
        const ssize_t r = ::pread(f->fd.get(), buffer + got, static_cast<std::size_t>(stored - got), f->pos + got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return AVERROR(errno);
        if (r == 0) break;  // the file shrank: what is missing reads as zeros
        got += r;
    }
    std::memset(buffer + got, 0, static_cast<std::size_t>(n - got));
    if (f->overlay) f->overlay->lay(f->pos, buffer, n);
    f->pos += n;
    return static_cast<int>(n);
}

std::int64_t seekPatched(void* opaque, std::int64_t offset, int whence) {
    auto* f = static_cast<PatchedFile*>(opaque);
    if (whence & AVSEEK_SIZE) {
        refreshSize(*f);
        return f->logical;
    }
    std::int64_t to = -1;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: to = offset; break;
    case SEEK_CUR: to = f->pos + offset; break;
    case SEEK_END:
        refreshSize(*f);
        to = f->logical + offset;
        break;
    default: return AVERROR(EINVAL);
    }
    if (to < 0) return AVERROR(EINVAL);
    f->pos = to;
    return to;
}

// An I/O context over path with the patches (if any) laid over every read.
int openPatchedFile(AVIOContext** pb, const std::string& path, const AVIOInterruptCB& cb,
                    qxresil::SharedPatchOverlay overlay) {
    struct stat st {};
    const int fd = platform::openRegularFile(path, st);
    if (fd < 0) return AVERROR(fd == -EISDIR ? EINVAL : -fd);
    auto* file = new (std::nothrow) PatchedFile;
    if (!file) {
        ::close(fd);
        return AVERROR(ENOMEM);
    }
    file->fd.reset(fd);
    file->physical = st.st_size;
    file->logical = overlay ? overlay->furthestEnd(st.st_size) : st.st_size;
    file->overlay = std::move(overlay);
    file->cb = cb;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kPatchedBufferBytes));
    *pb = buffer ? avio_alloc_context(buffer, kPatchedBufferBytes, 0, file, readPatched, nullptr, seekPatched) : nullptr;
    if (!*pb) {
        av_free(buffer);
        delete file;
        return AVERROR(ENOMEM);
    }
    return 0;
}

void closeIo(AVIOContext** pb) {
    if (!*pb) return;
    delete static_cast<PatchedFile*>((*pb)->opaque);
    av_freep(&(*pb)->buffer);
    avio_context_free(pb);
}

}  // namespace

int openPrivateInput(AVFormatContext** ctx, const std::string& path, int (*interrupt)(void*), void* opaque,
                     AVDictionary** options, qxresil::SharedPatchOverlay patches) {
    *ctx = nullptr;
    AVIOInterruptCB cb{interrupt, opaque};
    AVIOContext* pb = nullptr;
    // One non-blocking open, checked on the descriptor it reads: a path
    // looked at first and opened after could be swapped for a FIFO in
    // between, and the open would then wait for a writer.
    int ret = openPatchedFile(&pb, path, cb, std::move(patches));
    if (ret < 0) return ret;
    AVFormatContext* c = avformat_alloc_context();
    if (!c) {
        closeIo(&pb);
        return AVERROR(ENOMEM);
    }
    c->pb = pb;
    c->flags |= AVFMT_FLAG_CUSTOM_IO;
    c->interrupt_callback = cb;
    c->io_open = refuseNestedOpen;
    ret = avformat_open_input(&c, path.c_str(), nullptr, options);  // frees c on failure, never pb
    if (ret < 0) {
        closeIo(&pb);
        return ret;
    }
    *ctx = c;
    return 0;
}

void closePrivateInput(AVFormatContext** ctx) {
    if (!ctx || !*ctx) return;
    AVIOContext* pb = (*ctx)->pb;
    avformat_close_input(ctx);
    closeIo(&pb);
}

}  // namespace qx
