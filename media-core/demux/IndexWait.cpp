/*
 * Answers whether a file's movie box is complete, may still arrive or is no longer awaited, using
 * one stat, one scan and, failing that, one growth verdict per call. The caller's state carries
 * the baseline, the last change and the growth mode from probe to probe, so later verdicts build
 * on earlier ones. A complete box is reported before growth is judged, even while the file is
 * still being written.
 */
#include "demux/IndexWait.hpp"

#include "demux/MovieBoxProbe.hpp"
#include "demux/SourceGrowth.hpp"
#include "demux/VolumeKind.hpp"
#include "platform/Clock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace qx {

namespace {

std::int64_t mtimeNsOf(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::uint8_t qxProbeIndexWait(const std::string& path, IndexWaitState& state) {
    struct stat st {};
    // A failed stat leaves the state untouched, so the first probe that finds a regular file still
    // sets the baseline.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return state.probed ? kIndexNotGrowing : kIndexNotGrowingFirst;
    const std::int64_t now = platform::clock::uptimeMicros();
    const std::int64_t wall = qxWallClockNs();
    const bool first = !state.probed;
    if (first) {
        state.probed = true;
        state.firstProbeWallNs = wall;
        state.baselineSize = state.lastSize = st.st_size;
        state.baselineMtimeNs = state.lastMtimeNs = mtimeNsOf(st);
        state.lastChangeUs = now;
    } else if (st.st_size != state.lastSize || mtimeNsOf(st) != state.lastMtimeNs) {
        state.lastSize = st.st_size;
        state.lastMtimeNs = mtimeNsOf(st);
        state.lastChangeUs = now;
    }

    // Without O_NONBLOCK the open could hang if a FIFO had replaced the file since the stat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        const PositionalReader reader = [fd](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
            const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(length), offset);
            return static_cast<std::int64_t>(n);
        };
        const bool ready = qxHasCompleteMovieBox(reader, st.st_size);
        ::close(fd);
        if (ready) return kIndexReady;
    }

    const bool hint = qxPartialDownloadHint(path);
    if (hint) state.nameHint = true;

    GrowthVerdictInput in;
    in.mode = state.mode;
    in.baselineSize = state.baselineSize;
    in.baselineMtimeNs = state.baselineMtimeNs;
    in.currentSize = st.st_size;
    in.currentMtimeNs = mtimeNsOf(st);
    in.position = st.st_size;
    in.holeWait = true;
    in.nameHint = hint;
    in.downloadHint = state.nameHint;
    in.sparse = false;
    in.wallNowNs = wall;
    in.nowUs = now;
    in.lastChangeUs = state.lastChangeUs;
    in.graceStartUs = state.graceStartUs;
    in.openWallNs = state.firstProbeWallNs;
    in.writer = qxIsRemoteVolumePath(path) ? kWriterUnknown : qxFindWriterProcess(path);
    const GrowthVerdict v = qxGrowthVerdict(in);
    // Stamped on entry only, and before the mode is overwritten: stamping every probe would keep
    // moving the start.
    if (v.mode == kGrowthGrace && state.mode != kGrowthGrace) state.graceStartUs = now;
    state.mode = v.mode;
    // With the last change at 5,000,000 us, a probe at 14,999,999 answers growing and one at
    // 15,000,000 stalled.
    if (v.action != kGrowthDeliver) return now - state.lastChangeUs < kIndexStallUs ? kIndexGrowing : kIndexStalled;
    return first ? kIndexNotGrowingFirst : kIndexNotGrowing;
}

}  // namespace qx
