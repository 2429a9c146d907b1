/*
 * Decodes a bounded run of packets from a file's first H.264 stream, swapping one byte on the way
 * to the decoder if asked, and turns the outcome into a verdict. qxH264TrialDecode sets up
 * cancellation and a deadline, then h264TrialDecode opens the input, feeds packets and collects
 * frames. The packet loop and drain share one Stats, so the verdict that reading left there has to
 * be looked at before the counts may decide one.
 */
#include "repair/H264TrialDecode.hpp"

#include "io/PrivateInput.hpp"
#include "platform/Clock.hpp"
#include "repair/TrialPacketLoop.hpp"
#include "repair/TrialResources.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>

namespace qxtrial {

namespace {

int firstH264Stream(const AVFormatContext* ctx) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        if (par && par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264)
            return static_cast<int>(i);
    }
    return -1;
}

// Receives every frame the decoder holds; each counts, a damaged one twice.
void drain(AVCodecContext* codec, AVFrame* frame, Stats& stats) {
    while (avcodec_receive_frame(codec, frame) >= 0) {
        ++stats.frames;
        if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) ++stats.badFrames;
        av_frame_unref(frame);
    }
}

}  // namespace

bool patchPacketByte(AVPacket* pkt, std::int64_t patchOffset, std::uint8_t patchByte) {
    if (!pkt || patchOffset < 0 || pkt->pos < 0 || pkt->size <= 0) return false;
    // The first test keeps the difference from going negative. With pos 1000 and size 200, offset
    // 1199 becomes index 199, while 1200 is refused.
    if (patchOffset < pkt->pos || patchOffset - pkt->pos >= pkt->size) return false;
    // Packet data can be shared through its reference-counted buffer, so a private copy is made
    // when needed before the byte is written.
    if (av_packet_make_writable(pkt) < 0) return false;
    pkt->data[patchOffset - pkt->pos] = patchByte;
    return true;
}

Stats h264TrialDecode(const std::string& path, std::int64_t patchOffset, std::uint8_t patchByte,
                      const Budget& budget, const InterruptCtx& interrupt) {
    Stats stats;
    const auto fail = [&](Verdict v) {
        stats.setVerdict(v);
        return stats;
    };
    Verdict openFailure = Verdict::openFailed;
    const TrialInput input = openTrialInput(path, interrupt, openFailure);
    if (!input) return fail(openFailure);

    const int streamIndex = firstH264Stream(input.get());
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (streamIndex < 0 || !decoder) return fail(Verdict::openFailed);
    const std::unique_ptr<AVCodecContext, CodecCloser> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), input->streams[streamIndex]->codecpar) < 0)
        return fail(Verdict::openFailed);
    // One thread rules out frame threading, which would hold pictures back for several packets.
    codec->thread_count = 1;
    codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return fail(Verdict::openFailed);
    const std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!frame) return fail(Verdict::openFailed);

    const bool finished =
        forEachPacket(input.get(), streamIndex, budget, stats, interrupt, [&](AVPacket* pkt) {
            // The result is ignored on purpose: a packet that does not cover the offset is decoded
            // as stored, and -1 matches no packet.
            patchPacketByte(pkt, patchOffset, patchByte);
            int r = avcodec_send_packet(codec.get(), pkt);
            // EAGAIN means the decoder did not take the packet because output is waiting. The same
            // packet is sent again after draining, otherwise it would be lost.
            if (r == AVERROR(EAGAIN)) {
                drain(codec.get(), frame.get(), stats);
                r = avcodec_send_packet(codec.get(), pkt);
            }
            if (r < 0) ++stats.sendErrors;
            drain(codec.get(), frame.get(), stats);
            return true;
        });
    if (finished) {
        // A null packet starts draining, so pictures the decoder still holds are counted too.
        avcodec_send_packet(codec.get(), nullptr);
        drain(codec.get(), frame.get(), stats);
    }
    // These verdicts say how reading ended. They return here so that the counts of a partial run
    // cannot replace them.
    if (stats.is(Verdict::openFailed) || stats.is(Verdict::readFailed) || stats.is(Verdict::cancelled) ||
        stats.is(Verdict::budgetExhausted))
        return stats;
    // Errors outrank output: eight frames with one damaged are rejected, and only a run without
    // either error count can become evidence. No frames and no errors is insufficient.
    if (stats.sendErrors > 0 || stats.badFrames > 0) stats.setVerdict(Verdict::rejected);
    else if (stats.cleanSamples > 0 || stats.frames > 0) stats.setVerdict(Verdict::evidence);
    else stats.setVerdict(Verdict::insufficient);
    return stats;
}

bool trialReachedJudgement(const Stats& stats) {
    return stats.is(Verdict::evidence) || stats.is(Verdict::insufficient) || stats.is(Verdict::rejected);
}

}  // namespace qxtrial

namespace qx {

bool qxH264TrialDecode(const std::string& path, std::int64_t patchOffset, std::uint8_t patchByte,
                       std::int32_t& frames, std::int32_t& badFrames, std::int32_t& sendErrors,
                       const std::atomic<bool>& cancel, std::string& verdictText) {
    qxtrial::InterruptCtx interrupt;
    // The query holds a reference to the caller's flag, which is enough because interrupt lives
    // only for this call.
    interrupt.cancelQuery = [&cancel] { return cancel.load(std::memory_order_acquire); };
    interrupt.deadlineUs = platform::clock::uptimeMicros() + qxtrial::kH264TrialBudget.maxMicros;
    const qxtrial::Stats stats =
        qxtrial::h264TrialDecode(path, patchOffset, patchByte, qxtrial::kH264TrialBudget, interrupt);
    // The counts and the text are filled for every verdict, so a caller can report them even when
    // the result is false.
    frames = stats.frames;
    badFrames = stats.badFrames;
    sendErrors = stats.sendErrors;
    verdictText = qxtrial::verdictText(stats.verdict);
    return qxtrial::trialReachedJudgement(stats);
}

}  // namespace qx
