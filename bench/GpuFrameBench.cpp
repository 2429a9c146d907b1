// One frame through the GPU layer as the renderer drives it: upload a picture
// through the texture cache, one full-screen pass into a layer drawable,
// present, and wait for the asynchronous readback to reach the presenter.
// On a machine without a GPU this measures Mesa llvmpipe (set LP_NUM_THREADS
// to choose its thread count).
#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/GpuTextureCache.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace platform::gpu;

// Times whole round trips, one frame in flight at a time: each pass of the loop waits for its own
// frame before the next upload starts, so the result is the latency of a frame and not the
// throughput of overlapping ones. Setup stays outside the timed loop.
void BM_GpuUploadPassReadback(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const bool half = state.range(2) != 0;
    platform::Error error;
    auto dev = Device::shared(&error);
    if (!dev) {
        state.SkipWithError(error.localizedDescription.c_str());
        return;
    }
    auto library = dev->newDefaultLibrary("GpuCheck", &error);
    if (!library) {
        state.SkipWithError(error.localizedDescription.c_str());
        return;
    }
    RenderPipelineDescriptor pd;
    pd.vertexFunction = library->newFunction("qx_fullscreen_v");
    pd.fragmentFunction = library->newFunction("qx_tint_f");
    // The pipeline's colour format has to match the texture it draws into, so the layer below
    // takes its format from this same field.
    pd.colorAttachments[0].pixelFormat = half ? PixelFormat::RGBA16Float : PixelFormat::BGRA8Unorm;
    auto pipeline = dev->newRenderPipelineState(pd, &error);
    auto queue = dev->newCommandQueue();
    auto cache = TextureCache::create(dev);
    Layer layer;
    layer.setDevice(dev);
    layer.setPixelFormat(pd.colorAttachments[0].pixelFormat);
    layer.setDrawableSize({w, h});
    HeadlessPresenter headless;
    layer.setPresenter(headless.presenter());

    std::vector<std::uint8_t> picture(static_cast<std::size_t>(w) * h * 4);
    // 31 is odd, so the wrapped bytes run through all 256 values before repeating: 0, 31, 62 and
    // so on.
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 31);
    const float tint[8] = {0.9f, 1.0f, 1.1f, 1.0f, 0.01f, 0.0f, -0.01f, 0.0f};
    std::uint64_t presented = 0;

    for (auto _ : state) {
        auto source = cache->uploadPlane(PlaneUpload{picture.data(), static_cast<std::size_t>(w) * 4, w, h,
                                                     PixelFormat::RGBA8Unorm});
        auto drawable = layer.nextDrawable();
        if (!source || !drawable) {
            state.SkipWithError("upload or drawable failed");
            break;
        }
        RenderPassDescriptor pass;
        // The draw covers the whole target, so its old contents need not be loaded; the result
        // must be stored for the readback.
        pass.colorAttachments[0] = {drawable->texture(), LoadAction::DontCare, StoreAction::Store, {}};
        auto cb = queue->commandBuffer();
        auto enc = cb->renderCommandEncoder(pass);
        enc->setRenderPipelineState(pipeline);
        enc->setFragmentTexture(source, 0);
        enc->setFragmentBytes(tint, sizeof tint, 0);
        enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
        enc->endEncoding();
        // Presentation is scheduled on the command buffer, so this has to come before the commit.
        cb->presentDrawable(drawable);
        cb->commit();
        drawable.reset();
        source.reset();
        // The presenter's count is cumulative, hence a running total: the first frame waits for 1,
        // the second for 2.
        headless.waitForCount(++presented, 60'000'000);
    }
    state.SetItemsProcessed(state.iterations());
    // Counts the uploaded picture, 4 bytes a pixel, even when the target is half float: 1920 x
    // 1080 gives 8,294,400 bytes a frame.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(picture.size()));
    state.SetLabel(dev->name());
}

BENCHMARK(BM_GpuUploadPassReadback)
    ->ArgNames({"w", "h", "half"})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
