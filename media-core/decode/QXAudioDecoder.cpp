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
struct NoInput {
    const std::uint8_t* planes[kMaxConverterPlanes];
    NoInput() {
        for (auto& p : planes) p = &kNoInputByte;
    }
};
const NoInput kNoInput;

std::string describe(const AVChannelLayout* layout) {
    char text[64] = {0};
    if (av_channel_layout_describe(layout, text, sizeof text) < 0) return {};
    return text;
}

}  // namespace

QXAudioDecoder::QXAudioDecoder() = default;

QXAudioDecoder::~QXAudioDecoder() {
    shutdown();
    av_channel_layout_uninit(&_outLayout);
}

int QXAudioDecoder::codecIdValue() const { return _ctx ? static_cast<int>(_ctx->codec_id) : 0; }
int QXAudioDecoder::inputSampleRate() const { return _ctx ? _ctx->sample_rate : 0; }

void QXAudioDecoder::freeSwr() {
    swr_free(&_swr);
    av_channel_layout_uninit(&_swrInLayout);
    _swrInFmt = -1;
    _swrInRate = 0;
}

void QXAudioDecoder::shutdown() {
    freeSwr();
    std::vector<float>().swap(_convertBuf);
    _convertBufCapacity = 0;
    av_frame_free(&_frame);
    avcodec_free_context(&_ctx);
    _decoderDownmix = false;
}

