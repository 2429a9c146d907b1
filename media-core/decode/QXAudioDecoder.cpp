/*
 * Turns compressed audio packets into interleaved float samples through a decoder and a resampler.
 * Setup opens both and fixes the output layout, which stays the same until the next setup. Each
 * packet is sent to the decoder, then every frame it yields is counted, optionally hashed,
 * converted and appended to the caller's vector. The recorded input format, rate and layout tell
 * when a frame no longer fits the converter, which is then drained and rebuilt. A null packet
 * drains both stages, and flush() must follow before more packets are decoded.
 */
#include "decode/QXAudioDecoder.hpp"

#include "decode/AudioDownmixPolicy.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

// A non-null input with no frames: swr_convert then only hands out what it
// buffered. A null input would mean "end of input" and make the resampler pad
// and flush its tail in the middle of the stream.
// One entry per input plane the converter may read (its channel limit is 64).
constexpr int kMaxConverterPlanes = 64;
const std::uint8_t kNoInputByte = 0;
// All planes can share one byte because they are passed with a frame count of 0.
struct NoInput {
    const std::uint8_t* planes[kMaxConverterPlanes];
    NoInput() {
        for (auto& p : planes) p = &kNoInputByte;
    }
};
const NoInput kNoInput;

// Returns an empty string on failure; setup then leaves the downmix option out.
std::string describe(const AVChannelLayout* layout) {
    char text[64] = {0};
    if (av_channel_layout_describe(layout, text, sizeof text) < 0) return {};
    return text;
}

}  // namespace

QXAudioDecoder::QXAudioDecoder() = default;

// shutdown() keeps outLayout_, so it is released separately here.
QXAudioDecoder::~QXAudioDecoder() {
    shutdown();
    av_channel_layout_uninit(&outLayout_);
}

int QXAudioDecoder::codecIdValue() const { return ctx_ ? static_cast<int>(ctx_->codec_id) : 0; }
int QXAudioDecoder::inputSampleRate() const { return ctx_ ? ctx_->sample_rate : 0; }

// Also clears the recorded input format, so no stale record outlives its converter.
void QXAudioDecoder::freeSwr() {
    swr_free(&swr_);
    av_channel_layout_uninit(&swrInLayout_);
    swrInFmt_ = -1;
    swrInRate_ = 0;
}

void QXAudioDecoder::shutdown() {
    freeSwr();
    // The swap gives the memory back; clear() would keep the capacity.
    std::vector<float>().swap(convertBuf_);
    convertBufCapacity_ = 0;
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
    decoderDownmix_ = false;
}

