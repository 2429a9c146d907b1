#include "PlayThrough.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace qxtest {

PlayResult playThrough(qx::Demuxer& demuxer, int limit) {
    PlayResult out;
    AVCodecContext* decoder = nullptr;
    AVFormatContext* ctx = demuxer.formatContext();
    const int video = demuxer.videoIndex();
    if (ctx && video >= 0 && static_cast<unsigned>(video) < ctx->nb_streams) {
        const AVCodecParameters* par = ctx->streams[video]->codecpar;
        if (const AVCodec* codec = avcodec_find_decoder(par->codec_id)) {
            decoder = avcodec_alloc_context3(codec);
            if (decoder && (avcodec_parameters_to_context(decoder, par) < 0 || avcodec_open2(decoder, codec, nullptr) < 0))
                avcodec_free_context(&decoder);
        }
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            ++out.videoFrames;
            out.framePts.push_back(frame->pts);
            if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) ++out.damagedFrames;
            av_frame_unref(frame);
        }
    };
    int errors = 0;
    for (int n = 0; n < limit; ++n) {
        const int r = demuxer.readPacket(pkt);
        out.result = r;
        if (r == 1) {
            if (demuxer.lastPacketDiscarded()) {
                ++out.discarded;
            } else {
                ++out.packets;
                // A reopen in place replaces the context: ask for the current one.
                const AVFormatContext* now = demuxer.formatContext();
                const std::int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
                if (t != AV_NOPTS_VALUE && now && pkt->stream_index >= 0 &&
                    static_cast<unsigned>(pkt->stream_index) < now->nb_streams)
                    out.endUs = std::max(out.endUs, av_rescale_q(t, now->streams[pkt->stream_index]->time_base,
                                                                 AV_TIME_BASE_Q));
                if (decoder && pkt->stream_index == video) {
                    if (avcodec_send_packet(decoder, pkt) < 0) ++out.decodeErrors;
                    drain();
                }
            }
            av_packet_unref(pkt);
            continue;
        }
        if (r == 0 || r == AVERROR_EXIT || r == AVERROR(EINVAL) || r == AVERROR(ESTALE) || ++errors > 64) break;
    }
    if (decoder) {
        avcodec_send_packet(decoder, nullptr);
        drain();
        avcodec_free_context(&decoder);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    for (const qx::RecoveryEvent& e : demuxer.takeRecoveryEvents()) out.events.push_back(e.text);
    return out;
}

}  // namespace qxtest
