// How planners reach the bytes of the source: the raw and patched readers of
// the file as stored, the read path's own local readers, the abandonable read
// path they share outside the open, and the counters debug mode reports.
#include "demux/Demuxer.hpp"

#include "demux/PlanCachedReader.hpp"
#include "io/IoSwitches.hpp"
#include "io/PatchedReader.hpp"
#include "platform/Clock.hpp"
#include "platform/RegularFile.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace qx {

namespace {

bool offsetRangeOk(std::int64_t offset, std::uint64_t length) {
    return offset >= 0 && length <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset);
}

std::int64_t rawPread(int fd, std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, static_cast<size_t>(length), offset);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? AVERROR(errno) : n;
    }
}

// Counts into the planner counters (reads and bytes always, their time in
// debug mode only).
PositionalReader counted(PositionalReader inner, PlanIOCounters* counters) {
    if (!counters) return inner;
    const bool timed = qxDebugEnabled();
    return [inner = std::move(inner), counters, timed](std::int64_t offset, std::uint8_t* buffer,
                                                       std::uint64_t length) {
        const std::int64_t t0 = timed ? platform::clock::uptimeMicros() : 0;
        const std::int64_t r = inner(offset, buffer, length);
        Demuxer::noteIORead(*counters, r, timed ? platform::clock::uptimeMicros() - t0 : 0);
        return r;
    };
}

