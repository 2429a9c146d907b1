/*
 * Reads a source through libavformat and decodes it with one decoder per stream, adding up what
 * comes out in one result. The format context is opened over the input's own AVIO context, and
 * each packet then goes to the decoder slot with its stream's index. At the end the decoders are
 * drained, so frames they held back are counted too. A source that cannot be opened gives a result
 * with opened still false and zero counts.
 */
#include "PlainDecode.hpp"

#include "io/SourceInput.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <memory>
#include <vector>

namespace qxtest {

namespace {

// Holds one slot per stream, null where no decoder could be opened. Declared after the input in
// decodePlain, it is destroyed first, so the codec contexts go before the format context.
struct Decoders {
    std::vector<AVCodecContext*> contexts;
    ~Decoders() {
        for (AVCodecContext*& c : contexts) avcodec_free_context(&c);
    }
};

// Sends one packet (null to drain) and counts what comes back.
void decode(AVCodecContext* codec, AVFrame* frame, const AVPacket* packet, PlainDecodeResult& result) {
    if (avcodec_send_packet(codec, packet) < 0) {
        ++result.decodeErrors;
        return;
    }
    // One packet may yield no frame or several. Emptying the decoder here also keeps the next send
    // from being turned away with EAGAIN.
    for (;;) {
        const int r = avcodec_receive_frame(codec, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (r < 0) {
            ++result.decodeErrors;
            return;
        }
        ++result.frames;
        av_frame_unref(frame);
    }
}

}  // namespace

PlainDecodeResult decodePlain(const qx::PositionalReader& reader, std::int64_t size) {
    PlainDecodeResult result;
    const qx::ReadSourceView view{reader, [] { return true; }, size, size};
    auto in = std::make_unique<qxtrial::SourceInput>(view, qxtrial::InterruptCtx{}, qxtrial::kPrivateContextByteLimit);
    in->ioContext = in->makeIoContext(qxtrial::kPrivateContextIoBuffer);
    if (!in->ioContext) return result;
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return result;
    ctx->pb = in->ioContext;
    if (avformat_open_input(&ctx, nullptr, nullptr, nullptr) < 0) return result;  // frees ctx
    // Handed over only after a successful open: a failed one has already freed the context, and
    // the input would free it a second time.
    in->formatContext = ctx;  // freed with the input
    result.opened = true;

    // Sized by the streams known after the open. Packets of a stream that appears later count in
    // the totals only, hence the index checks in the loop.
    result.streamPackets.assign(ctx->nb_streams, 0);
    Decoders decoders;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (c && (avcodec_parameters_to_context(c, par) < 0 || avcodec_open2(c, codec, nullptr) < 0))
            avcodec_free_context(&c);
        // A null is pushed as well, so that slot numbers stay equal to stream indexes.
        decoders.contexts.push_back(c);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (av_read_frame(ctx, packet) >= 0) {
        ++result.packets;
        result.packetBytes += packet->size;
        const auto index = static_cast<std::size_t>(packet->stream_index);
        if (index < result.streamPackets.size()) ++result.streamPackets[index];
        if (index < decoders.contexts.size() && decoders.contexts[index])
            decode(decoders.contexts[index], frame, packet, result);
        av_packet_unref(packet);
    }
    for (AVCodecContext* c : decoders.contexts)
        if (c) decode(c, frame, nullptr, result);
    av_frame_free(&frame);
    av_packet_free(&packet);
    return result;
}

}  // namespace qxtest
