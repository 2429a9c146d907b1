/*
 * Reads a context to its end, keeping a copy of each packet of the best video stream with its time
 * and key flag, while decoding the same packets to count frames and errors. Packets are still
 * collected when no decoder can be opened.
 */
#include "repair/tests/DecodedVideo.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qxtest {

// The video packets of an open context, in order, and how many decode.
Frames videoFrames(AVFormatContext* ctx) {
    Frames out;
    const int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return out;
    const AVCodec* codec = avcodec_find_decoder(ctx->streams[index]->codecpar->codec_id);
    AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (dec) {
        avcodec_parameters_to_context(dec, ctx->streams[index]->codecpar);
        dec->thread_count = 1;
        // Freeing also sets dec to null, which turns off the decoding steps below.
        if (avcodec_open2(dec, codec, nullptr) < 0) avcodec_free_context(&dec);
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            // A frame flagged with errors counts both as an error and as decoded.
            if (frame->decode_error_flags) ++out.decodeErrors;
            ++out.decoded;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == index) {
            out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            out.ptsUs.push_back(pkt->pts == AV_NOPTS_VALUE
                                    ? AV_NOPTS_VALUE
                                    : av_rescale_q(pkt->pts, ctx->streams[index]->time_base, AVRational{1, 1000000}));
            out.keys.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
            if (dec) {
                if (avcodec_send_packet(dec, pkt) < 0) ++out.decodeErrors;
                // Emptying the decoder after each packet leaves it ready to accept the next one.
                drain();
            }
        }
        av_packet_unref(pkt);
    }
    if (dec) {
        // A null packet starts the flush, bringing out frames still held back for reordering.
        avcodec_send_packet(dec, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    return out;
}

}  // namespace qxtest
