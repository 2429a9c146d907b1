// What the pitch-keeping time stretch costs the CPU: one second of 48 kHz
// stereo input per iteration, at 2x (the similarity search dominates) and at
// 0.5x, and the plain resampler at 2x beside it. The time per iteration is the
// CPU cost per second of input audio.
//
//   bench/audio_stretch_bench [--benchmark_filter=...]
#include "audio-out/AudioTimeStretch.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlock = 1024;  // a decoder-sized block

std::vector<float> music() {
    std::vector<float> v(static_cast<std::size_t>(kRate) * kChannels);
    for (int i = 0; i < kRate; ++i)
        for (int c = 0; c < kChannels; ++c)
            v[static_cast<std::size_t>(i) * kChannels + c] =
                static_cast<float>(0.3 * std::sin(i * 0.0576 + c) + 0.2 * std::sin(i * 0.1307) + 0.1 * std::sin(i * 0.0091));
    return v;
}

void BM_StretchOneSecond(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0)) / 100.0;
    const auto in = music();
    qx::QXStretchState stretch(kChannels);
    stretch.setRate(rate);
    std::int64_t out = 0;
    auto sink = [&](const float* pcm, int frames) {
        benchmark::DoNotOptimize(pcm);
        out += frames;
        return true;
    };
    for (auto _ : state) {
        for (int f = 0; f < kRate; f += kBlock)
            stretch.process(in.data() + static_cast<std::size_t>(f) * kChannels, std::min(kBlock, kRate - f), sink);
    }
    state.counters["out_frames_per_s_in"] = static_cast<double>(out) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StretchOneSecond)->Arg(200)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_ResampleOneSecond(benchmark::State& state) {
    const auto in = music();
    qx::QXRateResampler resampler;
    auto sink = [](const float* pcm, int) {
        benchmark::DoNotOptimize(pcm);
        return true;
    };
    for (auto _ : state) {
        for (int f = 0; f < kRate; f += kBlock)
            resampler.process(in.data() + static_cast<std::size_t>(f) * kChannels, std::min(kBlock, kRate - f), kChannels, 2.0, sink);
    }
}
BENCHMARK(BM_ResampleOneSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