bool sameFileOrGrown(const LocalFileIO& io) {
    struct stat st {};
    if (fstat(io.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto id = io.identity();
    return st.st_dev == id.device && static_cast<std::uint64_t>(st.st_ino) == id.inode && st.st_size >= id.size;
}

// The descriptor of the local I/O read directly (the open thread's way):
// AVERROR_EXIT once the demuxer aborts, -22 for bad ranges.
PositionalReader directReader(std::shared_ptr<LocalFileIO> io, std::shared_ptr<const std::atomic<bool>> abortFlag) {
    return [io = std::move(io), abortFlag = std::move(abortFlag)](std::int64_t offset, std::uint8_t* buffer,
                                                                   std::uint64_t length) -> std::int64_t {
        if (abortFlag && abortFlag->load()) return AVERROR_EXIT;
        if (!offsetRangeOk(offset, length)) return AVERROR(EINVAL);
        return rawPread(io->fd(), offset, buffer, length);
    };
}

// [offset, offset + length) copied out of libavformat's buffer when it holds
// them all: length, else -1. The buffer holds the bytes of the file offsets
// just below pb->pos, as libavformat's own seeks count them.
std::int64_t copyFromAvioBuffer(const AVIOContext* pb, std::int64_t offset, std::uint8_t* buffer,
                                std::uint64_t length) {
    if (!pb || pb->write_flag || !pb->buffer || !pb->buf_end || pb->buf_end <= pb->buffer) return -1;
    const std::int64_t held = pb->buf_end - pb->buffer;
    const std::int64_t start = pb->pos - held;
    if (start < 0 || offset < start || offset >= pb->pos || length > static_cast<std::uint64_t>(pb->pos - offset))
        return -1;
    std::memcpy(buffer, pb->buffer + (offset - start), static_cast<size_t>(length));
    return static_cast<std::int64_t>(length);
}

// The reader of the checks that run on the thread reading the packets: the
// bytes they judge were usually just read and still sit in libavformat's
// buffer (a file at rest is read straight into it) or in the read slots, so
// they are copied from there (a fragment check's dozen box headers were a
// system call each), and the few others (the header just past a slot) are
// read as the AVIO reads are, instead of through the reader thread (a
// hand-off each, and the thread started for a file that needs none). The
// format context is looked up at each read: the reader may be used only on
// this thread, while the call that made it runs, but a reopen swaps it.
PositionalReader onReadingThread(std::shared_ptr<LocalFileIO> io, PositionalReader fill,
                                 AVFormatContext* const* ctx, AVIOContext* const* avio) {
    return [io = std::move(io), fill = std::move(fill), ctx, avio](std::int64_t offset, std::uint8_t* buffer,
                                                                   std::uint64_t length) -> std::int64_t {
        if (!io->attached.load() || io->abortRequested()) return AVERROR_EXIT;
        std::int64_t n = LocalFileIO::kNotServed;
        if (length > 0 && io->avioBytesAreStored(offset, length)) {
            if (*ctx && (*ctx)->pb && (*ctx)->pb == *avio && copyFromAvioBuffer(*avio, offset, buffer, length) >= 0) {
                io->noteCheckReadFromAvioBuffer();
                return static_cast<std::int64_t>(length);
            }
            // Elsewhere in a file at rest (the first fragment check walks the
            // movie box and the index at the end, a box header at a time):
            // through the planners' blocks, one read for a run of headers.
            LocalFileIO* const raw = io.get();
            n = io->planCache().read(offset, buffer, length,
                                     [raw](std::int64_t at, std::uint8_t* into, std::uint64_t want) {
                                         return raw->readOnAvioThread(at, into, want);
                                     });
        } else {
            n = io->readOnAvioThread(offset, buffer, length);
        }
        return n != LocalFileIO::kNotServed ? n : fill(offset, buffer, length);
    };
}

// Opens a path for a planner without ever blocking: O_NONBLOCK, so a FIFO
// with no writer opens at once, then only a regular file is kept.
int openRegularForPlanner(const std::string& path, struct stat* st) {
    const int fd = platform::openRegularFile(path, *st);
    return fd >= 0 ? fd : -1;
}

}  // namespace

PositionalReader Demuxer::abandonableReader(std::shared_ptr<LocalFileIO> io, PlanIOCounters* counters) {
    // Reads go through the local I/O (its reader thread when it runs one), so
    // an abort or a reopen that closes it cuts them short.
    PositionalReader fill = counted(
        [io](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
            if (!io->attached.load() || io->abortRequested()) return AVERROR_EXIT;
            return io->readAt(offset, buffer, length, true);
        },
        counters);
    return [io = std::move(io), fill = std::move(fill)](std::int64_t offset, std::uint8_t* buffer,
                                                         std::uint64_t length) -> std::int64_t {
        if (!offsetRangeOk(offset, length)) return AVERROR(EINVAL);
        if (length == 0) return 0;
        if (!io->attached.load() || io->abortRequested()) return AVERROR_EXIT;
        return io->planCache().read(offset, buffer, length, fill);
    };
}

bool Demuxer::withFileReader(const std::string& path, const ReaderCallback& fn, bool validate) {
    const bool onOpenThread = source_.onOpenThread();
    auto current = currentLocalIO();

    if (current && current->fd() >= 0 && !onOpenThread) {
        if (aborted()) return false;
        PositionalReader reader = abandonableReader(current, &plan_.counters);
        if (source_.onOwnerThread()) reader = onReadingThread(current, std::move(reader), &ctx_, &source_.avio);
        fn(reader, current->size());
        return !aborted();
    }

    std::shared_ptr<LocalFileIO> source = current ? current : source_.opening();

    if (!source) {
        struct stat st {};
        const int fd = openRegularForPlanner(path, &st);
        if (fd < 0) return false;
        PositionalReader own = [fd](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
            if (!offsetRangeOk(offset, length)) return AVERROR(EINVAL);
            return rawPread(fd, offset, buffer, length);
        };
        fn(qxOpenPlanCachedReader(counted(std::move(own), &plan_.counters)), st.st_size);
        ::close(fd);
        return true;
    }

    if (aborted()) return false;
    if (!source->sourceUnchanged() && !(validate && sameFileOrGrown(*source))) return false;
    fn(qxOpenPlanCachedReader(counted(directReader(source, source_.abortFlag()), &plan_.counters)), source->size());
    if (aborted()) return false;
    if (source->sourceUnchanged()) return true;
    return validate && sameFileOrGrown(*source);
}

bool Demuxer::withPatchedFileReader(const ReaderCallback& fn) {
    // The overlay as it is now: a later install does not change what this
    // planner call sees.
    auto io = currentLocalIO();
    const qxresil::SharedPatchOverlay overlay = io ? io->patchOverlay() : nullptr;
    return withFileReader(
        path_,
        [&](const PositionalReader& reader, std::int64_t size) { fn(qxresil::patchedReader(reader, overlay), size); },
        false);
}

bool Demuxer::withLocalReader(const ReaderCallback& fn) {
    auto io = currentLocalIO();
    if (!io || io->fd() < 0 || io->size() < 1) return withFileReader(path_, fn, false);
    if (source_.onOpenThread()) {
        fn(counted(directReader(io, nullptr), &plan_.laneCounters), io->size());
        return true;
    }
    if (aborted()) return false;
    PositionalReader reader = abandonableReader(io, &plan_.laneCounters);
    if (source_.onOwnerThread()) reader = onReadingThread(io, std::move(reader), &ctx_, &source_.avio);
    fn(reader, io->size());
    return !aborted();
}

bool Demuxer::withPatchedLocalReader(const ReaderCallback& fn) {
    auto io = currentLocalIO();
    const qxresil::SharedPatchOverlay overlay = io ? io->patchOverlay() : nullptr;
    return withLocalReader(
        [&](const PositionalReader& reader, std::int64_t size) { fn(qxresil::patchedReader(reader, overlay), size); });
}

PlanMark Demuxer::planMark() const {
    PlanMark mark;
    mark.reads = plan_.counters.reads.load();
    mark.bytes = plan_.counters.bytes.load();
    mark.micros = plan_.counters.micros.load();
    mark.startMicros = platform::clock::uptimeMicros();
    return mark;
}

}  // namespace qx
