// How planners reach the bytes of the file as stored (no patches).
#include "demux/Demuxer.hpp"

#include "demux/PlanCachedReader.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace qx {

namespace {

// Lends a callback a positional reader over the stored bytes, with the file size, from one of
// three sources. Outside the open thread, withFileReader uses the current local I/O and its plan
// cache; on that thread, or with no current I/O, it reads the descriptor of the current or opening
// I/O directly; with neither, it opens the path itself. Offsets are checked before a read, errors
// come back as negative AVERROR codes, and debug mode counts the reads that get past the caches. A
// false result means that the callback did not run or that its findings should not be relied on.
bool offsetRangeOk(std::int64_t offset, std::uint64_t length) {
    // Subtracting from the maximum avoids the overflow that offset + length could cause; the sign
    // test must come first. An offset 10 below the maximum allows a length of 10 but not 11.
    return offset >= 0 && length <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset);
}

std::int64_t rawPread(int fd, std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, static_cast<size_t>(length), offset);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? AVERROR(errno) : n;
    }
}

// Counts into the planner counters in debug mode only.
PositionalReader counted(PositionalReader inner, PlanIOCounters* counters) {
    if (!qxDebugEnabled()) return inner;
    return [inner = std::move(inner), counters](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        const std::int64_t t0 = platform::clock::uptimeMicros();
        const std::int64_t r = inner(offset, buffer, length);
        counters->count(r, platform::clock::uptimeMicros() - t0);
        return r;
    };
}

bool sameFileOrGrown(const LocalFileIO& io) {
    struct stat st {};
    if (fstat(io.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto id = io.identity();
    // A file opened at 1000 bytes passes at 1500 and fails at 900.
    return st.st_dev == id.device && static_cast<std::uint64_t>(st.st_ino) == id.inode && st.st_size >= id.size;
}

}  // namespace

bool Demuxer::withFileReader(const std::string& path,
                             const std::function<void(const PositionalReader&, std::int64_t)>& fn, bool validate) {
    const bool onOpenThread = openThread_.load() == std::this_thread::get_id();
    auto current = currentLocalIO();

    if (current && current->fd() >= 0 && !onOpenThread) {
        if (aborted()) return false;
        // Outside an open: reads that give up as soon as the demuxer aborts,
        // through the reader thread, so small reads are served from the local
        // I/O's block cache rather than handed to that thread one by one.
        auto abortFlag = abort_;
        PositionalReader fill = counted(
            [current, abortFlag](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
                if (abortFlag->load()) return AVERROR_EXIT;
                return current->readAt(offset, buffer, length, true);
            },
            &planCounters_);
        PositionalReader abandonable = [current, abortFlag, fill = std::move(fill)](
                                           std::int64_t offset, std::uint8_t* buffer,
                                           std::uint64_t length) -> std::int64_t {
            if (!offsetRangeOk(offset, length)) return AVERROR(EINVAL);
            if (length == 0) return 0;
            if (abortFlag->load()) return AVERROR_EXIT;
            // Only fill is counted, so reads answered by the cache do not show in planCounters_.
            return current->planCache().read(offset, buffer, length, fill);
        };
        fn(abandonable, current->size());
        return !aborted();
    }

    std::shared_ptr<LocalFileIO> source = current;
    if (!source) {
        // The lock covers only the copy of the pointer; the shared ownership then keeps the I/O
        // alive while fn runs without the mutex.
        std::lock_guard lock(ioMutex_);
        source = openingIO_;
    }

    if (!source) {
        // O_NONBLOCK keeps the open of a FIFO from hanging until a writer appears; the S_ISREG
        // test below then rejects it.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return false;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return false;
        }
        PositionalReader own = [fd](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
            if (!offsetRangeOk(offset, length)) return AVERROR(EINVAL);
            return rawPread(fd, offset, buffer, length);
        };
        // The descriptor is closed right after this call, so fn must not keep the reader for later
        // use.
        fn(qxOpenPlanCachedReader(counted(std::move(own), &planCounters_)), st.st_size);
        ::close(fd);
        return true;
    }

    if (aborted()) return false;
    // An altered file is refused before any read, unless validate is set and it is the same file
    // at its old size or larger.
    if (!source->sourceUnchanged() && !(validate && sameFileOrGrown(*source))) return false;
    auto abortFlag = abort_;
    PositionalReader raw = [source, abortFlag](std::int64_t offset, std::uint8_t* buffer,
                                               std::uint64_t length) -> std::int64_t {
        if (abortFlag->load()) return AVERROR_EXIT;
        if (!offsetRangeOk(offset, length)) return AVERROR(EINVAL);
        return rawPread(source->fd(), offset, buffer, length);
    };
    fn(qxOpenPlanCachedReader(counted(std::move(raw), &planCounters_)), source->size());
    if (aborted()) return false;
    // Checked again because the file may have changed while fn was reading it.
    if (source->sourceUnchanged()) return true;
    return validate && sameFileOrGrown(*source);
}

}  // namespace qx
