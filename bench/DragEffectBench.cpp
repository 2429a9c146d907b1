// The window-drag depth effect's cost per frame: back-to-back inline draws of
// an 8-bit NV12 picture at 1080p and 4K, drawn directly (effect 0) and with
// the effect at full strength (effect 1: the video into the pyramid's first
// level, five downsamples and the composite). Wall time per frame until the
// frames are presented. On a machine without a GPU this measures Mesa
// llvmpipe; set LP_NUM_THREADS to choose its thread count.
#include "output/QXMetalRenderer.hpp"

#include "platform/GpuDevice.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/RunLoop.hpp"

#include <benchmark/benchmark.h>

namespace {

platform::PixelBufferRef makePicture(int w, int h) {
    platform::PixelBufferRef b;
    if (platform::PixelBuffer::create(w, h, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &b) !=
        platform::kCVReturnSuccess)
        return nullptr;
    b->lockBaseAddress(0);
    for (std::size_t p = 0; p < b->planeCount(); ++p)
        for (int y = 0; y < b->heightOfPlane(p); ++y) {
            std::uint8_t* row = b->baseAddressOfPlane(p) + y * b->bytesPerRowOfPlane(p);
            for (std::size_t i = 0; i < b->bytesPerRowOfPlane(p); ++i) row[i] = static_cast<std::uint8_t>(i + y * 3 + p * 50);
        }
    b->unlockBaseAddress(0);
    return b;
}

void BM_DragEffectDraw(benchmark::State& state) {
    platform::RunLoop loop;
    auto layer = std::make_shared<platform::gpu::Layer>();
    platform::gpu::HeadlessPresenter presenter;
    layer->setEdrHeadroom(1.0, 1.0);
    layer->setPresenter(presenter.presenter());
    auto renderer = qx::QXMetalRenderer::initWithLayer(layer, 1);
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto picture = makePicture(w, h);
    if (!renderer || !picture) {
        state.SkipWithError("no GPU device or picture");
        return;
    }
    renderer->setViewportPixelSize(w, h);
    renderer->setColorimetryWithPrimaries(1, 1, 1, 1, 0);
    loop.runFor(std::chrono::milliseconds(20));
    const bool effect = state.range(2) != 0;
    renderer->setDragEffectStrength(effect ? 1.0 : 0.0, effect ? 1.0 : 0.0, w * 0.4, h * 0.6);
    // Warm up: pipelines, specialisation, the pyramid and the recycled textures.
    for (int i = 0; i < 4; ++i) renderer->renderPixelBufferInline(picture);
    loop.runUntil([&] { return !renderer->specializedBuildRunning(); }, std::chrono::seconds(60));
    for (int i = 0; i < 4; ++i) renderer->renderPixelBufferInline(picture);
    presenter.waitForCount(8, 60'000'000);
    if (effect && renderer->dragEffectState().levelSizes.empty()) {
        state.SkipWithError("the effect's resources could not be made");
        return;
    }
    const std::uint64_t before = presenter.count();
    for (auto _ : state) {
        if (!renderer->renderPixelBufferInline(picture)) {
            state.SkipWithError("draw failed");
            break;
        }
    }
    presenter.waitForCount(before + state.iterations(), 60'000'000);
    state.SetItemsProcessed(state.iterations());
    auto dev = renderer->device();
    state.SetLabel(std::string(effect ? "drag effect " : "direct ") + (dev ? dev->name() : ""));
}

BENCHMARK(BM_DragEffectDraw)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 1})
    ->ArgNames({"w", "h", "effect"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
