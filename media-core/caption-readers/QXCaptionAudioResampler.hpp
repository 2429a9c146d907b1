// The converter of a caption audio read: decoded frames of any format, rate
// and layout become signed 16-bit mono at 16 kHz. It is kept while frames keep
// their format and rebuilt when they change; a read drops it at every time
// jump so no samples of one stretch are carried into another.
//
// Thread: the caption audio reader's calling thread.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

struct AVFrame;
struct SwrContext;

namespace qx {

class QXCaptionAudioResampler {
public:
    static constexpr int kOutputRate = 16000;
    // Room the conversion buffer keeps beyond one frame's share for what the
    // converter held back from earlier frames (its filter delay).
    static constexpr int kDelaySlack = 1024;

    QXCaptionAudioResampler();
    ~QXCaptionAudioResampler();
    QXCaptionAudioResampler(const QXCaptionAudioResampler&) = delete;
    QXCaptionAudioResampler& operator=(const QXCaptionAudioResampler&) = delete;

    // Makes sure a converter for this frame's format, rate and layout exists
    // and the buffer holds its output. 0 or a negative error (ENOMEM when an
    // allocation failed).
    int prepare(const AVFrame* frame);
    // Samples (at 16 kHz) the converter holds back: the output of the next
    // conversion starts that far before the frame's time.
    std::int64_t delaySamples() const;
    // Converts the frame prepared for; the converted samples or a negative error.
    int convert(const AVFrame* frame);
    // Pulls what the converter holds at the end of its input; 0 without one.
    int flush();
    const std::int16_t* samples() const { return buffer_.data(); }

    void drop();
    bool active() const { return swr_ != nullptr; }

private:
    int ensureCapacity(std::int64_t samples);

    SwrContext* swr_ = nullptr;
    int inFormat_ = -1;
    int inRate_ = 0;
    AVChannelLayout inLayout_{};
    AVChannelLayout outLayout_{};
    std::vector<std::int16_t> buffer_;
};

}  // namespace qx
