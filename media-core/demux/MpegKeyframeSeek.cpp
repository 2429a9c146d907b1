// MPEG transport and program streams have no index: after the time seek the
// demuxer looks at the first video packet and, when it is not a keyframe,
// finds one: a byte-level scan of the transport stream first, then back-off
// passes of growing steps (2 s, 6 s, 14 s, ...) down to the start of the
// timeline. Both read as the next reads would, through the Dolby Vision
// joiner when it is configured, and a dual-layer title is settled on the byte
// position of its keyframe's access unit, where the enhancement packet that
// MPEG-TS may carry ahead of the base packet is read again.
#include "demux/TsPsRecovery.hpp"

#include "demux/ContainerFormat.hpp"
#include "demux/ContainerStepHost.hpp"
#include "demux/LocalFileIO.hpp"

#include "io/DoviElAttachment.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <memory>

namespace qx {

namespace {

constexpr int kWalkPacketsPerPass = 400;
constexpr std::int64_t kScanMaxLookBackUs = 30000000;
constexpr std::int64_t kScanMaxBytes = 32LL << 20;
constexpr int kScanMaxVideoPackets = 8192;
constexpr std::int64_t kScanMaxWidenUs = 10000000;

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using OwnedPacket = std::unique_ptr<AVPacket, PacketFree>;

std::int64_t toUs(std::int64_t ts, const AVStream* st) {
    return ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q);
}

// How far before a base keyframe the dual-layer byte seek looks for its
// enhancement packet, and how many packets it reads there at most.
constexpr std::int64_t kDualLayerLookBackBytes = 4 * 1024 * 1024;
constexpr int kDualLayerSearchPackets = 4096;

// Seeks to the base keyframe at byte p (time tUs, absolute) so that the
// enhancement packet of its access unit, which MPEG-TS may carry ahead of the
// base packet, lies inside the next reads.
int dualLayerByteSeek(AVFormatContext* ctx, int S, int E, std::int64_t p, std::int64_t tUs, bool carriesEnhancement,
                      const std::function<bool()>& cancel) {
    if (tUs != AV_NOPTS_VALUE && p != 0 && !carriesEnhancement && E >= 0 &&
        E < static_cast<int>(ctx->nb_streams) &&
        av_seek_frame(ctx, S, std::max<std::int64_t>(p - kDualLayerLookBackBytes, 0), AVSEEK_FLAG_BYTE) >= 0) {
        OwnedPacket pkt(av_packet_alloc());
        int basesFromP = 0;
        for (int i = 0; pkt && i < kDualLayerSearchPackets && !(cancel && cancel()); ++i) {
            av_packet_unref(pkt.get());
            if (av_read_frame(ctx, pkt.get()) < 0) break;
            if (pkt->stream_index == E && pkt->pos >= 0 && pkt->pts != AV_NOPTS_VALUE &&
                toUs(pkt->pts, ctx->streams[E]) == tUs) {
                p = std::min(p, pkt->pos);
                break;
            }
            if (pkt->stream_index == S && pkt->pos >= p && ++basesFromP >= 2) break;
        }
    }
    return av_seek_frame(ctx, S, p, AVSEEK_FLAG_BYTE);
}

std::int64_t sourceBytesRead(const ContainerStepHost& host) {
    if (const LocalFileIO* io = host.readSource()) return static_cast<std::int64_t>(io->stats().byteCount);
    const AVFormatContext* ctx = host.formatContext();
    return ctx && ctx->pb ? avio_tell(ctx->pb) : 0;
}

// A backward re-seek of the walk or the scan. At the start of the timeline a
// time seek can land past the first keyframe (its timestamp is the one searched
// for), so the source restarts from byte 0 there.
int seekForWalk(ContainerStepHost& host, std::int64_t absUs, int S, bool atFloor) {
    if (!atFloor) return host.rawSeekToAbsUs(absUs, S, false);
    host.dropSeekPushback();
    const int r = av_seek_frame(host.formatContext(), S, 0, AVSEEK_FLAG_BYTE);
    return r >= 0 ? r : host.rawSeekToAbsUs(absUs, S, false);
}

}  // namespace

