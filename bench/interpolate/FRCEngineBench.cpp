// Pairs per second and latency of the frame-rate-conversion engine with 1, 2,
// 3 and 4 sessions at 720p and 1080p: each iteration submits one pair per
// session at once (8-bit 4:2:0 frames, the second moved by (6, 4) pixels)
// and waits for all of them, so the figure includes both conversions and the
// output pool, and the pixel bytes that went through memory per pair (the
// 1080p row with through_memory=1 keeps the engine's RGBA pictures in memory
// between the stages, for comparison). On llvmpipe the thread count comes
// from LP_NUM_THREADS; run it with 8 and with 2 for the figures the session
// calibration will meet.
#include "output/QXFRCEngine.hpp"
#include "output/QXFrameBudgetMetal.hpp"

#include "platform/FrameProcessor.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuResidentPlanes.hpp"
#include "platform/PixelFormat.hpp"

#include <cstdlib>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

using namespace platform;

PixelBufferRef texturedFrame(int w, int h, int dx, int dy) {
    PixelBufferRef b;
    if (PixelBuffer::create(w, h, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &b) != kCVReturnSuccess) {
        return nullptr;
    }
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b->baseAddressOfPlane(0) + y * b->bytesPerRowOfPlane(0);
        for (int x = 0; x < w; ++x) {
            const float fx = static_cast<float>(x - dx), fy = static_cast<float>(y - dy);
            const float v = 0.5f + 0.2f * std::sin(fx * 0.071f + std::sin(fy * 0.05f) * 3.0f) +
                            0.15f * std::cos(fy * 0.093f - fx * 0.021f);
            row[x] = static_cast<std::uint8_t>(16 + v * 219);
        }
    }
    for (int y = 0; y < b->heightOfPlane(1); ++y) {
        std::uint8_t* row = b->baseAddressOfPlane(1) + y * b->bytesPerRowOfPlane(1);
        for (int x = 0; x < b->widthOfPlane(1) * 2; ++x) row[x] = static_cast<std::uint8_t>(128 + (x % 2 ? 20 : -20));
    }
    return b;
}

// The real processor saying it reads the frames' memory: the engine then
// keeps its RGBA pictures in memory between the stages, as it did before
// they stayed on the device (the "through memory" rows).
class ThroughMemory final : public FrameProcessor {
public:
    explicit ThroughMemory(std::shared_ptr<FrameProcessor> real) : real_(std::move(real)) {}
    bool startSession(const FrameRateConversionConfiguration& c, Error* e) override {
        return real_->startSession(c, e);
    }
    void processWithParameters(const FrameRateConversionParameters& p, Completion done) override {
        real_->processWithParameters(p, std::move(done));
    }
    void endSession() override { real_->endSession(); }
    bool worksOnTextures() const override { return false; }

private:
    std::shared_ptr<FrameProcessor> real_;
};

void BM_EnginePairs(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto sessions = static_cast<unsigned>(state.range(2));
    if (state.range(3) != 0) {
        // Made before the factory is in place, which would answer for them.
        auto real = std::make_shared<std::vector<std::shared_ptr<FrameProcessor>>>();
        for (unsigned i = 0; i < sessions + 4; ++i) real->push_back(FrameProcessor::create());
        FrameProcessor::setFactoryForTesting([real]() -> std::shared_ptr<FrameProcessor> {
            if (real->empty()) return nullptr;
            auto next = std::make_shared<ThroughMemory>(real->back());
            real->pop_back();
            return next;
        });
    }
    struct Factory {
        ~Factory() { FrameProcessor::setFactoryForTesting({}); }
    } factory;
    Error error;
    auto device = gpu::Device::shared(&error);
    auto metal = device ? qx::QXFrameBudgetMetal::create(device, nullptr, static_cast<std::uint32_t>(w),
                                                         static_cast<std::uint32_t>(h),
                                                         kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, &error)
                        : nullptr;
    auto engine = metal ? qx::QXFRCEngine::create(metal, sessions, sessions + 4, &error) : nullptr;
    if (!engine) {
        state.SkipWithError(error.localizedDescription.c_str());
        return;
    }
    auto a = texturedFrame(w, h, 0, 0), b = texturedFrame(w, h, 6, 4);
    std::mutex mutex;
    std::condition_variable changed;
    unsigned finished = 0, failed = 0;
    double latencySum = 0.0;
    std::uint64_t token = 0, pairs = 0;
    const std::uint64_t bytesBefore = gpu::pixelBytesThroughMemory();
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            finished = 0;
        }
        for (unsigned i = 0; i < sessions; ++i) {
            const bool taken =
                engine->submitPair(a, b, ++token, [&](std::uint64_t, PixelBufferRef, const Error* e, double latency) {
                    std::lock_guard lock(mutex);
                    ++finished;
                    failed += e ? 1u : 0u;
                    latencySum += latency;
                    changed.notify_all();
                });
            if (!taken) {
                state.SkipWithError("pair refused");
                return;
            }
        }
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished == sessions; });
        pairs += sessions;
    }
    if (failed) state.SkipWithError("pair failed");
    state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
    state.counters["latency_ms"] = pairs ? latencySum / static_cast<double>(pairs) * 1000.0 : 0.0;
    state.counters["core_ms"] = engine->frcCoreEstimateSec() * 1000.0;
    state.counters["convert_gpu_ms"] = engine->conversionGPUEstimateSec() * 1000.0;
    // Pixels uploaded to textures and copied back, per pair.
    state.counters["memory_MB_per_pair"] =
        pairs ? static_cast<double>(gpu::pixelBytesThroughMemory() - bytesBefore) / 1e6 / static_cast<double>(pairs)
              : 0.0;
}
BENCHMARK(BM_EnginePairs)
    ->ArgNames({"w", "h", "sessions", "through_memory"})
    ->ArgsProduct({{1280}, {720}, {1, 2, 3, 4}, {0}})
    ->ArgsProduct({{1920}, {1080}, {1, 2, 3, 4}, {0}})
    ->ArgsProduct({{1920}, {1080}, {1}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

// The engine is measured on whatever device the machine has, software
// rasterizers included.
const bool kSoftwareRendererAllowed = [] { return ::setenv("BRIMLO_FRC_SOFTWARE_RENDERER", "1", 1) == 0; }();

BENCHMARK_MAIN();
