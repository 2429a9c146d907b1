// A transport stream with missing stretches (a recording never finished, a
// download with holes) plays as a sequence of islands of packets between
// noise. What the content map's seeks ask of the transport stream family:
// whether bytes are packets at all (a short run of sync bytes in the file as
// stored), the first seek's quick probe of three places of the file, where
// to land in an island, and the byte position of a time inside a known
// island, found by bisection because a time seek estimates it from the whole
// file's bit rate, which the missing stretches make wrong.
#include "demux/TsPsRecovery.hpp"

#include "demux/ContainerStepHost.hpp"
#include "demux/LocalFileIO.hpp"
#include "io/ContentIslandScanners.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace qx {

namespace {

constexpr std::int64_t kTsSyncRead = 4096;
constexpr std::int32_t kTsSyncRun = 16;
constexpr std::int64_t kTsLandingSkip = 4096, kTsLandingRead = 8192;
constexpr std::int64_t kQuickProbeEdge = 4096;
constexpr std::int64_t kQuickProbeTail = 65536;
constexpr int kBisectPackets = 64;
constexpr int kMaxBisectSteps = 40;
constexpr std::int64_t kBisectPrecision = 256 << 10;

}  // namespace

bool TsPsRecovery::syncAt(ContainerStepHost& host, std::int64_t pos) {
    LocalFileIO* io = host.readSource();
    if (!io || pos < 0 || pos >= io->size()) return false;
    bool sync = false;
    host.withStoredFileReader([&](const PositionalReader& reader, std::int64_t size) {
        std::uint8_t b[kTsSyncRead];
        const std::int64_t n = std::min(kTsSyncRead, size - pos);
        if (n <= 0) return;
        const std::int64_t got = reader(pos, b, static_cast<std::uint64_t>(n));
        sync = got > 0 && tsSyncRun(b, static_cast<std::size_t>(std::min(got, n)), kTsSyncRun);
    });
    return sync;
}

std::int64_t TsPsRecovery::islandLandingPos(ContainerStepHost& host, std::int64_t pos) {
    std::int64_t target = pos;
    const LocalFileIO* io = host.readSource();
    const std::int64_t size = io ? io->size() : 0;
    const std::int64_t start = pos + kTsLandingSkip;
    if (start < size) {
        host.withStoredFileReader([&](const PositionalReader& reader, std::int64_t) {
            std::uint8_t b[kTsLandingRead];
            const std::int64_t n = std::min(kTsLandingRead, size - start);
            const std::int64_t got = reader(start, b, static_cast<std::uint64_t>(n));
            std::size_t off = 0;
            if (got > 0 && tsSyncRun(b, static_cast<std::size_t>(std::min(got, n)), kTsSyncRun, &off))
                target = start + static_cast<std::int64_t>(off);
        });
    }
    return target;
}

bool TsPsRecovery::syncedAroundTarget(ContainerStepHost& host, std::int64_t targetUs, std::int64_t durationUs) {
    LocalFileIO* io = host.readSource();
    if (!io) return false;
    const std::int64_t z = io->size();
    const std::int64_t d = std::max<std::int64_t>(durationUs, 1);
    const std::int64_t rel = std::max<std::int64_t>(targetUs, 0);
    const std::int64_t a =
        z <= kQuickProbeEdge ? 0 : std::clamp<std::int64_t>(av_rescale(z, rel, d), 0, z - kQuickProbeEdge);
    const std::int64_t c = z <= kQuickProbeTail ? 0 : z - kQuickProbeTail;
    const bool allSynced = syncAt(host, a) && syncAt(host, z / 2) && syncAt(host, c);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 内容地图（TS）：快探 %s\n",
                              allSynced ? "三处都有同步（不建图）" : "见到无同步区 → 之后 seek 走内容地图");
    return allSynced;
}

std::int64_t TsPsRecovery::islandBisect(ContainerStepHost& host, std::int64_t targetUs, std::int64_t islandStart,
                                        std::int64_t islandEnd, int stream) {
    AVFormatContext* const ctx = host.formatContext();
    if (islandStart >= islandEnd || stream < 0 || !ctx || static_cast<unsigned>(stream) >= ctx->nb_streams)
        return -1;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return -1;
    const AVRational tb = ctx->streams[stream]->time_base;
    // The first timestamped packet of the stream at or after a byte position.
    auto firstAt = [&](std::int64_t pos, std::int64_t& us, std::int64_t& at) {
        if (av_seek_frame(ctx, stream, pos, AVSEEK_FLAG_BYTE) < 0) return false;
        for (int n = 0; n < kBisectPackets && !host.aborted(); ++n) {
            if (av_read_frame(ctx, pkt) < 0) return false;
            const bool ours = pkt->stream_index == stream;
            const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            const std::int64_t p = pkt->pos;
            av_packet_unref(pkt);
            if (ours && ts != AV_NOPTS_VALUE) {
                us = av_rescale_q(ts, tb, AV_TIME_BASE_Q);
                at = p;
                return true;
            }
        }
        return false;
    };
    std::int64_t us = 0, at = -1, result = -1;
    if (firstAt(islandStart, us, at)) {
        if (us >= targetUs) {
            result = at >= 0 ? at : islandStart;
        } else {
            result = at >= 0 ? at : islandStart;
            std::int64_t lo = islandStart, hi = islandEnd;
            for (int step = 0; step < kMaxBisectSteps && hi - lo > kBisectPrecision && !host.aborted(); ++step) {
                const std::int64_t mid = lo + (hi - lo) / 2;
                if (firstAt(mid, us, at) && us <= targetUs) {
                    lo = mid;
                    result = at >= 0 ? at : mid;
                } else {
                    hi = mid;
                }
            }
        }
    }
    av_packet_free(&pkt);
    return result;
}

}  // namespace qx
