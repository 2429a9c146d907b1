/*
 * Changes the playback rate of interleaved float PCM and hands the result to a sink in blocks. In
 * QXStretchState, process appends input and runs steps while enough is buffered; a step blends the
 * saved tail into the chosen segment, emits, saves a new tail and moves the read position on.
 * drain pads with silence, runs the last steps and resets. QXRateResampler interpolates each block
 * directly and carries only a position and a scratch buffer between calls.
 */
#include "audio-out/AudioTimeStretch.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace qx {

namespace {

// Reserved input beyond one step's worth, so that ordinary decoder blocks
// never reallocate it.
constexpr int kInputSlackFrames = 8192;
// The first candidate must beat this.
constexpr double kNoMatch = -1e300;
// Keeps the normalisation finite for silent input.
constexpr double kEnergyFloor = 1e-9;

}  // namespace

// channels_ is declared before the buffers, so it already holds at least 1 when they are sized
// from it.
QXStretchState::QXStretchState(int channels)
    : channels_(std::max(1, channels)),
      tail_(static_cast<std::size_t>(kOverlapFrames) * channels_, 0.0f),
      out_(static_cast<std::size_t>(kOutFrames) * channels_, 0.0f) {
    input_.reserve(static_cast<std::size_t>(kStepInputFrames + kInputSlackFrames) * channels_);
}

void QXStretchState::setRate(double rate) { rate_ = rate > 0.0 && std::isfinite(rate) ? rate : 1.0; }

void QXStretchState::reset() {
    input_.clear();
    readPos_ = 0;
    hopRemainder_ = 0.0;
    skipFrames_ = 0;
    std::fill(tail_.begin(), tail_.end(), 0.0f);
    tailValid_ = false;
}

void QXStretchState::pushTail(const float* interleaved, int frames) {
    if (frames <= 0) return;
    const std::size_t ch = static_cast<std::size_t>(channels_);
    if (frames < kOverlapFrames) {
        // A short block shifts the older tail forward: with 100 new frames, the last 284 old ones
        // stay in front of them. The ranges may overlap, hence memmove.
        const std::size_t keep = (kOverlapFrames - static_cast<std::size_t>(frames)) * ch;
        std::memmove(tail_.data(), tail_.data() + frames * ch, keep * sizeof(float));
        std::memcpy(tail_.data() + keep, interleaved, frames * ch * sizeof(float));
    } else {
        std::memcpy(tail_.data(), interleaved + (frames - kOverlapFrames) * ch, kOverlapFrames * ch * sizeof(float));
    }
    tailValid_ = true;
}

void QXStretchState::append(const float* interleaved, int frames) {
    // Frames owed to an earlier hop are dropped before anything is stored: with 300 owed, a block
    // of 1000 adds 700, while a block of 200 adds none and leaves 100 owed. A debt exists only
    // when the read position stands at the end of the input.
    const std::int64_t drop = std::min<std::int64_t>(skipFrames_, std::max(frames, 0));
    skipFrames_ -= drop;
    frames -= static_cast<int>(drop);
    interleaved += drop * channels_;
    // What the analysis position has passed is never read again.
    input_.erase(input_.begin(), input_.begin() + readPos_ * channels_);
    readPos_ = 0;
    if (frames > 0) input_.insert(input_.end(), interleaved, interleaved + static_cast<std::size_t>(frames) * channels_);
}

int QXStretchState::bestOffset(std::int64_t q) const {
    const int n = kOverlapFrames * channels_;
    const float* t = tail_.data();
    const float* base = input_.data() + q * channels_;
    int best = 0;
    double bestValue = kNoMatch;
    auto consider = [&](int offset, double num, double energy) {
        // The tail's own energy is the same for every offset, so leaving it out does not change
        // the winner. Silent input scores 0 everywhere, which keeps offset 0.
        const double c = num / std::sqrt(kEnergyFloor + energy);
        if (c > bestValue) {  // a tie keeps the lower offset; NaN never wins
            bestValue = c;
            best = offset;
        }
    };
    // Four candidates per pass over the tail: four independent sums, each in
    // the same order as a candidate on its own.
    static_assert(kSearchFrames % 4 == 0);
    for (int i = 0; i < kSearchFrames; i += 4) {
        const float* x0 = base + i * channels_;
        const float* x1 = x0 + channels_;
        const float* x2 = x1 + channels_;
        const float* x3 = x2 + channels_;
        double n0 = 0, n1 = 0, n2 = 0, n3 = 0, e0 = 0, e1 = 0, e2 = 0, e3 = 0;
        for (int j = 0; j < n; ++j) {
            const double tj = t[j];
            const double a = x0[j], b = x1[j], c = x2[j], d = x3[j];
            n0 += tj * a;
            e0 += a * a;
            n1 += tj * b;
            e1 += b * b;
            n2 += tj * c;
            e2 += c * c;
            n3 += tj * d;
            e3 += d * d;
        }
        consider(i, n0, e0);
        consider(i + 1, n1, e1);
        consider(i + 2, n2, e2);
        consider(i + 3, n3, e3);
    }
    return best;
}

