// The renderer's frame path on the GPU layer: submit-to-present latency
// through the mailbox (one frame at a time: queue hop, plane upload, the
// video pass, readback to the presenter) and the cost per frame of
// back-to-back inline draws (wall time per frame, and the drawing thread's
// CPU for uploads and encoding), at 1080p and 4K, 8-bit NV12 and 10-bit P010.
// On a machine without a GPU this measures Mesa llvmpipe; set LP_NUM_THREADS
// to choose its thread count.
#include "output/QXMetalRenderer.hpp"

#include "platform/Clock.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/RunLoop.hpp"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// A picture with a luma ramp and a chroma ramp, so the pass samples real data.
platform::PixelBufferRef makePicture(int w, int h, bool tenBit) {
    platform::PixelBufferRef b;
    const platform::OSType format = tenBit ? platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange
                                           : platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    if (platform::PixelBuffer::create(w, h, format, nullptr, &b) != platform::kCVReturnSuccess) return nullptr;
    b->lockBaseAddress(0);
    for (std::size_t p = 0; p < b->planeCount(); ++p) {
        for (int y = 0; y < b->heightOfPlane(p); ++y) {
            std::uint8_t* row = b->baseAddressOfPlane(p) + y * b->bytesPerRowOfPlane(p);
            const std::size_t n = b->bytesPerRowOfPlane(p);
            for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(i + y * 3 + p * 50);
        }
    }
    b->unlockBaseAddress(0);
    return b;
}

struct Setup {
    platform::RunLoop loop;
    std::shared_ptr<platform::gpu::Layer> layer = std::make_shared<platform::gpu::Layer>();
    platform::gpu::HeadlessPresenter presenter;
    std::shared_ptr<qx::QXMetalRenderer> renderer;
    platform::PixelBufferRef picture;

    bool make(benchmark::State& state) {
        const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
        layer->setEdrHeadroom(1.0, 1.0);
        layer->setPresenter(presenter.presenter());
        renderer = qx::QXMetalRenderer::initWithLayer(layer, 1);
        picture = makePicture(w, h, state.range(2) != 0);
        if (!renderer || !picture) {
            state.SkipWithError("no GPU device or picture");
            return false;
        }
        renderer->setViewportPixelSize(w, h);
        renderer->setColorimetryWithPrimaries(1, 1, 1, 1, 0);
        loop.runFor(std::chrono::milliseconds(20));
        // Warm up: pipelines, specialisation and the recycled textures.
        for (int i = 0; i < 4; ++i) renderer->renderPixelBufferInline(picture);
        loop.runUntil([&] { return !renderer->specializedBuildRunning(); }, std::chrono::seconds(60));
        for (int i = 0; i < 4; ++i) renderer->renderPixelBufferInline(picture);
        presenter.waitForCount(8, 60'000'000);
        auto dev = renderer->device();
        state.SetLabel(std::string(state.range(2) ? "P010 " : "NV12 ") + (dev ? dev->name() : ""));
        return true;
    }
};

void BM_SubmitToPresent(benchmark::State& state) {
    Setup s;
    if (!s.make(state)) return;
    std::uint64_t presented = s.presenter.count();
    double totalMs = 0;
    for (auto _ : state) {
        const std::int64_t start = platform::clock::uptimeMicros();
        if (!s.renderer->renderPixelBuffer(s.picture) || !s.presenter.waitForCount(++presented, 60'000'000)) {
            state.SkipWithError("frame not presented");
            break;
        }
        const double seconds = (s.presenter.lastImage()->presentedAtMicros - start) / 1e6;
        totalMs += seconds * 1000.0;
        state.SetIterationTime(seconds);
    }
    state.counters["latency_ms"] = benchmark::Counter(totalMs / std::max<double>(1, state.iterations()));
}

void BM_DrawPerFrame(benchmark::State& state) {
    Setup s;
    if (!s.make(state)) return;
    const std::uint64_t before = s.presenter.count();
    for (auto _ : state) {
        if (!s.renderer->renderPixelBufferInline(s.picture)) {
            state.SkipWithError("draw failed");
            break;
        }
    }
    // Drawables in flight bound the rate; the few frames still on the GPU here
    // finish outside the timed loop and do not matter against the many timed.
    s.presenter.waitForCount(before + state.iterations(), 60'000'000);
    state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int tenBit = 0; tenBit < 2; ++tenBit) {
        b->Args({1920, 1080, tenBit});
        b->Args({3840, 2160, tenBit});
    }
    b->ArgNames({"w", "h", "10bit"});
}

BENCHMARK(BM_SubmitToPresent)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DrawPerFrame)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
