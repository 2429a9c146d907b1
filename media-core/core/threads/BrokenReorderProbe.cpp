/*
 * Decides in two stages whether a stream that declares picture reordering also yields B pictures.
 * A throwaway decoder first takes the stream's configuration bytes and one packet and reports its
 * reorder delay; a delay below 1, or a failure, ends the probe before the file is touched.
 * Otherwise the file is opened and its packets run through a second decoder until a B picture, the
 * packet cap, the end of reading or a stop. One stop object serves both the blocking input calls
 * and the packet loop.
 */
#include "core/threads/BrokenReorderProbe.hpp"

#include "io/PrivateInput.hpp"
#include "platform/Clock.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cerrno>
#include <cstring>
#include <memory>

namespace qx {
namespace {

struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct InputClose {
    void operator()(AVFormatContext* c) const { closePrivateInput(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;

// Stops the file part: out of time, or the caller's cancellation.
struct Stop {
    std::int64_t deadlineUs = 0;
    const std::function<bool()>* cancelled = nullptr;
    bool fired = false;

    // Latches: once fired it stays true without asking the clock or the caller again, so the
    // verdict can later tell a stop from an ordinary read failure.
    bool now() {
        if (!fired && (platform::clock::uptimeMicros() >= deadlineUs || (*cancelled && (*cancelled)())))
            fired = true;
        return fired;
    }
};

int interruptCallback(void* opaque) { return static_cast<Stop*>(opaque)->now() ? 1 : 0; }

// True when a B picture came out.
bool receiveAll(AVCodecContext* codec, AVFrame* frame) {
    bool found = false;
    // Empties the decoder even after a B picture is found, so that it can accept the next packet.
    while (avcodec_receive_frame(codec, frame) >= 0) {
        if (frame->pict_type == AV_PICTURE_TYPE_B) found = true;
        av_frame_unref(frame);
    }
    return found;
}

}  // namespace

bool brokenReorderPossible(const std::string& formatName, int codecId) {
    // A substring test, because libavformat names this demuxer with a comma-separated list of
    // which "mov" is one entry.
    return formatName.find("mov") != std::string::npos && (codecId == AV_CODEC_ID_H264 || codecId == AV_CODEC_ID_HEVC);
}

int declaredReorderDepth(int codecId, const std::vector<std::uint8_t>& extradata,
                         const std::vector<std::uint8_t>& packet) {
    const AVCodec* decoder = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    if (!decoder || packet.empty()) return -1;
    CodecPtr codec(avcodec_alloc_context3(decoder));
    if (!codec) return -1;
    if (!extradata.empty()) {
        // The codec context frees this buffer itself, so it must come from FFmpeg's allocator; the
        // zeroed padding is there for bitstream readers that read past the end.
        codec->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!codec->extradata) return -1;
        std::memcpy(codec->extradata, extradata.data(), extradata.size());
        codec->extradata_size = static_cast<int>(extradata.size());
    }
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return -1;
    const std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    const std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!pkt || !frame || av_new_packet(pkt.get(), static_cast<int>(packet.size())) < 0) return -1;
    std::memcpy(pkt->data, packet.data(), packet.size());
    pkt->flags |= AV_PKT_FLAG_KEY;
    if (avcodec_send_packet(codec.get(), pkt.get()) < 0) return -1;
    // At most one picture; a decoder still holding it back is no failure.
    const int r = avcodec_receive_frame(codec.get(), frame.get());
    if (r < 0 && r != AVERROR(EAGAIN)) return -1;
    // Read only after the decode, since the decoder may update it from the stream's headers.
    return codec->has_b_frames;
}

ReorderProbeVerdict probeBrokenReorder(const ReorderProbeInput& input, const std::function<bool()>& cancelled,
                                       std::int64_t budgetUs) {
    ReorderProbeVerdict v;
    v.declaredDepth = declaredReorderDepth(input.codecId, input.extradata, input.packet);
    if (v.declaredDepth < 1) return v;

    Stop stop;
    stop.deadlineUs = platform::clock::uptimeMicros() + budgetUs;
    stop.cancelled = &cancelled;
    AVFormatContext* opened = nullptr;
    // Asking first means a probe already cancelled opens nothing. The input keeps a pointer to
    // stop, which is declared before ctx and so outlives it.
    if (stop.now() || openPrivateInput(&opened, input.path, &interruptCallback, &stop, nullptr) < 0 || !opened) {
        v.interrupted = stop.fired;
        return v;
    }
    const std::unique_ptr<AVFormatContext, InputClose> ctx(opened);
    v.fileOpened = true;
    const int stream = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return v;
    const AVCodecParameters* par = ctx->streams[stream]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) return v;
    CodecPtr codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), par) < 0) return v;
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return v;
    const std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    const std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!pkt || !frame) return v;

    while (!v.bFrameFound && v.packetsDecoded < kReorderProbeMaxPackets && !stop.now()) {
        if (av_read_frame(ctx.get(), pkt.get()) < 0) break;
        if (pkt->stream_index == stream) {
            // Counts video packets only, even ones the decoder rejects; long runs of other streams
            // are bounded by the deadline instead.
            ++v.packetsDecoded;
            // EAGAIN means the packet was not taken: pictures must be collected first, then the
            // same packet sent again. Other send errors just move on to the next packet.
            if (avcodec_send_packet(codec.get(), pkt.get()) == AVERROR(EAGAIN)) {
                v.bFrameFound = receiveAll(codec.get(), frame.get());
                avcodec_send_packet(codec.get(), pkt.get());
            }
            // The guard keeps a B picture found while making room from being overwritten with
            // false.
            if (!v.bFrameFound) v.bFrameFound = receiveAll(codec.get(), frame.get());
        }
        av_packet_unref(pkt.get());
    }
    v.interrupted = stop.fired;
    return v;
}

}  // namespace qx
