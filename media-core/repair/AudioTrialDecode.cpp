/*
 * Runs one audio stream through its own demuxer and decoder and reduces the outcome to a verdict
 * that callers can test or print. The input is opened first, then a codec context is built from
 * the stream's parameters, and packets are sent and frames received until the packet loop ends.
 * One Stats object collects the counts of the loop and of the frame receiver. The verdict is
 * settled from those counts last, after the decoder has been drained, unless reading already ended
 * in a way that decides it.
 */
#include "repair/AudioTrialDecode.hpp"

#include "io/PrivateInput.hpp"
#include "repair/TrialPacketLoop.hpp"
#include "repair/TrialResources.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <cstring>
#include <memory>

namespace qxtrial {

namespace {

// Receives every frame the decoder has ready and counts its samples.
void receiveAll(AVCodecContext* codec, AVFrame* frame, Stats& stats) {
    while (avcodec_receive_frame(codec, frame) >= 0) {
        const std::int64_t n = frame->nb_samples > 0 ? frame->nb_samples : 0;
        stats.samples += n;
        ++stats.frames;
        // A flagged frame still counts in samples and frames, only not in cleanSamples: two clean
        // frames and one flagged frame of 1024 samples give 3072 samples, 2048 clean and one bad
        // frame.
        if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) ++stats.badFrames;
        else stats.cleanSamples += n;
        av_frame_unref(frame);
    }
}

}  // namespace

Stats audioTrialDecode(const std::string& path, int streamIndex, const std::uint8_t* privateData, int privateSize,
                       const Budget& budget, const InterruptCtx& interrupt) {
    Stats stats;
    const auto fail = [&](Verdict v) {
        stats.setVerdict(v);
        return stats;
    };
    Verdict openFailure = Verdict::openFailed;
    const TrialInput input = openTrialInput(path, interrupt, openFailure);
    if (!input) return fail(openFailure);
    if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= input->nb_streams) return fail(Verdict::openFailed);
    const AVCodecParameters* par = input->streams[streamIndex]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) return fail(Verdict::openFailed);
    const std::unique_ptr<AVCodecContext, CodecCloser> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), par) < 0) return fail(Verdict::openFailed);
    // The swap must come before avcodec_open2, where the decoder reads its extradata. The context
    // owns that buffer, so the copy comes from FFmpeg's allocator, with the zeroed padding that
    // its bit readers may run into.
    if (privateData && privateSize > 0) {
        auto* copy = static_cast<std::uint8_t*>(
            av_mallocz(static_cast<std::size_t>(privateSize) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!copy) return fail(Verdict::openFailed);
        std::memcpy(copy, privateData, static_cast<std::size_t>(privateSize));
        av_freep(&codec->extradata);
        codec->extradata = copy;
        codec->extradata_size = privateSize;
    }
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return fail(Verdict::openFailed);
    const std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!frame) return fail(Verdict::openFailed);

    const bool finished = forEachPacket(input.get(), streamIndex, budget, stats, interrupt, [&](AVPacket* pkt) {
        int r = avcodec_send_packet(codec.get(), pkt);
        // EAGAIN means that output must be fetched first, not that the packet is bad. The same
        // packet is sent again after that, and only a second refusal counts as an error.
        if (r == AVERROR(EAGAIN)) {
            receiveAll(codec.get(), frame.get(), stats);
            r = avcodec_send_packet(codec.get(), pkt);
        }
        if (r < 0) ++stats.sendErrors;
        receiveAll(codec.get(), frame.get(), stats);
        return true;
    });
    if (!finished) return stats;
    // A null packet starts draining, so frames the decoder still holds are counted before the
    // verdict.
    avcodec_send_packet(codec.get(), nullptr);
    receiveAll(codec.get(), frame.get(), stats);
    if (stats.is(Verdict::openFailed) || stats.is(Verdict::readFailed) || stats.is(Verdict::cancelled) ||
        stats.is(Verdict::budgetExhausted))
        return stats;
    // Errors are weighed before clean output: one refused packet rejects a trial however many
    // clean samples it gave.
    if (stats.sendErrors > 0 || stats.badFrames > 0) stats.setVerdict(Verdict::rejected);
    else if (stats.cleanSamples >= 1) stats.setVerdict(Verdict::evidence);
    else stats.setVerdict(Verdict::insufficient);
    return stats;
}

bool audioTrialAccepted(const Stats& stats) {
    return stats.is(Verdict::evidence) && stats.cleanSamples >= 1 && stats.sendErrors == 0 && stats.badFrames == 0;
}

std::string describeTrialStats(const Stats& stats) {
    char line[256];
    std::snprintf(line, sizeof line, "样本 %lld（完好 %lld），解码错误 %d，标记帧 %d，判定 %s，本流包 %d / 全部 %d，读 %.1f MB，用时 %.1f ms",
                  static_cast<long long>(stats.samples), static_cast<long long>(stats.cleanSamples), stats.sendErrors,
                  stats.badFrames, verdictText(stats.verdict), stats.streamPackets, stats.packets,
                  static_cast<double>(stats.bytes) / 1048576.0, static_cast<double>(stats.elapsedUs) / 1000.0);
    return line;
}

}  // namespace qxtrial