// The caller owns the returned context. Null means failure, with nothing left allocated.
SwrContext* QXAudioDecoder::makeSwr(int sampleFormat, int sampleRate, const AVChannelLayout* layout) {
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &outLayout_, AV_SAMPLE_FMT_FLT, kOutputRate, layout,
                            static_cast<AVSampleFormat>(sampleFormat), sampleRate, 0, nullptr) < 0 ||
        !swr) {
        swr_free(&swr);
        return nullptr;
    }
    // A rematrix never raises the level above full scale.
    if (av_opt_set_double(swr, "rematrix_maxval", 1.0, 0) < 0 || swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

// Returns the code of the first step that fails. What earlier steps allocated stays until the next
// shutdown().
int QXAudioDecoder::setupWithCodecParameters(const AVCodecParameters* par, std::uint64_t mask) {
    shutdown();
    av_channel_layout_uninit(&outLayout_);
    if (mask == 0 || av_channel_layout_from_mask(&outLayout_, mask) < 0) av_channel_layout_default(&outLayout_, 2);
    outChannels_ = outLayout_.nb_channels;
    if (!par) return kSetupNoDecoder;

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return kSetupNoDecoder;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return kSetupContextAlloc;
    if (avcodec_parameters_to_context(ctx_, par) < 0) return kSetupParameters;

    AVDictionary* opts = nullptr;
    const bool drcOff = qx::decoderHasDrcOption(par->codec_id);
    if (drcOff) av_dict_set(&opts, "drc_scale", "0", 0);
    // The mask field is meaningful only for a native-order layout, so other orders pass 0. A
    // result of 0 means no decoder downmix.
    const std::uint64_t downmix =
        qx::decoderDownmixMask(par->codec_id, par->ch_layout.nb_channels, outLayout_.order == AV_CHANNEL_ORDER_NATIVE ? outLayout_.u.mask : 0, outChannels_);
    if (downmix) {
        AVChannelLayout target{};
        if (av_channel_layout_from_mask(&target, downmix) == 0) {
            const std::string text = describe(&target);
            if (!text.empty()) {
                av_dict_set(&opts, "downmix", text.c_str(), 0);
                // Records that the downmix was requested, not that the decoder applied it.
                decoderDownmix_ = true;
            }
        }
        av_channel_layout_uninit(&target);
    }
    const int opened = avcodec_open2(ctx_, codec, &opts);
    av_dict_free(&opts);
    if (opened < 0) return kSetupOpen;
    frame_ = av_frame_alloc();
    if (!frame_) return kSetupFrameAlloc;

    inSampleRate_ = ctx_->sample_rate > 0 ? ctx_->sample_rate : 48000.0;
    // Built after avcodec_open2, since opening the decoder can settle its sample format and
    // layout.
    swr_ = makeSwr(ctx_->sample_fmt, static_cast<int>(inSampleRate_), &ctx_->ch_layout);
    if (!swr_) return kSetupConverter;
    if (av_channel_layout_copy(&swrInLayout_, &ctx_->ch_layout) < 0) return kSetupConverterLayout;
    swrInFmt_ = ctx_->sample_fmt;
    swrInRate_ = static_cast<int>(inSampleRate_);

    convertBufCapacity_ = kConvertBufferFrames;
    try {
        convertBuf_.assign(static_cast<std::size_t>(outChannels_) * kConvertBufferFrames, 0.0f);
    } catch (const std::bad_alloc&) {
        convertBufCapacity_ = 0;
        return kSetupBuffer;
    }

    if (nativeMd5Enabled_) md5_.start();
    else md5_.stop();

    if (platform::log::debugEnabled()) {
        platform::log::debugCore(qxLogId_, "[Audio] 解码器 %s：源 %s %dHz → 输出 %s（%s%s）", codec->name,
                                 describe(&par->ch_layout).c_str(), par->sample_rate, describe(&outLayout_).c_str(),
                                 decoderDownmix_ ? "解码器内建降混" : "swr 归一化矩阵", drcOff ? "，DRC 关" : "");
    }
    return kSetupOk;
}

// Loops until the converter returns less than a full buffer. With 20000 frames ready the calls
// yield 8192, 8192 and 3616. The counts are frames, so 8192 stereo frames append 16384 floats.
bool QXAudioDecoder::convertAppend(const std::uint8_t* const* in, int inFrames, std::vector<float>& out) {
    if (!swr_ || convertBufCapacity_ <= 0) return false;
    bool appended = false;
    std::uint8_t* dst[1] = {reinterpret_cast<std::uint8_t*>(convertBuf_.data())};
    const std::uint8_t* const* src = in;
    int count = inFrames;
    for (;;) {
        const int got = swr_convert(swr_, dst, convertBufCapacity_, src, count);
        if (got <= 0) break;
        out.insert(out.end(), convertBuf_.begin(), convertBuf_.begin() + static_cast<std::ptrdiff_t>(got) * outChannels_);
        appended = true;
        if (got < convertBufCapacity_) break;
        // A full buffer: the converter may hold more of this input.
        src = in ? kNoInput.planes : nullptr;
        count = 0;
    }
    return appended;
}

bool QXAudioDecoder::drainConverter(std::vector<float>& out) { return convertAppend(nullptr, 0, out); }

bool QXAudioDecoder::receiveInto(std::vector<float>& out) {
    bool appended = false;
    for (;;) {
        const int rc = avcodec_receive_frame(ctx_, frame_);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return appended;
        if (rc < 0) {
            // At most three errors are logged over the object's life, as the counter is not reset
            // by setup or flush.
            if (dbgRecvErrLogs_ < 3) {
                ++dbgRecvErrLogs_;
                platform::log::debugCore(qxLogId_, "[Audio] receive_frame 错误 %d（丢弃）", rc);
            }
            return appended;
        }
        if (frame_->decode_error_flags) ++lastErrorFlaggedFrames_;
        else ++lastCleanFrames_;
        // The digest covers the decoder's own samples, so it is fed before conversion.
        if (md5_.valid()) md5_.feed(frame_, ctx_->bits_per_raw_sample);

        // A missing converter also lands here, so after a failed rebuild the next frame tries
        // again. The frame that met the failure is dropped.
        if (!swr_ || frame_->format != swrInFmt_ || frame_->sample_rate != swrInRate_ ||
            av_channel_layout_compare(&frame_->ch_layout, &swrInLayout_) != 0) {
            // Nothing is lost at the switch: the old converter's tail goes first.
            if (swr_ && drainConverter(out)) appended = true;
            freeSwr();
            swr_ = makeSwr(frame_->format, frame_->sample_rate, &frame_->ch_layout);
            if (!swr_) {
                av_frame_unref(frame_);
                continue;
            }
            if (av_channel_layout_copy(&swrInLayout_, &frame_->ch_layout) < 0) {
                // Without a recorded layout later frames could not be compared, so the new
                // converter is given up too.
                freeSwr();
                av_frame_unref(frame_);
                continue;
            }
            swrInFmt_ = frame_->format;
            swrInRate_ = frame_->sample_rate;
            platform::log::debugCore(qxLogId_, "[Audio] 轨内格式变化 → 重建重采样器 fmt=%d rate=%d ch=%d", swrInFmt_,
                                     swrInRate_, frame_->ch_layout.nb_channels);
        }
        // extended_data also reaches the planes beyond the eight that data can hold.
        if (convertAppend(frame_->extended_data, frame_->nb_samples, out)) appended = true;
        av_frame_unref(frame_);
    }
}

int QXAudioDecoder::decodePacket(const AVPacket* pkt, std::vector<float>& out) {
    lastErrorFlaggedFrames_ = 0;
    lastCleanFrames_ = 0;
    if (!ctx_ || !frame_) return 0;
    if (pkt) {
        int rc = avcodec_send_packet(ctx_, pkt);
        // The decoder is full and has not taken the packet: its frames are pulled out and the same
        // packet is sent again. An error from this second send is not returned.
        if (rc == AVERROR(EAGAIN)) {
            bool any = receiveInto(out);
            rc = avcodec_send_packet(ctx_, pkt);
            // receiveInto stands left of the || so that it runs even when any is already true.
            if (rc >= 0 || rc == AVERROR(EAGAIN)) any = receiveInto(out) || any;
            return any ? 1 : 0;
        }
        if (rc < 0) return rc;
        return receiveInto(out) ? 1 : 0;
    }
    avcodec_send_packet(ctx_, nullptr);
    const bool received = receiveInto(out);
    // The decoder's last frames must pass through the converter before its tail is drawn. Separate
    // variables make both steps run whatever the first returns.
    const bool drained = drainConverter(out);
    return drained || received ? 1 : 0;
}

void QXAudioDecoder::flush() {
    // A digest of the whole stream cannot survive a jump in position.
    md5_.stop();
    if (ctx_) avcodec_flush_buffers(ctx_);
    // Re-initialising drops what the converter buffered and, unlike pulling
    // its remainder with no input, leaves it expecting more input: the next
    // audio after the seek is resampled without a padded tail in front.
    if (swr_ && swr_init(swr_) < 0) freeSwr();
}