int TsPsRecovery::keyframeWalk(ContainerStepHost& host, std::int64_t T, int S, bool forward,
                               const std::function<bool()>& cancel, std::int64_t nudgeUs, int firstResult) {
    if (!host.formatContext()) return firstResult;
    OwnedPacket pkt(av_packet_alloc());
    if (!pkt) return AVERROR(ENOMEM);
    // The context is asked for again after every read: a read of a growing
    // file may reopen it in place.
    const std::int64_t origin = host.timelineOriginUs();
    const std::int64_t floorUs = std::min(T, origin);
    std::int64_t step = 0;
    int result = firstResult;
    const bool mpegTs = host.containerFormat().mpegTs;
    const auto dualLayerTs = [&host, mpegTs] { return mpegTs && host.joinedEnhancementStream() >= 0; };
    for (int pass = 0;; ++pass) {
        if (pass > 0 && cancel && cancel()) return result;
        const bool atFloor = T - step <= floorUs;
        const std::int64_t w = atFloor ? floorUs : T - step;
        auto seekFor = [&](bool dirForward) {
            if (!atFloor || pass == 0) return host.rawSeekToAbsUs(w, S, dirForward);
            return seekForWalk(host, w, S, true);
        };
        if (pass > 0 && seekFor(false) < 0) return firstResult;
        step = 2 * step + 2000000;

        // The probe reads as the next reads would: through the joiner, so a
        // base packet carries its enhancement packet and with it where its
        // access unit begins.
        bool found = false, key = false, carries = false;
        std::int64_t auPos = -1, ptsUs = AV_NOPTS_VALUE;
        for (int i = 0; i < kWalkPacketsPerPass && !host.aborted(); ++i) {
            av_packet_unref(pkt.get());
            if (host.readAsDelivered(pkt.get()) < 0) break;
            if (pkt->stream_index != S) continue;
            found = true;
            key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            ptsUs = toUs(pkt->pts, host.formatContext()->streams[S]);
            auPos = doviAccessUnitPos(pkt.get());
            carries = doviCarriesEnhancement(pkt.get());
            break;
        }
        av_packet_unref(pkt.get());
        if (host.aborted()) return AVERROR_EXIT;

        if (!found || key || (pass > 0 && atFloor)) {
            int settled;
            if (found && auPos >= 0 && dualLayerTs()) {
                host.dropSeekPushback();
                settled = dualLayerByteSeek(host.formatContext(), S, host.joinedEnhancementStream(), auPos, ptsUs,
                                            carries, cancel);
            } else {
                settled = pass == 0 ? host.rawSeekToAbsUs(w, S, forward) : seekFor(false);
            }
            if (pass > 0 && qxDebugEnabled())
                platform::log::printf("[Demux] TS RAP 回退 %.2fs → %.2fs (key=%d)\n", (T - origin) / 1e6,
                                      (w - origin) / 1e6, key ? 1 : 0);
            return settled < 0 ? settled : result;
        }
        if (pass == 0 && mpegTs && host.tsRapScanAllowed()) {
            const std::int64_t t0 = platform::clock::uptimeMicros();
            std::int64_t rapUs = AV_NOPTS_VALUE;
            bool hitBound = false, enhancement = false;
            const std::int64_t p =
                findRapPos(host, T + nudgeUs, S, forward, floorUs, cancel, &rapUs, &hitBound, &enhancement);
            const double ms = (platform::clock::uptimeMicros() - t0) / 1e3;
            if (hitBound) {
                host.retireTsRapScan();
                if (qxDebugEnabled())
                    platform::log::printf("[Demux] TS RAP 扫描触上界 → 本会话退役（%.2fs, %.1fms）\n",
                                          (T - origin) / 1e6, ms);
            }
            if (p >= 0) {
                host.dropSeekPushback();
                const int sought = dualLayerTs()
                                       ? dualLayerByteSeek(host.formatContext(), S, host.joinedEnhancementStream(), p,
                                                           rapUs, enhancement, cancel)
                                       : av_seek_frame(host.formatContext(), S, p, AVSEEK_FLAG_BYTE);
                if (sought >= 0) {
                    if (qxDebugEnabled())
                        platform::log::printf("[Demux] TS RAP 扫描 %.2fs → %.2fs (%s, %.1fms, gop≈%.2fs)\n",
                                              (T - origin) / 1e6, (rapUs - origin) / 1e6, forward ? "前向" : "后向", ms,
                                              keyIntervalUs / 1e6);
                    return result;
                }
            } else if (cancel && cancel()) {
                return result;
            }
        }
    }
}

