// QXVolumeHeartbeatBeat and QXSpeculativeOpenWarm: the recent-file warmer's
// volume heartbeat and its pre-read of a file's beginning.
#include "BrimloPlayerZovudArod/QXVolumeWarmUp.hpp"

#include "demux/PrefetchTypes.hpp"
#include "io/PrivateInput.hpp"
#include "demux/VolumeKind.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Also serves as the alignment mask of the heartbeat's offset, so it must stay a power of two.
constexpr std::int64_t kTouchBytes = 4096;
// The warm-up reads at most this much raw data (libavformat's own reads) ...
constexpr std::int64_t kWarmReadBudget = 96LL * 1024 * 1024;
// ... and at most this much packet data.
constexpr std::int64_t kWarmPacketCap = 64LL * 1024 * 1024;

double msSince(std::int64_t t0) { return static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0; }

// Shared by the interrupt callback and the packet loop. It lives on the warm-up's stack and must
// outlast the format context, whose callback points at it.
struct WarmInterrupt {
    int (*yield)(void*) = nullptr;
    void* context = nullptr;
    AVFormatContext* fmt = nullptr;
    bool budget = false;
};

// A nonzero answer makes libavformat give up the blocking call. The budget is tested before the
// yield function, and its flag stays set so that the loop can tell this stop from the end of the
// file.
int warmInterrupt(void* opaque) {
    auto* w = static_cast<WarmInterrupt*>(opaque);
    if (w->fmt && w->fmt->pb && w->fmt->pb->bytes_read > kWarmReadBudget) {
        w->budget = true;
        return 1;
    }
    return w->yield && w->yield(w->context) != 0 ? 1 : 0;
}

const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

// Reads one block at a random place of a remote file. Returns 1 when bytes arrived, 0 when the
// volume's touch was not allowed yet, -1 for bad arguments or a volume that is not remote, and -2
// when the file cannot be queried, opened or read, or is empty or not regular.
extern "C" std::int32_t QXVolumeHeartbeatBeat(const char* path, std::int32_t intervalMs, std::int32_t* deviceOut) {
    if (!path || intervalMs <= 0) return -1;
    struct statfs fs {};
    // Only success matters here: a path that cannot be reached answers -2 before the volume's kind
    // is asked.
    if (statfs(path, &fs) != 0) return -2;
    if (!qx::qxIsRemoteVolumePath(path)) return -1;
    // Non-blocking: a FIFO or device must not hold the caller.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -2;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return -2;
    }
    // Set before the interval check, so the caller learns the device even when the result is 0.
    if (deviceOut) *deviceOut = static_cast<std::int32_t>(st.st_dev);
    if (!qx::qxVolumeTouchAllowed(static_cast<std::int32_t>(st.st_dev), platform::clock::uptimeMicros(),
                                  static_cast<std::int64_t>(intervalMs) * 1000)) {
        ::close(fd);
        return 0;
    }
    // Two 32-bit draws are joined so that offsets beyond 4 GiB can be picked too.
    const std::uint64_t number = (static_cast<std::uint64_t>(arc4random()) << 32) | arc4random();
    const std::int64_t size = st.st_size;
    // Rounds a random offset down to a 4096 boundary, keeping the whole block inside the file.
    // With size 10000 the modulus is 5904; a remainder of 5000 becomes 4096, and the read ends at
    // 8192. Files of 4096 bytes or less read from 0, which also avoids a modulus of zero.
    const std::int64_t offset =
        size >= kTouchBytes + 1 ? static_cast<std::int64_t>(number % static_cast<std::uint64_t>(size - kTouchBytes)) &
                                      ~(kTouchBytes - 1)
                                : 0;
    // Drop the cached page so that the read reaches the server.
    posix_fadvise(fd, offset, kTouchBytes, POSIX_FADV_DONTNEED);
    char buffer[kTouchBytes];
    const std::int64_t t0 = platform::clock::uptimeMicros();
    const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    ::close(fd);
    if (qx::qxDebugEnabled()) {
        platform::log::printf("[DemuxIO] 欢迎页心跳 off=%.1fGB %.0fms%s\n", static_cast<double>(offset) / 1e9, msSince(t0),
                              n <= 0 ? "（读失败）" : "");
    }
    // A short read counts as success, as a file smaller than the block always gives one.
    return n > 0 ? 1 : -2;
}

