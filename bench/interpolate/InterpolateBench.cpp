// Time per interpolated pair through the frame-rate-conversion processor at
// 720p, 1080p and 4K: two textured half-float frames, the second moved by
// (6, 4) pixels, one midpoint per iteration (uploads, GPU work, copy back).
// On llvmpipe the thread count comes from LP_NUM_THREADS;
// interpolate_quality.sh runs this with 8 and with 2.
#include "platform/FrameProcessor.hpp"
#include "platform/PixelFormat.hpp"

#include <cstdlib>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <future>

namespace {

using namespace platform;

std::uint16_t halfOf(float f) {
    int e;
    const float m = std::frexp(f, &e);
    return static_cast<std::uint16_t>((static_cast<std::uint32_t>(e - 1 + 15) << 10) |
                                      (static_cast<std::uint32_t>(std::lround((m * 2.0f - 1.0f) * 1024.0f)) & 1023u));
}

PixelBufferRef texturedFrame(int w, int h, int dx, int dy) {
    PixelBufferRef b;
    if (PixelBuffer::create(w, h, kCVPixelFormatType_64RGBAHalf, nullptr, &b) != kCVReturnSuccess) return nullptr;
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint16_t*>(b->baseAddress() + y * b->bytesPerRow());
        for (int x = 0; x < w; ++x) {
            const float fx = static_cast<float>(x - dx), fy = static_cast<float>(y - dy);
            const float v = 0.5f + 0.2f * std::sin(fx * 0.071f + std::sin(fy * 0.05f) * 3.0f) +
                            0.15f * std::cos(fy * 0.093f - fx * 0.021f);
            row[x * 4] = halfOf(v);
            row[x * 4 + 1] = halfOf(1.0f - v * 0.5f);
            row[x * 4 + 2] = halfOf(0.25f + v * 0.5f);
            row[x * 4 + 3] = halfOf(1.0f);
        }
    }
    return b;
}

void BM_InterpolatePair(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto configuration = FrameRateConversionConfiguration::make(w, h, false, 1, 1);
    auto processor = FrameProcessor::create();
    Error error;
    if (!configuration || !processor->startSession(*configuration, &error)) {
        state.SkipWithError("no session");
        return;
    }
    auto a = texturedFrame(w, h, 0, 0), b = texturedFrame(w, h, 6, 4);
    PixelBufferRef out;
    PixelBuffer::create(w, h, kCVPixelFormatType_64RGBAHalf, nullptr, &out);
    FrameRateConversionParameters parameters{
        {a, {}}, {b, {}}, {0.5f}, FrameRateConversionSubmissionMode::Random, {{out, {}}}};
    for (auto _ : state) {
        std::promise<bool> done;
        processor->processWithParameters(parameters, [&done](const FrameRateConversionParameters&, const Error* e) {
            done.set_value(e == nullptr);
        });
        if (!done.get_future().get()) {
            state.SkipWithError("pair failed");
            break;
        }
    }
    processor->endSession();
}
BENCHMARK(BM_InterpolatePair)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

// The engine is measured on whatever device the machine has, software
// rasterizers included.
const bool kSoftwareRendererAllowed = [] { return ::setenv("BRIMLO_FRC_SOFTWARE_RENDERER", "1", 1) == 0; }();

BENCHMARK_MAIN();