std::int64_t TsPsRecovery::findRapPos(ContainerStepHost& host, std::int64_t absUs, int S, bool forward,
                                      std::int64_t floorUs, const std::function<bool()>& cancel, std::int64_t* timeOut,
                                      bool* hitBoundOut, bool* enhancementOut) {
    if (hitBoundOut) *hitBoundOut = false;
    if (enhancementOut) *enhancementOut = false;
    const AVFormatContext* const ctx = host.formatContext();
    if (!ctx || S < 0 || S >= static_cast<int>(ctx->nb_streams)) return -1;
    OwnedPacket pkt(av_packet_alloc());
    if (!pkt) return -1;
    const AVStream* st = ctx->streams[S];
    const std::int64_t g = keyIntervalUs;
    const std::int64_t W =
        g < 1 ? 2500000 : std::min<std::int64_t>(std::max<std::int64_t>(g + g / 4, 2250000), 11750000) + 250000;
    std::int64_t f = forward ? absUs : absUs - W;
    std::int64_t prevStart = absUs;
    const std::int64_t bytesAtStart = sourceBytesRead(host);
    int videoPackets = 0;
    int widened = 0;
    std::int64_t bestPos = -1, bestUs = AV_NOPTS_VALUE;
    std::int64_t lastKeyUs = AV_NOPTS_VALUE, interval = 0;

    auto bound = [&] {
        if (hitBoundOut) *hitBoundOut = true;
        return std::int64_t{-1};
    };
    bool bestCarries = false;
    auto answer = [&](std::int64_t pos, std::int64_t us, bool carries) {
        if (interval >= 1 && interval <= kMaxKeyIntervalUs)
            keyIntervalUs = keyIntervalUs == 0 ? interval : keyIntervalUs + (interval - keyIntervalUs) / 4;
        if (timeOut) *timeOut = us;
        if (enhancementOut) *enhancementOut = carries;
        return pos;
    };

    for (;;) {
        if (!forward) {
            f = std::max(f, floorUs);
            if (seekForWalk(host, f, S, f <= floorUs) < 0) return -1;
        }
        if (absUs - f > kScanMaxLookBackUs) return bound();
        std::int64_t lastDts = AV_NOPTS_VALUE;
        for (;;) {
            if (cancel && cancel()) return -1;
            if (host.aborted()) return -1;
            if (sourceBytesRead(host) - bytesAtStart > kScanMaxBytes || videoPackets > kScanMaxVideoPackets)
                return bound();
            av_packet_unref(pkt.get());
            if (host.readAsDelivered(pkt.get()) < 0) break;
            if (pkt->stream_index != S) continue;
            ++videoPackets;
            const std::int64_t ptsUs = toUs(pkt->pts, st);
            const std::int64_t dtsUs = pkt->dts != AV_NOPTS_VALUE ? toUs(pkt->dts, st) : ptsUs;
            if (dtsUs != AV_NOPTS_VALUE) {
                if (lastDts != AV_NOPTS_VALUE && dtsUs < lastDts)  // timestamp discontinuity
                    return bestPos >= 0 ? answer(bestPos, bestUs, bestCarries) : -1;
                lastDts = dtsUs;
            }
            const std::int64_t auPos = doviAccessUnitPos(pkt.get());
            if ((pkt->flags & AV_PKT_FLAG_KEY) && ptsUs != AV_NOPTS_VALUE && auPos >= 0) {
                if (lastKeyUs != AV_NOPTS_VALUE && ptsUs > lastKeyUs) interval = ptsUs - lastKeyUs;
                lastKeyUs = ptsUs;
                const bool carries = doviCarriesEnhancement(pkt.get());
                if (forward && ptsUs >= absUs) return answer(auPos, ptsUs, carries);
                if (!forward && ptsUs <= absUs) {
                    bestPos = auPos;
                    bestUs = ptsUs;
                    bestCarries = carries;
                }
            }
            if (!forward && dtsUs != AV_NOPTS_VALUE && dtsUs > prevStart) break;
        }
        av_packet_unref(pkt.get());
        if (forward) return -1;  // the file ended before a keyframe at or after the target
        if (bestPos >= 0) return answer(bestPos, bestUs, bestCarries);
        if (f <= floorUs) return -1;
        std::int64_t M = W;
        for (int k = 0; k < widened; ++k) M *= 3;
        if (M > kScanMaxWidenUs) return bound();
        prevStart = f;
        f = absUs - 3 * M;
        ++widened;
    }
}

}  // namespace qx
