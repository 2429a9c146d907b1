/*
 * Drives the demuxer's read call in a loop and feeds the kept packets to two decoders made once at
 * the start. Each decoder is emptied right after a send, and both are flushed after the loop,
 * whatever ended it. The recovery events are collected last, so they cover the whole run.
 */
#include "PlayThrough.hpp"

#include "demux/Demuxer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace qxtest {

namespace {

// A decoder for one stream of the context, or null.
AVCodecContext* decoderFor(const AVFormatContext* ctx, int index) {
    // A negative index, as for a stream that is not there, gives null, and playThrough then skips
    // decoding for that kind.
    if (!ctx || index < 0 || static_cast<unsigned>(index) >= ctx->nb_streams) return nullptr;
    const AVCodecParameters* par = ctx->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    if (decoder && (avcodec_parameters_to_context(decoder, par) < 0 || avcodec_open2(decoder, codec, nullptr) < 0))
        avcodec_free_context(&decoder);
    return decoder;
}

}  // namespace

PlayResult playThrough(qx::Demuxer& demuxer, int limit) {
    PlayResult out;
    const int video = demuxer.videoIndex();
    const int audio = demuxer.audioIndex();
    AVCodecContext* decoder = decoderFor(demuxer.formatContext(), video);
    AVCodecContext* audioDecoder = decoderFor(demuxer.formatContext(), audio);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Both drain helpers share the one frame, which is released after each use. They need a
    // decoder that is not null, which the callers check.
    auto drain = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            ++out.videoFrames;
            out.framePts.push_back(frame->pts);
            if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) ++out.damagedFrames;
            av_frame_unref(frame);
        }
    };
    auto drainAudio = [&] {
        while (avcodec_receive_frame(audioDecoder, frame) == 0) {
            ++out.audioFrames;
            av_frame_unref(frame);
        }
    };
    int errors = 0;
    // The limit counts read calls, so discarded packets and read errors use it up as well. When it
    // ends the loop after a delivered packet, the result stays 1.
    for (int n = 0; n < limit; ++n) {
        const int r = demuxer.readPacket(pkt);
        out.result = r;
        if (r == 1) {
            // Replayed packets are kept from the decoders, otherwise their pictures would be
            // counted twice.
            if (demuxer.lastPacketDiscarded()) {
                ++out.discarded;
            } else {
                ++out.packets;
                // A reopen in place replaces the context: ask for the current one.
                const AVFormatContext* now = demuxer.formatContext();
                // The time falls back to the DTS when there is no PTS. With a time base of
                // 1/90000, a PTS of 180000 gives 2000000 microseconds. The maximum is kept because
                // packets in decoding order can carry falling PTS values.
                const std::int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
                if (t != AV_NOPTS_VALUE && now && pkt->stream_index >= 0 &&
                    static_cast<unsigned>(pkt->stream_index) < now->nb_streams)
                    out.endUs = std::max(out.endUs, av_rescale_q(t, now->streams[pkt->stream_index]->time_base,
                                                                 AV_TIME_BASE_Q));
                if (decoder && pkt->stream_index == video) {
                    if (avcodec_send_packet(decoder, pkt) < 0) ++out.decodeErrors;
                    drain();
                }
                if (audioDecoder && pkt->stream_index == audio) {
                    if (avcodec_send_packet(audioDecoder, pkt) < 0) ++out.audioDecodeErrors;
                    drainAudio();
                }
            }
            av_packet_unref(pkt);
            continue;
        }
        // The end of the stream and the three named errors stop at once. Other errors are counted
        // over the whole run, not in a row: the 64th is still skipped and the 65th ends the loop.
        if (r == 0 || r == AVERROR_EXIT || r == AVERROR(EINVAL) || r == AVERROR(ESTALE) || ++errors > 64) break;
    }
    if (decoder) {
        avcodec_send_packet(decoder, nullptr);
        drain();
        avcodec_free_context(&decoder);
    }
    if (audioDecoder) {
        avcodec_send_packet(audioDecoder, nullptr);
        drainAudio();
        avcodec_free_context(&audioDecoder);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    for (const qx::RecoveryEvent& e : demuxer.takeRecoveryEvents()) out.events.push_back(e.text);
    return out;
}

}  // namespace qxtest
