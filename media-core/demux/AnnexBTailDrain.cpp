// The end of an AV1 Annex B file cut inside its last temporal unit. FFmpeg's
// Annex B demuxer fails the short read and its frame-merge filter keeps the
// unit's complete OBUs, which would never reach the decoder: the last pictures
// of a cut recording would be lost (and when the cut falls before the last
// unit's first OBU, the filter keeps the whole unit before it). At such an end of a local, unchanged,
// non-growing file the demuxer reads the cut unit itself, from the end of the
// last delivered unit to the end of the file, and delivers the complete OBUs of
// the unit found there as one packet, once per seek or open.
#include "demux/AnnexBTailDrain.hpp"

#include "demux/ContainerStepHost.hpp"
#include "demux/LocalFileIO.hpp"
#include "io/AnnexBTail.hpp"
#include "io/Av1TemporalUnit.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <cstring>
#include <vector>

namespace qx {

namespace {

// A cut unit larger than this is left alone (the reader holds it whole).
constexpr std::int64_t kMaxTailBytes = 64 << 20;

}  // namespace

void AnnexBTailDrain::attempt(ContainerStepHost& host, AVPacket* pkt, int& result) {
    const AVFormatContext* const ctx = host.formatContext();
    if (!ctx || !ctx->iformat || std::strcmp(ctx->iformat->name, "av1") != 0 || !ctx->pb) return;
    if (used) {
        // FFmpeg's demuxer reports the cut unit again; its complete prefix was
        // delivered and the file ends there.
        if (result == AVERROR_INVALIDDATA && drainedEnd >= 0 && host.ioPosition() == drainedEnd) result = AVERROR_EOF;
        return;
    }
    if (!host.resilient() || host.aborted()) return;
    LocalFileIO* io = host.readSource();
    if (!io || !io->localVolume || io->remoteVolume) return;
    const qxresil::SharedPatchList overlay = io->overlay();
    if ((overlay && !overlay->empty()) || io->logicalEnd() != io->size()) return;
    const int videoIndex = host.videoIndex();
    if (videoIndex < 0 || ctx->streams[videoIndex]->codecpar->codec_id != AV_CODEC_ID_AV1) return;
    if (host.deliveryPos() <= 0 || last.pos < 0) return;
    if (ctx->pb->error || !ctx->pb->eof_reached) return;
    const std::int64_t end = io->size();
    if (end <= 0 || host.ioPosition() != end) return;

    ReadSourceView view = host.captureReadSourceView();
    if (!view.usable() || view.logicalSize != view.size || view.size != end) return;

    // The cut unit starts where the last delivered one ends.
    std::uint8_t head[8] = {};
    const std::int64_t headLen = view.read(last.pos, head, sizeof head);
    std::uint32_t lastSize = 0;
    const int lastLen = headLen > 0 ? readAnnexBLeb128(head, static_cast<std::size_t>(headLen), lastSize) : -1;
    if (lastLen <= 0) return;
    const std::int64_t start = last.pos + lastLen + static_cast<std::int64_t>(lastSize);
    if (start >= end || end - start > kMaxTailBytes) return;

    std::vector<std::uint8_t> tail(static_cast<std::size_t>(end - start));
    if (view.read(start, tail.data(), tail.size()) != static_cast<std::int64_t>(tail.size())) return;
    if (host.aborted()) {
        av_packet_unref(pkt);
        result = AVERROR_EXIT;
        return;
    }
    if (!view.alive()) return;
    used = true;  // the file is unchanged: its answer stays the same until a seek

    // A whole unit here is the one the merge filter still held when the next
    // unit was cut before its first OBU: it is delivered whole.
    const AnnexBTailPrefix prefix = parseAnnexBTail(tail.data(), tail.size());
    if (!prefix.hasPayload) return;

    av_packet_unref(pkt);
    if (av_new_packet(pkt, static_cast<int>(prefix.obus.size())) < 0) {
        result = AVERROR(ENOMEM);
        return;
    }
    std::memcpy(pkt->data, prefix.obus.data(), prefix.obus.size());
    const AVStream* st = ctx->streams[videoIndex];
    std::int64_t step = last.duration;
    if (step <= 0) {
        const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        step = rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), st->time_base) : 0;
    }
    pkt->stream_index = videoIndex;
    pkt->pos = start;
    pkt->pts = last.pts != AV_NOPTS_VALUE ? last.pts + step : AV_NOPTS_VALUE;
    pkt->dts = last.dts != AV_NOPTS_VALUE ? last.dts + step : AV_NOPTS_VALUE;
    pkt->duration = step;
    Av1SequenceHeader seq;
    if (analyzeAv1TemporalUnit(pkt->data, static_cast<std::size_t>(pkt->size), &seq).shownKeyFrame)
        pkt->flags |= AV_PKT_FLAG_KEY;
    result = 0;
    drainedEnd = end;
    host.pushRecoveryEvent("AV1 Annex-B 尾 OBU 截断：静态物理 EOF，排空完整前缀", host.lastDeliveredUs(), -1, -1);
}

}  // namespace qx