bool QXStretchState::step(FrameSink sink, int maxFrames) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    // Without a valid tail there is nothing to match: the segment starts at the read position and
    // fades in from the zeroed tail.
    const int offset = tailValid_ ? bestOffset(readPos_) : 0;
    const float* s = input_.data() + (readPos_ + offset) * channels_;
    for (int i = 0; i < kOverlapFrames; ++i) {
        // The two weights add up to 1, so where tail and segment agree the level does not dip.
        const float w = (static_cast<float>(i) + 0.5f) / static_cast<float>(kOverlapFrames);
        for (std::size_t c = 0; c < ch; ++c) {
            const std::size_t k = i * ch + c;
            out_[k] = tail_[k] * (1.0f - w) + s[k] * w;
        }
    }
    std::memcpy(out_.data() + kOverlapFrames * ch, s + kOverlapFrames * ch, (kOutFrames - kOverlapFrames) * ch * sizeof(float));
    // The 384 frames after the emitted 1536 become the next tail, so the next crossfade continues
    // this segment. The furthest frame read is 719 + 1919 = 2638, within the 2640 that stepReady
    // demands.
    std::memcpy(tail_.data(), s + kOutFrames * ch, kOverlapFrames * ch * sizeof(float));
    tailValid_ = true;

    const int n = std::min(maxFrames, kOutFrames);
    // The result is only returned at the end: the position moves on even when the sink gives up,
    // so this step is not emitted again.
    const bool ok = n <= 0 || sink(out_.data(), n);

    // At rate 1.1 the hop is 1689.6: the position moves by 1689 and 0.6 carries over, so the
    // rounding does not add up over many steps.
    const double t = rate_ * kOutFrames + hopRemainder_;
    const double whole = std::floor(t);
    hopRemainder_ = t - whole;
    const std::int64_t hop = static_cast<std::int64_t>(whole);
    const std::int64_t available = bufferedFrames() - readPos_;
    // At rate 2 the hop is 3072; with 2640 frames available the position goes to the end and 432
    // frames stay owed.
    if (hop <= available) {
        readPos_ += hop;
    } else {
        // The hop runs past the input: the rest is dropped from future input.
        readPos_ += available;
        skipFrames_ += hop - available;
    }
    return ok;
}

bool QXStretchState::process(const float* interleaved, int frames, FrameSink sink) {
    append(interleaved, frames);
    while (stepReady()) {
        if (!step(sink, kOutFrames)) return false;
        if (skipFrames_ > 0) break;
    }
    return true;
}

bool QXStretchState::drain(FrameSink sink) {
    const std::int64_t owed = bufferedFrames() - readPos_ - skipFrames_;
    bool ok = true;
    if (owed > 0) {
        const std::vector<float> silence(static_cast<std::size_t>(kStepInputFrames) * channels_, 0.0f);
        // Owed input above zero means no hop debt, so none of this silence is dropped, and even a
        // single owed frame becomes enough for a step.
        append(silence.data(), kStepInputFrames);
        // The output due counts real input only: 2400 owed frames at rate 1.5 give 1600, emitted
        // as 1536 and then 64.
        const std::int64_t owedOut = std::llround(static_cast<double>(owed) / rate_);
        std::int64_t written = 0;
        while (stepReady() && written < owedOut) {
            const int n = static_cast<int>(std::min<std::int64_t>(owedOut - written, kOutFrames));
            ok = step(sink, n);
            written += n;
            if (!ok || skipFrames_ > 0) break;
        }
    }
    reset();
    return ok;
}

bool QXRateResampler::process(const float* in, int frames, int channels, double rate, FrameSink sink) {
    if (frames < 1 || channels < 1 || !(rate > 0.0)) return true;
    // Counts the read positions that fall inside the block: 5 frames at rate 2 from position 0
    // give 3 outputs, at 0, 2 and 4, and the next block starts at 3 x 2 - 5 = 1.
    const std::int64_t outFrames = static_cast<std::int64_t>(std::ceil((frames - pos_) / rate));
    if (outFrames < 1) {
        // The position can lie past the whole block: at 7 with 4 frames, nothing is emitted and 3
        // remains for the next block.
        pos_ -= frames;
        return true;
    }
    if (!scratch_ || scratchChannels_ != channels) {
        scratch_.reset(new (std::nothrow) float[static_cast<std::size_t>(kChunkFrames) * channels]);
        scratchChannels_ = scratch_ ? channels : 0;
        if (!scratch_) return false;
    }
    const std::int64_t last = frames - 1;
    for (std::int64_t k0 = 0; k0 < outFrames; k0 += kChunkFrames) {
        const int n = static_cast<int>(std::min<std::int64_t>(kChunkFrames, outFrames - k0));
        float* dst = scratch_.get();
        for (int k = 0; k < n; ++k) {
            // Multiplying by the frame index, instead of adding the rate up, keeps rounding errors
            // from growing and makes chunk borders irrelevant.
            const double p = static_cast<double>(k0 + k) * rate + pos_;
            const std::int64_t i0 = static_cast<std::int64_t>(p);
            const float f = static_cast<float>(p - static_cast<double>(i0));
            const float* a = in + std::clamp<std::int64_t>(i0, 0, last) * channels;
            const float* b = in + std::clamp<std::int64_t>(i0 + 1, 0, last) * channels;
            for (int c = 0; c < channels; ++c) *dst++ = a[c] + (b[c] - a[c]) * f;
        }
        if (!sink(scratch_.get(), n)) return false;
    }
    // Reached only when every chunk was taken; a sink that gives up leaves the position as it was
    // before the block.
    pos_ = static_cast<double>(outFrames) * rate + pos_ - frames;
    return true;
}

void QXRateResampler::release() {
    scratch_.reset();
    scratchChannels_ = 0;
    pos_ = 0.0;
}

}  // namespace qx
