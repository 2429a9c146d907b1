// The index prefetch worker "qx.demux.index-prefetch": reads a Matroska
// file's head and its Cues element, or a blind stretch at the end of the file
// (MPEG-TS and MPEG-PS: 1 MiB; Matroska whose Cues cannot be located: 8 MiB),
// at idle I/O priority, and throws the bytes away.
//
// Threads: runs on its own detached thread and owns its descriptor; shares
// only its token, its done flag and the counters.
#include "demux/MkvCuesLocation.hpp"
#include "demux/PrefetchTypes.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/NamedThread.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qx {

namespace {

constexpr std::int64_t kIndexReadBytes = 1024 * 1024;
constexpr std::int64_t kIndexHeadBytes = 1024 * 1024;
constexpr std::int64_t kSeekHeadReadBytes = 64 * 1024;
constexpr std::int64_t kCuesHeaderBytes = 32;
// A Cues element larger than this is not read whole (the tail read stands in).
constexpr std::int64_t kCuesMaxBytes = 8 * 1024 * 1024;
constexpr std::int64_t kTsTailBytes = 1024 * 1024;
constexpr std::int64_t kMkvTailBytes = 8 * 1024 * 1024;

// The idle I/O class: the disk serves this thread only when nobody else waits.
bool throttleThreadIo() {
    constexpr int kWhoProcess = 1;  // with id 0: the calling thread
    constexpr int kClassIdle = 3;
    constexpr int kClassShift = 13;
    return syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift) == 0;
}

class Reader {
public:
    explicit Reader(IndexPrefetchJob& job) : job_(job), buffer_(static_cast<std::size_t>(kIndexReadBytes)) {}
    // One read of at most 1 MiB at offset; bytes read, <= 0 for nothing.
    ssize_t read(std::int64_t offset, std::int64_t length) {
        if (job_.token->stop.load()) return -1;
        const auto n = qxTokenPread(*job_.token, job_.fd, buffer_.data(),
                                    static_cast<std::size_t>(std::min(length, kIndexReadBytes)), offset);
        if (n > 0) {
            total += n;
            job_.counters->indexBytes.fetch_add(n);
        }
        return n;
    }
    // Reads [from, from + length) in 1 MiB steps until done, the end of the
    // file, a read that returns nothing or the token stops it.
    std::int64_t readSpan(std::int64_t from, std::int64_t length) {
        std::int64_t covered = 0;
        while (covered < length && from + covered < job_.fileSize) {
            const ssize_t n = read(from + covered, length - covered);
            if (n <= 0) break;
            covered += n;
        }
        return covered;
    }
    const std::uint8_t* data() const { return buffer_.data(); }
    std::int64_t total = 0;

private:
    IndexPrefetchJob& job_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

void runIndexPrefetchWorker(IndexPrefetchJob job) {
    platform::thread::setCurrentName("qx.demux.index-prefetch");
    platform::thread::applyQos(platform::Qos::utility);
    if (!throttleThreadIo() && job.debug)
        platform::log::printf("[DemuxIO] 索引预热 I/O 降优先级失败: %s\n", std::strerror(errno));
    job.counters->indexRuns.fetch_add(1);
    const std::int64_t t0 = platform::clock::uptimeMicros();
    Reader reader(job);
    std::int64_t tailBytes = 0;
    std::int64_t cuesOffset = -1, cuesBytes = 0;
    bool headRead = true;

    if (job.tsOrPs) {
        tailBytes = kTsTailBytes;
    } else {
        const ssize_t head = reader.read(0, std::min(job.fileSize, kIndexHeadBytes));
        if (head <= 0) {
            headRead = false;
        } else if (job.noCueSparse) {
            tailBytes = kMkvTailBytes;
        } else {
            MkvCuesLocation loc = locateMkvCues(reader.data(), static_cast<std::size_t>(head), job.fileSize);
            if (loc.status == 2) {
                const ssize_t n = reader.read(loc.nextSeekHead, kSeekHeadReadBytes);
                if (n > 0) {
                    const MkvCuesLocation further = parseMkvSeekHeadElement(reader.data(), static_cast<std::size_t>(n),
                                                                            loc.segmentStart, job.fileSize);
                    if (further.status == 1) loc = further;
                }
            }
            if (loc.status == 1) {
                const ssize_t n = reader.read(loc.cuesOffset, kCuesHeaderBytes);
                MkvElementHeader e;
                if (n > 0 && readMkvElementHeader(reader.data(), static_cast<std::size_t>(n), e) && e.id == kMkvCuesId &&
                    !e.openSize && e.size <= static_cast<std::uint64_t>(kCuesMaxBytes)) {
                    const std::int64_t element = static_cast<std::int64_t>(e.headerLength + e.size);
                    if (element <= kCuesMaxBytes && loc.cuesOffset + element <= job.fileSize) {
                        cuesOffset = loc.cuesOffset;
                        cuesBytes = reader.readSpan(cuesOffset, element);
                        job.counters->indexCuesBytes.fetch_add(cuesBytes);
                    }
                }
            }
            if (cuesOffset < 0) tailBytes = kMkvTailBytes;
        }
    }
    if (headRead && tailBytes > 0) reader.readSpan(std::max<std::int64_t>(job.fileSize - tailBytes, 0), tailBytes);

    const bool cancelled = job.token->stop.load();
    if (headRead && !cancelled) {
        job.doneFlag->store(true);
        job.counters->indexRunsDone.fetch_add(1);
    }
    if (job.debug && headRead) {
        const double ms = static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0;
        const double mb = static_cast<double>(reader.total) / (1024.0 * 1024.0);
        const char* suffix = cancelled ? "（被中断）" : "";
        if (cuesOffset >= 0)
            platform::log::printf("[DemuxIO] 索引预热: 头1MB+Cues %lldKB@EOF-%lldKB 共 %.2fMB %.0fms%s\n",
                                  static_cast<long long>((cuesBytes + 1023) / 1024),
                                  static_cast<long long>((job.fileSize - cuesOffset + 1023) / 1024), mb, ms, suffix);
        else
            platform::log::printf("[DemuxIO] 索引预热: 盲读尾%lldMB 共 %.2fMB %.0fms%s\n",
                                  static_cast<long long>(tailBytes / (1024 * 1024)), mb, ms, suffix);
    }
    ::close(job.fd);
    job.place.reset();  // the quota place goes back before the end is counted
    job.counters->indexRunsEnded.fetch_add(1);
}

}  // namespace qx
