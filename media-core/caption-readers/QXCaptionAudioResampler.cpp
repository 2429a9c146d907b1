/*
 * Turns decoded frames into 16 kHz mono samples through one libswresample context and one reused
 * buffer. Each frame goes through prepare() and then convert(), and flush() drains the tail at the
 * end of input. Both conversions write from the buffer's start, so the samples must be copied out
 * before the next one.
 */
#include "caption-readers/QXCaptionAudioResampler.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <limits>
#include <new>

namespace qx {

QXCaptionAudioResampler::QXCaptionAudioResampler() { av_channel_layout_default(&outLayout_, 1); }

QXCaptionAudioResampler::~QXCaptionAudioResampler() {
    drop();
    av_channel_layout_uninit(&outLayout_);
}

// Leaves outLayout_ alone, because prepare() calls this and then builds the next converter with
// that layout.
void QXCaptionAudioResampler::drop() {
    swr_free(&swr_);
    av_channel_layout_uninit(&inLayout_);
    inFormat_ = -1;
    inRate_ = 0;
}

int QXCaptionAudioResampler::prepare(const AVFrame* frame) {
    if (frame->sample_rate < 1 || frame->nb_samples < 0) return AVERROR_INVALIDDATA;
    if (!swr_ || frame->format != inFormat_ || frame->sample_rate != inRate_ ||
        av_channel_layout_compare(&frame->ch_layout, &inLayout_) != 0) {
        drop();
        int r = swr_alloc_set_opts2(&swr_, &outLayout_, AV_SAMPLE_FMT_S16, kOutputRate, &frame->ch_layout,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        if (r >= 0 && !swr_) r = AVERROR(ENOMEM);
        // A downmix never raises the level above full scale.
        if (r >= 0) r = av_opt_set_double(swr_, "rematrix_maxval", 1.0, 0);
        if (r >= 0) r = swr_init(swr_);
        if (r >= 0) r = av_channel_layout_copy(&inLayout_, &frame->ch_layout);
        // A half-built converter is dropped, so the next frame starts from a clean rebuild.
        if (r < 0) {
            drop();
            return r;
        }
        inFormat_ = frame->format;
        inRate_ = frame->sample_rate;
    }
    // The slack is added in input samples before scaling: 1024 samples at 48000 Hz need (1024 +
    // 1024) / 3, rounded up to 683.
    const std::int64_t need = av_rescale_rnd(static_cast<std::int64_t>(frame->nb_samples) + kDelaySlack, kOutputRate,
                                             frame->sample_rate, AV_ROUND_UP);
    return ensureCapacity(need);
}

int QXCaptionAudioResampler::ensureCapacity(std::int64_t samples) {
    // The limit is int because convert() and flush() pass the buffer's size to swr_convert as one.
    if (samples < 0 || samples > std::numeric_limits<int>::max()) return AVERROR(ENOMEM);
    if (static_cast<std::int64_t>(buffer_.size()) >= samples) return 0;
    try {
        buffer_.resize(static_cast<std::size_t>(samples));
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    return 0;
}

std::int64_t QXCaptionAudioResampler::delaySamples() const { return swr_ ? swr_get_delay(swr_, kOutputRate) : 0; }

int QXCaptionAudioResampler::convert(const AVFrame* frame) {
    if (!swr_) return AVERROR(EINVAL);
    std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(buffer_.data())};
    // Output that doesn't fit stays inside the converter for a later call.
    return swr_convert(swr_, out, static_cast<int>(buffer_.size()), frame->extended_data, frame->nb_samples);
}

int QXCaptionAudioResampler::flush() {
    if (!swr_ || buffer_.empty()) return 0;
    std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(buffer_.data())};
    return swr_convert(swr_, out, static_cast<int>(buffer_.size()), nullptr, 0);
}

}  // namespace qx
