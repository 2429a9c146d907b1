/*
 * Turns decoded audio frames into a running MD5 over tightly packed samples. start() arms the
 * digest, feed() packs a frame into a scratch buffer and hashes it, and digest() can be asked for
 * the result at any point in between. One frame that cannot be packed clears the valid flag; from
 * then on feed() and digest() do nothing until start() runs again.
 */
#include "decode/AudioNativeMd5.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/md5.h>
#include <libavutil/samplefmt.h>
}

#include <cstring>

namespace qx {

void AudioNativeMd5::Md5Deleter::operator()(AVMD5* p) const { av_free(p); }

AudioNativeMd5::AudioNativeMd5() = default;
AudioNativeMd5::~AudioNativeMd5() = default;

void AudioNativeMd5::start() {
    // The context is allocated once and reused by later starts. If the allocation fails, valid_
    // stays false and feed() returns before it touches the context.
    if (!ctx_) ctx_.reset(av_md5_alloc());
    valid_ = ctx_ != nullptr;
    samples_ = 0;
    if (valid_) av_md5_init(ctx_.get());
}

void AudioNativeMd5::stop() {
    valid_ = false;
    // Swapping with an empty vector gives the memory back, which clear() would not do; ctx_ is
    // kept for the next start().
    std::vector<std::uint8_t>().swap(scratch_);
}

void AudioNativeMd5::feed(const AVFrame* frame, int bitsPerRawSample) {
    if (!valid_ || !frame) return;
    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    const bool is16 = fmt == AV_SAMPLE_FMT_S16 || fmt == AV_SAMPLE_FMT_S16P;
    const bool is32 = fmt == AV_SAMPLE_FMT_S32 || fmt == AV_SAMPLE_FMT_S32P;
    int bits = bitsPerRawSample;
    // A 32-bit format without a stated depth gets 0 and so fails the range check below: its
    // container alone does not tell 24-bit samples from 32-bit ones.
    if (bits <= 0) bits = is16 ? 16 : 0;
    const int channels = frame->ch_layout.nb_channels;
    const int count = frame->nb_samples;
    if (channels < 1 || count < 1 || bits < 4 || bits > 32 || !(is16 || is32) || (is16 && bits > 16)) {
        stop();
        return;
    }
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    if (!frame->extended_data) {
        stop();
        return;
    }
    const std::size_t bytesPerSample = static_cast<std::size_t>(bits + 7) / 8;
    scratch_.resize(static_cast<std::size_t>(channels) * static_cast<std::size_t>(count) * bytesPerSample);
    std::uint8_t* out = scratch_.data();
    // The 32-bit formats carry the sample in their top bits. With 24 bits the shift is 8:
    // 0x12345600 becomes 0x123456 and is written as 56 34 12.
    const int shift = is32 ? 32 - bits : 0;
    for (int s = 0; s < count; ++s) {
        for (int c = 0; c < channels; ++c) {
            const std::uint8_t* plane = frame->extended_data[planar ? c : 0];
            const std::size_t index = planar ? static_cast<std::size_t>(s)
                                             : static_cast<std::size_t>(s) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c);
            std::int32_t v;
            if (is16) {
                std::int16_t x;
                std::memcpy(&x, plane + index * 2, 2);
                v = x;
            } else {
                std::int32_t x;
                std::memcpy(&x, plane + index * 4, 4);
                v = x >> shift;  // arithmetic: the value keeps its sign
            }
            const auto u = static_cast<std::uint32_t>(v);
            for (std::size_t b = 0; b < bytesPerSample; ++b) *out++ = static_cast<std::uint8_t>(u >> (8 * b));
        }
    }
    av_md5_update(ctx_.get(), scratch_.data(), scratch_.size());
    samples_ += static_cast<std::uint64_t>(count);
}

bool AudioNativeMd5::digest(std::uint8_t out[16], std::uint64_t* samples) const {
    if (!valid_ || !out || !ctx_) return false;
    // The context is plain data (counters and the pending block): finalising a
    // byte copy leaves the running digest untouched.
    std::unique_ptr<AVMD5, Md5Deleter> copy(static_cast<AVMD5*>(av_malloc(static_cast<std::size_t>(av_md5_size))));
    if (!copy) return false;
    std::memcpy(copy.get(), ctx_.get(), static_cast<std::size_t>(av_md5_size));
    av_md5_final(copy.get(), out);
    if (samples) *samples = samples_;
    return true;
}

}  // namespace qx
