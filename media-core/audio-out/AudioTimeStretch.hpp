// The audio output's two ways of playing PCM at another rate.
//
// QXStretchState keeps the pitch: a synchronous overlap-add with a similarity
// search. Each step takes a 1920-frame segment of the input at the analysis
// position, shifted by up to 719 frames to where it best matches the last
// 384 frames emitted, crossfades the two over 384 frames, emits 1536 frames
// and moves the analysis position on by rate x 1536 input frames.
//
// QXRateResampler changes the pitch with it: plain linear interpolation, for
// automated checks that want a rate change they can measure exactly.
//
// Both are plain data with no threads and no locks: the output's writer
// thread owns them. Their output goes to a FrameSink (the ring write), whose
// false result (the write gave up) ends the current call.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace qx {

// A borrowed callable bool(const float* interleaved, int frames); it must
// outlive the call it is passed to.
class FrameSink {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FrameSink>>>
    FrameSink(F&& f)  // NOLINT: implicit on purpose, like a reference
        : ctx_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* c, const float* pcm, int frames) {
              return (*static_cast<std::remove_reference_t<F>*>(c))(pcm, frames);
          }) {}
    bool operator()(const float* pcm, int frames) const { return call_(ctx_, pcm, frames); }

private:
    void* ctx_;
    bool (*call_)(void*, const float*, int);
};

class QXStretchState {
public:
    static constexpr int kOverlapFrames = 384;
    static constexpr int kWindowFrames = 1920;
    static constexpr int kSearchFrames = 720;
    static constexpr int kOutFrames = kWindowFrames - kOverlapFrames;  // 1536 per step
    // Input a step needs beyond the analysis position.
    static constexpr int kStepInputFrames = kWindowFrames + kSearchFrames;  // 2640

    // channels: 1 ... 8 (the output's writer channels).
    explicit QXStretchState(int channels);

    int channels() const { return channels_; }
    double rate() const { return rate_; }
    // Input frames per output frame; 1.0 for a rate that is not positive and finite.
    void setRate(double rate);

    // Empties the input and the tail; the channel count, the rate and the
    // buffers' capacity stay.
    void reset();

    // Takes frames as if they had just been emitted, so the next step
    // crossfades from them (the last 384 count).
    void pushTail(const float* interleaved, int frames);

    // Appends input (first dropping frames still owed to an earlier hop) and
    // runs steps while enough is buffered. False when the sink gave up.
    bool process(const float* interleaved, int frames, FrameSink sink);

    // End of stream: emits round(owed input / rate) frames of what is held,
    // padding the input with silence, then resets. False when the sink gave up.
    bool drain(FrameSink sink);

    // Input not yet consumed by a step (from the analysis position to the end).
    const float* unconsumed() const { return input_.data() + readPos_ * channels_; }
    int unconsumedFrames() const { return static_cast<int>(bufferedFrames() - readPos_); }
    std::int64_t bufferedFrames() const { return static_cast<std::int64_t>(input_.size()) / channels_; }
    std::int64_t readPos() const { return readPos_; }
    std::int64_t skipFrames() const { return skipFrames_; }
    bool tailValid() const { return tailValid_; }

    // The offset 0 ... 719 at which the input from frame q on matches the
    // tail best (normalised cross-correlation); needs q + 1103 buffered frames.
    int bestOffset(std::int64_t q) const;

private:
    void append(const float* interleaved, int frames);
    // One step; writes at most maxFrames of its output. False when the sink gave up.
    bool step(FrameSink sink, int maxFrames);
    bool stepReady() const { return bufferedFrames() - readPos_ >= kStepInputFrames; }

    int channels_;
    double rate_ = 1.0;
    double hopRemainder_ = 0.0;
    std::int64_t skipFrames_ = 0;
    std::vector<float> input_;
    std::int64_t readPos_ = 0;
    std::vector<float> tail_;
    bool tailValid_ = false;
    std::vector<float> out_;
};

// Linear interpolation between neighbouring input frames; the fractional
// read position carries over to the next block. Interpolation does not reach
// across blocks: a block's last frame is held for positions beyond it.
class QXRateResampler {
public:
    static constexpr int kChunkFrames = 4096;

    // Output frames for a block, in chunks of at most 4096. False when the
    // scratch could not be allocated or the sink gave up.
    bool process(const float* interleaved, int frames, int channels, double rate, FrameSink sink);
    void resetPosition() { pos_ = 0.0; }
    // Frees the scratch and clears the position.
    void release();
    double position() const { return pos_; }

private:
    std::unique_ptr<float[]> scratch_;
    int scratchChannels_ = 0;
    double pos_ = 0.0;
};

}  // namespace qx