SwrContext* QXAudioDecoder::makeSwr(int sampleFormat, int sampleRate, const AVChannelLayout* layout) {
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &_outLayout, AV_SAMPLE_FMT_FLT, kOutputRate, layout,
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

int QXAudioDecoder::setupWithCodecParameters(const AVCodecParameters* par, std::uint64_t mask) {
    shutdown();
    av_channel_layout_uninit(&_outLayout);
    if (mask == 0 || av_channel_layout_from_mask(&_outLayout, mask) < 0) av_channel_layout_default(&_outLayout, 2);
    _outChannels = _outLayout.nb_channels;
    if (!par) return kSetupNoDecoder;

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return kSetupNoDecoder;
    _ctx = avcodec_alloc_context3(codec);
    if (!_ctx) return kSetupContextAlloc;
    if (avcodec_parameters_to_context(_ctx, par) < 0) return kSetupParameters;

    AVDictionary* opts = nullptr;
    const bool drcOff = qx::decoderHasDrcOption(par->codec_id);
    if (drcOff) av_dict_set(&opts, "drc_scale", "0", 0);
    const std::uint64_t downmix =
        qx::decoderDownmixMask(par->codec_id, par->ch_layout.nb_channels, _outLayout.order == AV_CHANNEL_ORDER_NATIVE ? _outLayout.u.mask : 0, _outChannels);
    if (downmix) {
        AVChannelLayout target{};
        if (av_channel_layout_from_mask(&target, downmix) == 0) {
            const std::string text = describe(&target);
            if (!text.empty()) {
                av_dict_set(&opts, "downmix", text.c_str(), 0);
                _decoderDownmix = true;
            }
        }
        av_channel_layout_uninit(&target);
    }
    const int opened = avcodec_open2(_ctx, codec, &opts);
    av_dict_free(&opts);
    if (opened < 0) return kSetupOpen;
    _frame = av_frame_alloc();
    if (!_frame) return kSetupFrameAlloc;

    _inSampleRate = _ctx->sample_rate > 0 ? _ctx->sample_rate : 48000.0;
    _swr = makeSwr(_ctx->sample_fmt, static_cast<int>(_inSampleRate), &_ctx->ch_layout);
    if (!_swr) return kSetupConverter;
    if (av_channel_layout_copy(&_swrInLayout, &_ctx->ch_layout) < 0) return kSetupConverterLayout;
    _swrInFmt = _ctx->sample_fmt;
    _swrInRate = static_cast<int>(_inSampleRate);

    _convertBufCapacity = kConvertBufferFrames;
    try {
        _convertBuf.assign(static_cast<std::size_t>(_outChannels) * kConvertBufferFrames, 0.0f);
    } catch (const std::bad_alloc&) {
        _convertBufCapacity = 0;
        return kSetupBuffer;
    }

    if (_nativeMd5Enabled) _md5.start();
    else _md5.stop();

    if (platform::log::debugEnabled()) {
        platform::log::debugCore(_qxLogId, "[Audio] 解码器 %s：源 %s %dHz → 输出 %s（%s%s）", codec->name,
                                 describe(&par->ch_layout).c_str(), par->sample_rate, describe(&_outLayout).c_str(),
                                 _decoderDownmix ? "解码器内建降混" : "swr 归一化矩阵", drcOff ? "，DRC 关" : "");
    }
    return kSetupOk;
}

bool QXAudioDecoder::convertAppend(const std::uint8_t* const* in, int inFrames, std::vector<float>& out) {
    if (!_swr || _convertBufCapacity <= 0) return false;
    bool appended = false;
    std::uint8_t* dst[1] = {reinterpret_cast<std::uint8_t*>(_convertBuf.data())};
    const std::uint8_t* const* src = in;
    int count = inFrames;
    for (;;) {
        const int got = swr_convert(_swr, dst, _convertBufCapacity, src, count);
        if (got <= 0) break;
        out.insert(out.end(), _convertBuf.begin(), _convertBuf.begin() + static_cast<std::ptrdiff_t>(got) * _outChannels);
        appended = true;
        if (got < _convertBufCapacity) break;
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
        const int rc = avcodec_receive_frame(_ctx, _frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return appended;
        if (rc < 0) {
            if (_dbgRecvErrLogs < 3) {
                ++_dbgRecvErrLogs;
                platform::log::debugCore(_qxLogId, "[Audio] receive_frame 错误 %d（丢弃）", rc);
            }
            return appended;
        }
        if (_frame->decode_error_flags) ++_lastErrorFlaggedFrames;
        else ++_lastCleanFrames;
        if (_md5.valid()) _md5.feed(_frame, _ctx->bits_per_raw_sample);

        if (!_swr || _frame->format != _swrInFmt || _frame->sample_rate != _swrInRate ||
            av_channel_layout_compare(&_frame->ch_layout, &_swrInLayout) != 0) {
            // Nothing is lost at the switch: the old converter's tail goes first.
            if (_swr && drainConverter(out)) appended = true;
            freeSwr();
            _swr = makeSwr(_frame->format, _frame->sample_rate, &_frame->ch_layout);
            if (!_swr) {
                av_frame_unref(_frame);
                continue;
            }
            if (av_channel_layout_copy(&_swrInLayout, &_frame->ch_layout) < 0) {
                freeSwr();
                av_frame_unref(_frame);
                continue;
            }
            _swrInFmt = _frame->format;
            _swrInRate = _frame->sample_rate;
            platform::log::debugCore(_qxLogId, "[Audio] 轨内格式变化 → 重建重采样器 fmt=%d rate=%d ch=%d", _swrInFmt,
                                     _swrInRate, _frame->ch_layout.nb_channels);
        }
        if (convertAppend(_frame->extended_data, _frame->nb_samples, out)) appended = true;
        av_frame_unref(_frame);
    }
}

int QXAudioDecoder::decodePacket(const AVPacket* pkt, std::vector<float>& out) {
    _lastErrorFlaggedFrames = 0;
    _lastCleanFrames = 0;
    if (!_ctx || !_frame) return 0;
    if (pkt) {
        int rc = avcodec_send_packet(_ctx, pkt);
        if (rc == AVERROR(EAGAIN)) {
            bool any = receiveInto(out);
            rc = avcodec_send_packet(_ctx, pkt);
            if (rc >= 0 || rc == AVERROR(EAGAIN)) any = receiveInto(out) || any;
            return any ? 1 : 0;
        }
        if (rc < 0) return rc;
        return receiveInto(out) ? 1 : 0;
    }
    avcodec_send_packet(_ctx, nullptr);
    const bool received = receiveInto(out);
    const bool drained = drainConverter(out);
    return drained || received ? 1 : 0;
}

void QXAudioDecoder::flush() {
    _md5.stop();
    if (_ctx) avcodec_flush_buffers(_ctx);
    // Re-initialising drops what the converter buffered and, unlike pulling
    // its remainder with no input, leaves it expecting more input: the next
    // audio after the seek is resampled without a padded tail in front.
    if (_swr && swr_init(_swr) < 0) freeSwr();
}
