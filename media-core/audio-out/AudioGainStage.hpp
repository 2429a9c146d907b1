// The render thread's gain: a fade-in after every start and reset, the user's
// volume reached over a 960-frame ramp (20 ms), and a peak limiter that holds
// every frame within full scale (instant attack, release of 1/4800 per frame,
// 100 ms from silence to unity).
//
// Thread: the render thread only (plain fields, no locks, no allocation).
#pragma once

#include <cstdint>

namespace qx {

struct AudioGainStage {
    static constexpr int kRampFrames = 960;
    static constexpr float kLimiterRelease = 1.0f / 4800.0f;

    float current = 0.0f;     // gain now
    float snapshot = 1.0f;    // target the ramp runs to
    float step = 1.0f / kRampFrames;
    std::int32_t rampRemaining = kRampFrames;
    float limiter = 1.0f;

    // From silence to target over the ramp, limiter released.
    void restartFadeIn(float target);
    // Processes frames x channels interleaved samples in place; only the first
    // realFrames advance the ramp (the rest is silence the ring lacked).
    // target: the volume now. Non-finite samples become silence.
    void process(float* samples, int channels, int frames, int realFrames, float target);
};

}  // namespace qx
