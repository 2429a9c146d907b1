/*
 * Scales interleaved samples in place by a gain that ramps linearly to its target, then by a
 * limiter factor worked out frame by frame. A settled gain of one or zero with the limiter
 * released can skip the per-frame loop. All state carries over from one block to the next.
 */
#include "audio-out/AudioGainStage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qx {

void AudioGainStage::restartFadeIn(float target) {
    current = 0.0f;
    snapshot = target;
    step = target / kRampFrames;
    rampRemaining = kRampFrames;
    limiter = 1.0f;
}

void AudioGainStage::process(float* samples, int channels, int frames, int realFrames, float target) {
    if (channels < 1 || frames < 1) return;
    const std::size_t total = static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames);
    // A target changed in mid-ramp starts a full new ramp from the gain reached so far: from 0.5
    // to 1 the step is 0.5 / 960, so the gain does not jump.
    if (target != snapshot) {
        snapshot = target;
        rampRemaining = kRampFrames;
        step = (target - current) / kRampFrames;
    } else if (rampRemaining == 0) {
        if (current == 1.0f && limiter == 1.0f) {
            // Unity: leave the block untouched unless something exceeds full
            // scale or is not a number (NaN fails every comparison and would
            // otherwise reach the device).
            bool clean = true;
            for (std::size_t i = 0; i < total && clean; ++i) clean = std::fabs(samples[i]) <= 1.0f;
            if (clean) return;
        } else if (current == 0.0f && limiter == 1.0f) {
            std::memset(samples, 0, total * sizeof(float));
            return;
        }
    }
    for (int f = 0; f < frames; ++f) {
        if (f < realFrames && rampRemaining > 0) {
            --rampRemaining;
            // The last ramp frame takes the target itself: 960 rounded additions could miss it,
            // and the exact comparisons with 0 and 1 above would fail.
            current = rampRemaining == 0 ? snapshot : current + step;
        }
        float* frame = samples + static_cast<std::size_t>(f) * channels;
        float peak = 0.0f;
        for (int c = 0; c < channels; ++c) {
            float v = current * frame[c];
            if (!std::isfinite(v)) v = 0.0f;
            frame[c] = v;
            peak = std::max(peak, std::fabs(v));
        }
        // A peak of 2 gives a limit of 0.5, which scales this same frame.
        const float limit = peak > 1.0f ? 1.0f / peak : 1.0f;
        if (limiter > limit) limiter = limit;
        else limiter = std::min(limiter + kLimiterRelease, limit);
        for (int c = 0; c < channels; ++c) frame[c] *= limiter;
    }
}

}  // namespace qx
