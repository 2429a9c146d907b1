// The demux pump's routing of the packets it read: every packet goes to the
// queue of its stream (video, the session's audio) or to the subtitle feed
// (the active embedded track), after its byte position, the video-isolation
// notice and, for video, the packet marks, the seek's landing capture and
// the damage evidence's coverage. The stream discard keeps the demuxer from
// reading any other stream.
//
// Threads: the demux thread.
#include "core/threads/DemuxPump.hpp"

#include "core/threads/VideoPipeline.hpp"
#include "demux/Demuxer.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace qx {

void DemuxPump::applyStreamDiscard() {
    owner_.check("DemuxPump::applyStreamDiscard");
    demuxer_->applyStreamDiscard(routing_.audioActive ? routing_.audioIndex : -1,
                                 session_.subtitles->activeStream());
}

void DemuxPump::routePacket(AVPacket* pkt, std::int64_t seekGeneration) {
    owner_.check("DemuxPump::routePacket");
    if (pkt->pos >= 0) lastDemuxedPos_.store(pkt->pos);
    noteVideoIsolationOnce();
    const int index = pkt->stream_index;
    if (index == routing_.videoIndex) {
        noteVideoPacketMarks(pkt, seekGeneration);
        captureLanding(pkt, seekGeneration, *session_.audioLandingTrim);
        const bool discard = demuxer_->lastPacketDiscarded();
        const bool zero = demuxer_->lastPacketZero();
        // Zero-filled packets are left out of the coverage: their stretch counts as a hole.
        if (!discard && !zero) noteVideoContent(pkt, seekGeneration);
        PacketPtr clone(av_packet_clone(pkt));
        if (!clone) return;
        VideoPipeline& video = *session_.video;
        const bool hadPackets = video.packets().size() > 0;
        TaggedPacket record = TaggedPacket::media(std::move(clone), seekGeneration, discard, zero ? 1 : 0);
        // Blocks while the queue is full; a stop closes it and the record is freed here.
        if (video.packets().push(record)) countVideoPacket();
        if (hadPackets)
            video.notifyWithoutLock();
        else
            video.wake();
    } else if (index == routing_.audioIndex && routing_.audioActive) {
        PacketPtr clone(av_packet_clone(pkt));
        if (!clone) return;
        // A replayed packet is decoded (the decoder needs its state) but not heard.
        TaggedPacket record = TaggedPacket::media(std::move(clone), seekGeneration, demuxer_->lastPacketDiscarded());
        session_.audioPackets->push(record);
    } else if (index >= 0) {
        session_.subtitles->feed(pkt);
    }
}

void DemuxPump::noteVideoIsolationOnce() {
    if (marks_.isolationNoticeSent || routing_.videoIndex < 0 || !demuxer_->videoIsolated()) return;
    marks_.isolationNoticeSent = true;
    notify([open = session_.openGeneration](DemuxPumpClient& client) { client.videoIsolated(open); });
}

void DemuxPump::noteVideoContent(const AVPacket* pkt, std::int64_t seekGeneration) {
    if (pkt->pts == AV_NOPTS_VALUE || !pkt->data || pkt->size <= 0) return;
    const AVFormatContext* ctx = demuxer_->formatContext();
    if (!ctx || pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= ctx->nb_streams) return;
    const AVRational tb = ctx->streams[pkt->stream_index]->time_base;
    if (tb.num <= 0 || tb.den <= 0) return;
    const std::int64_t us = av_rescale_q(pkt->pts, tb, AVRational{1, 1'000'000});
    DamageEvidence& damage = *session_.damage;
    damage.noteVideoContent(seekGeneration, damage.coverageStartUs(), us, damage.frameIntervalUs());
}

}  // namespace qx