// Demuxes packets from the keyframe before startSeconds until the video reaches the end of the
// span, and throws them away. Returns the packet bytes read (0 without a video stream or when told
// to yield first), -1 when the open fails, -3 for other containers.
extern "C" std::int64_t QXSpeculativeOpenWarm(const char* path, int (*yield)(void*), void* context, double startSeconds,
                                              double spanSeconds) {
    if (!path) return -1;
    WarmInterrupt interrupt{yield, context, nullptr, false};
    const std::int64_t tOpen = platform::clock::uptimeMicros();
    AVFormatContext* fmt = nullptr;
    // The callback reads the context's byte count once it exists; until then
    // only the yield function answers.
    if (qx::openPrivateInput(&fmt, path, warmInterrupt, &interrupt, nullptr) < 0) return -1;
    interrupt.fmt = fmt;
    const double openMs = msSince(tOpen);
    const std::string format = fmt->iformat && fmt->iformat->name ? fmt->iformat->name : "";
    // libavformat names these demuxers with comma-separated alias lists, hence the substring
    // search.
    if (format.find("matroska") == std::string::npos && format.find("mov") == std::string::npos) {
        qx::closePrivateInput(&fmt);
        return -3;
    }
    int video = -1;
    for (unsigned i = 0; i < fmt->nb_streams && video < 0; ++i) {
        const AVStream* st = fmt->streams[i];
        // Cover art is exposed as a video stream too, but has no timeline to seek or measure the
        // span on.
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            video = static_cast<int>(i);
    }
    std::int64_t bytes = 0;
    int packets = 0;
    const char* reason = "eof";
    double seekMs = 0, readMs = 0;
    if (video >= 0 && !(yield && yield(context) != 0)) {
        const AVStream* st = fmt->streams[video];
        // Stream timestamps need not begin at 0, so the requested start is counted from the
        // stream's own. With a start time of 1.4 s and startSeconds 10, startUs is 11400000.
        const std::int64_t origin = st->start_time != AV_NOPTS_VALUE ? av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q) : 0;
        const std::int64_t startUs = origin + static_cast<std::int64_t>(std::max(startSeconds, 0.0) * 1e6);
        const std::int64_t tSeek = platform::clock::uptimeMicros();
        // Near the beginning the context is already in place. The seek's result is not checked:
        // the loop reads on from wherever the context stands.
        if (startSeconds > 0.5)
            av_seek_frame(fmt, video, av_rescale_q(startUs, AV_TIME_BASE_Q, st->time_base), AVSEEK_FLAG_BACKWARD);
        seekMs = msSince(tSeek);
        // The end of the span in the stream's time base, to compare with packet times directly.
        // Continuing the example, a span of 8 s ends at 19400000 µs, which is 19400 at a time base
        // of 1/1000.
        const std::int64_t target =
            av_rescale_q(startUs + static_cast<std::int64_t>(std::max(spanSeconds, 0.0) * 1e6), AV_TIME_BASE_Q,
                         st->time_base);
        const std::int64_t tRead = platform::clock::uptimeMicros();
        AVPacket* pkt = av_packet_alloc();
        while (pkt) {
            // Tested before each read, so the total can pass the cap by the last packet.
            if (bytes > kWarmPacketCap) {
                reason = "cap";
                break;
            }
            // A read can still deliver a packet after the callback has tripped, so the flag is
            // looked at here as well as after a failed read.
            if (interrupt.budget) {
                reason = "budget";
                break;
            }
            if (yield && yield(context) != 0) {
                reason = "yield";
                break;
            }
            if (av_read_frame(fmt, pkt) < 0) {
                reason = interrupt.budget ? "budget" : "eof";
                break;
            }
            bytes += pkt->size;
            ++packets;
            // Only the video stream's time ends the loop, while packets of every stream count
            // towards the bytes. Worked out before the unref, which clears the packet's fields.
            const bool reached = pkt->stream_index == video && pkt->pts != AV_NOPTS_VALUE && pkt->pts >= target;
            av_packet_unref(pkt);
            if (reached) {
                reason = "target";
                break;
            }
        }
        av_packet_free(&pkt);
        readMs = msSince(tRead);
    }
    qx::closePrivateInput(&fmt);
    if (qx::qxDebugEnabled()) {
        platform::log::printf("[DemuxIO] 投机打开预热 %s @%.1fs 开=%lldms 定位=%lldms 读=%lldms %.1fMB 包=%d 止=%s\n",
                              baseName(path), startSeconds, static_cast<long long>(openMs),
                              static_cast<long long>(seekMs), static_cast<long long>(readMs),
                              static_cast<double>(bytes) / (1024.0 * 1024.0), packets, reason);
    }
    return bytes;
}
