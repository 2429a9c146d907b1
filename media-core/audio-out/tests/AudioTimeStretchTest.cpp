// The time stretch and the resampler on their own: durations, pitch, the
// step accounting, the similarity search and the end-of-stream drain.
#include "audio-out/AudioTimeStretch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using qx::QXRateResampler;
using qx::QXStretchState;

// Feeds synthetic signals through QXStretchState and QXRateResampler and checks frame counts,
// pitch and sample values. Input goes into process() in blocks, the output callback gathers what
// is emitted in a Collector, and drain() brings out the stretch's remainder. One output step is
// 1536 frames and needs kStepInputFrames (2640) of input, after which the input advances by rate x
// 1536; most expected counts follow from that. Both classes carry state between calls, so the
// order of calls within a test matters, and each case starts with a new object.
constexpr double kSampleRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;

// Interleaved, peak 0.5. The 0.3 radian shift per channel keeps the channels from being copies of
// each other.
std::vector<float> sine(int frames, int channels, double hz) {
    std::vector<float> v(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v[static_cast<std::size_t>(i) * channels + c] =
                static_cast<float>(0.5 * std::sin(2.0 * kPi * hz * i / kSampleRate + c * 0.3));
    return v;
}

// Output callback that appends, so counts add up over several process() and drain() calls.
// Returning true lets the call go on. The channel count must match the stream's, since frames()
// divides by it.
struct Collector {
    int channels;
    std::vector<float> pcm;
    bool operator()(const float* p, int frames) {
        pcm.insert(pcm.end(), p, p + static_cast<std::size_t>(frames) * channels);
        return true;
    }
    int frames() const { return static_cast<int>(pcm.size()) / channels; }
};

// Channel 0 of frames [from, to): upward zero crossings per second.
double crossingsPerSecond(const std::vector<float>& pcm, int channels, int from, int to) {
    int n = 0;
    // Starts at from + 1 because each pair looks one frame back. A sample of exactly zero counts
    // once: it ends a negative run but cannot begin one.
    for (int i = from + 1; i < to; ++i)
        if (pcm[static_cast<std::size_t>(i - 1) * channels] < 0.0f && pcm[static_cast<std::size_t>(i) * channels] >= 0.0f) ++n;
    // One miscounted crossing shifts the result by 48000 / (to - from): 1.2 Hz over 40000 frames,
    // well inside the 4.4 Hz allowed at 440 Hz.
    return n * kSampleRate / (to - from);
}

// Power of channel 0 of frames [from, to) at one frequency (Goertzel).
double powerAt(const std::vector<float>& pcm, int channels, int from, int to, double hz) {
    const double k = 2.0 * std::cos(2.0 * kPi * hz / kSampleRate);
    double s1 = 0, s2 = 0;
    for (int i = from; i < to; ++i) {
        const double s = pcm[static_cast<std::size_t>(i) * channels] + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double n = to - from;
    // The squared magnitude of a sine of amplitude A is about (A x n / 2)^2, so dividing by n^2
    // leaves A^2 / 4 whatever the length.
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

// The last block may be short: 96000 frames in blocks of 1024 make 93 full blocks and one of 768.
// The function is void because ASSERT_TRUE needs that; a failure returns from here, not from the
// calling test.
void feed(QXStretchState& st, const std::vector<float>& in, int blockFrames, Collector& out) {
    const int total = static_cast<int>(in.size()) / st.channels();
    for (int f = 0; f < total; f += blockFrames)
        ASSERT_TRUE(st.process(in.data() + static_cast<std::size_t>(f) * st.channels(), std::min(blockFrames, total - f), out));
}

TEST(AudioTimeStretch, ChangesTheDurationAndKeepsThePitch) {
    constexpr double kTone = 440.0;
    constexpr int kInput = 96000;  // 2 s
    for (const double rate : {2.0, 0.5, 1.25}) {
        SCOPED_TRACE(rate);
        QXStretchState st(2);
        st.setRate(rate);
        const auto in = sine(kInput, 2, kTone);
        Collector out{2, {}};
        feed(st, in, 1024, out);
        ASSERT_TRUE(st.drain(out));
        EXPECT_NEAR(out.frames(), kInput / rate, 0.01 * kInput / rate);
        // Leaves out 4000 frames at each end, so the start and the drained tail do not colour the
        // pitch measurement.
        const int from = 4000, to = out.frames() - 4000;
        EXPECT_NEAR(crossingsPerSecond(out.pcm, 2, from, to), kTone, kTone * 0.01);
        const double at = powerAt(out.pcm, 2, from, to, kTone);
        EXPECT_GT(at, 0.05);  // a 0.5 sine: 0.0625
        // Plain resampling would move the tone to 880 Hz at rate 2 and to 220 Hz at rate 0.5;
        // these two checks would catch it.
        EXPECT_LT(powerAt(out.pcm, 2, from, to, kTone * 2), at * 0.01);
        EXPECT_LT(powerAt(out.pcm, 2, from, to, kTone / 2), at * 0.01);
    }
}

TEST(AudioTimeStretch, EmitsAStepPerRateTimesStepInputOnceAWindowIsBuffered) {
    QXStretchState st(2);
    st.setRate(2.0);
    const auto in = sine(20000, 2, 1000.0);
    Collector out{2, {}};
    // One frame short of a step must emit nothing; the single frame that follows completes it.
    // Only counts matter here, so the same input is fed again each time.
    ASSERT_TRUE(st.process(in.data(), QXStretchState::kStepInputFrames - 1, out));
    EXPECT_EQ(out.frames(), 0);
    ASSERT_TRUE(st.process(in.data(), 1, out));
    EXPECT_EQ(out.frames(), 1536);
    // The hop of 3072 ran 432 frames past the input: they are dropped from the next block.
    EXPECT_EQ(st.skipFrames(), 3072 - QXStretchState::kStepInputFrames);
    // Each block loses 432 frames to the pending skip, and the remaining 2640 are exactly one
    // step, which again leaves a skip of 432. Four blocks therefore give four more steps.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(st.process(in.data(), 3072, out));
    EXPECT_EQ(out.frames(), 5 * 1536);
}

TEST(AudioTimeStretch, SearchFindsWhereTheInputContinuesTheTail) {
    // Noise whose frames 123 ... 506 repeat the tail.
    std::uint32_t seed = 12345;
    // A fixed seed and wrapping unsigned arithmetic give the same noise on every run. The top 24
    // bits fit a float exactly and map to -0.5 up to just below 0.5.
    auto noise = [&] { return static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f; };
    std::vector<float> input(2000 * 2);
    for (float& s : input) s = noise();
    QXStretchState st(2);
    st.setRate(1.5);
    st.pushTail(input.data() + 123 * 2, QXStretchState::kOverlapFrames);
    auto none = [](const float*, int) { return true; };
    ASSERT_TRUE(st.process(input.data(), 2000, none));  // fewer than a step needs: only buffered
    EXPECT_EQ(st.bestOffset(0), 123);
    // Silence everywhere: all candidates tie and the lowest offset wins.
    QXStretchState quiet(1);
    const std::vector<float> zeros(2000, 0.0f);
    ASSERT_TRUE(quiet.process(zeros.data(), 2000, none));
    EXPECT_EQ(quiet.bestOffset(0), 0);
}

TEST(AudioTimeStretch, PushTailKeepsTheLastOverlapFrames) {
    QXStretchState st(1);
    std::vector<float> ramp(1000);
    for (int i = 0; i < 1000; ++i) ramp[i] = static_cast<float>(i);
    st.pushTail(ramp.data(), 1000);  // tail = 616 ... 999
    // A push shorter than the overlap keeps the newest 384 - 100 = 284 old frames and appends the
    // new ones behind them.
    st.pushTail(ramp.data(), 100);   // tail = 716 ... 999, 0 ... 99
    EXPECT_TRUE(st.tailValid());
    // The first step's crossfade starts from the tail's first frame.
    std::vector<float> flat(QXStretchState::kStepInputFrames, 0.0f);
    Collector out{1, {}};
    st.setRate(1.0);
    ASSERT_TRUE(st.process(flat.data(), QXStretchState::kStepInputFrames, out));
    ASSERT_EQ(out.frames(), 1536);
    // The fade weight is taken at the middle of a frame, (i + 0.5) / 384. With silent input only
    // the fading tail is heard: frame 0 keeps 1 - 0.5 / 384 of 716, and frame 383 keeps 0.5 / 384
    // of 99, about 0.129.
    const float w0 = 0.5f / 384.0f;
    EXPECT_FLOAT_EQ(out.pcm[0], 716.0f * (1.0f - w0));
    EXPECT_NEAR(out.pcm[383], 99.0f * (0.5f / 384.0f), 1e-5);
}

TEST(AudioTimeStretch, DrainEmitsTheHeldInputAtTheRate) {
    struct Case {
        double rate;
        int held;
        int drained;
    };
    // The drained count is held / rate, rounded: 2000 / 1.5 = 1333.3 gives 1333 and 2639 / 2 =
    // 1319.5 gives 1320. 2639 is the most that can be held without a step running.
    for (const Case c : {Case{1.5, 2000, 1333}, Case{2.0, 2639, 1320}, Case{0.5, 2000, 4000}, Case{0.5, 1, 2}}) {
        SCOPED_TRACE(c.rate);
        QXStretchState st(2);
        st.setRate(c.rate);
        const auto in = sine(c.held, 2, 300.0);
        Collector out{2, {}};
        ASSERT_TRUE(st.process(in.data(), c.held, out));
        ASSERT_EQ(out.frames(), 0);
        ASSERT_TRUE(st.drain(out));
        EXPECT_EQ(out.frames(), c.drained);
        EXPECT_EQ(st.bufferedFrames(), 0);  // drained and reset
        ASSERT_TRUE(st.drain(out));
        EXPECT_EQ(out.frames(), c.drained);
    }
    // A hop past the input owes nothing.
    QXStretchState st(2);
    // At rate 5 the hop is 7680 frames, 5040 beyond the 2640 supplied, so nothing is left to
    // drain.
    st.setRate(5.0);
    const auto in = sine(QXStretchState::kStepInputFrames, 2, 300.0);
    Collector out{2, {}};
    ASSERT_TRUE(st.process(in.data(), QXStretchState::kStepInputFrames, out));
    ASSERT_EQ(out.frames(), 1536);
    ASSERT_TRUE(st.drain(out));
    EXPECT_EQ(out.frames(), 1536);
}

TEST(AudioTimeStretch, AFailedWriteEndsTheCall) {
    QXStretchState st(2);
    st.setRate(0.5);
    // At rate 0.5 this input holds over twenty steps, so a single call shows that the first
    // refusal stops the rest.
    const auto in = sine(20000, 2, 300.0);
    int calls = 0;
    auto refuse = [&](const float*, int) { ++calls; return false; };
    EXPECT_FALSE(st.process(in.data(), 20000, refuse));
    EXPECT_EQ(calls, 1);
}

TEST(AudioRateResampler, ChangesDurationAndPitchTogether) {
    for (const double rate : {2.0, 0.5, 1.5}) {
        SCOPED_TRACE(rate);
        QXRateResampler rs;
        const auto in = sine(48000, 2, 500.0);
        Collector out{2, {}};
        // At rate 1.5 the first block yields 667 frames, read at 0 to 999, and leaves the position
        // at 1000.5 - 1000 = 0.5 for the next block.
        for (int f = 0; f < 48000; f += 1000) ASSERT_TRUE(rs.process(in.data() + f * 2, 1000, 2, rate, out));
        // The read position carries across blocks: no frame is lost or doubled.
        EXPECT_NEAR(out.frames(), 48000 / rate, 1.0);
        EXPECT_NEAR(crossingsPerSecond(out.pcm, 2, 100, out.frames() - 100), 500.0 * rate, 500.0 * rate * 0.01);
    }
}

TEST(AudioRateResampler, InterpolatesBetweenNeighbours) {
    QXRateResampler rs;
    const std::vector<float> in{0.0f, 1.0f, 3.0f, 6.0f};
    Collector out{1, {}};
    ASSERT_TRUE(rs.process(in.data(), 4, 1, 0.5, out));
    // Positions 0, 0.5, ... 3.5; beyond the last frame it is held.
    EXPECT_EQ(out.pcm, (std::vector<float>{0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 4.5f, 6.0f, 6.0f}));
    // Eight steps of 0.5 advance 4, and the 4 frames consumed are subtracted.
    EXPECT_DOUBLE_EQ(rs.position(), 0.0);
    // A block shorter than one output step only moves the position.
    QXRateResampler slow;
    Collector none{1, {}};
    ASSERT_TRUE(slow.process(in.data(), 4, 1, 5.0, none));  // position 0 -> 5 - 4 = 1
    ASSERT_TRUE(slow.process(in.data(), 1, 1, 5.0, none));  // nothing due: position 1 -> 0
    // The one frame is position 0 of the first block; position 1 lies past the end of the
    // one-frame block.
    EXPECT_EQ(none.frames(), 1);
    EXPECT_DOUBLE_EQ(slow.position(), 0.0);
}

}  // namespace
