// The cost of the layer's colour matching per frame: a drawable is presented
// and read back as the offscreen host shows it, once shown as drawn (an sRGB
// or untagged layer) and once matched to the sRGB display through the final
// pass (a BT.709 video layer, a standard-range 33^3 table; an extended Display
// P3 half-float layer, a 65^3 table). The difference between the two rows of
// a size is what the matching costs. On a machine without a GPU this measures
// Mesa llvmpipe (LP_NUM_THREADS chooses its thread count).
#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuLayer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

using namespace platform::gpu;

constexpr const char* kVideoBT709 = "video:primaries=ITU_R_709_2;transfer=ITU_R_709_2;matrix=ITU_R_709_2";

void BM_LayerPresent(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const bool half = state.range(2) != 0, matched = state.range(3) != 0;
    platform::Error error;
    auto dev = Device::shared(&error);
    if (!dev) {
        state.SkipWithError(error.localizedDescription.c_str());
        return;
    }
    auto queue = dev->newCommandQueue();
    Layer layer;
    layer.setDevice(dev);
    layer.setPixelFormat(half ? PixelFormat::RGBA16Float : PixelFormat::BGRA8Unorm);
    layer.setWantsExtendedDynamicRangeContent(half);
    layer.setEdrHeadroom(half ? 4.0 : 1.0, half ? 4.0 : 1.0);
    layer.setColorSpace(matched ? (half ? "extendedDisplayP3" : kVideoBT709) : (half ? "" : "sRGB"));
    layer.setDrawableSize({w, h});
    HeadlessPresenter headless;
    layer.setPresenter(headless.presenter());
    std::uint64_t presented = 0;
    bool wasMatched = false;

    for (auto _ : state) {
        auto drawable = layer.nextDrawable();
        if (!drawable) {
            state.SkipWithError("no drawable");
            break;
        }
        RenderPassDescriptor pass;
        pass.colorAttachments[0] = {drawable->texture(), LoadAction::Clear, StoreAction::Store, {0.8, 0.4, 0.2, 1.0}};
        auto cb = queue->commandBuffer();
        cb->renderCommandEncoder(pass)->endEncoding();
        cb->presentDrawable(drawable);
        cb->commit();
        drawable.reset();
        headless.waitForCount(++presented, 60'000'000);
        wasMatched = !headless.lastImage()->displayColorSpace.empty();
    }
    if (wasMatched != matched) state.SkipWithError("the layer did not match as the row says");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(matched ? "matched" : "as drawn") + ", " + dev->name());
}

BENCHMARK(BM_LayerPresent)
    ->ArgNames({"w", "h", "half", "matched"})
    ->Args({1920, 1080, 0, 0})
    ->Args({1920, 1080, 0, 1})
    ->Args({1920, 1080, 1, 0})
    ->Args({1920, 1080, 1, 1})
    ->Args({3840, 2160, 0, 0})
    ->Args({3840, 2160, 0, 1})
    ->Args({3840, 2160, 1, 0})
    ->Args({3840, 2160, 1, 1})
    ->Unit(benchmark::kMillisecond)
    // On a shared machine the least of several repetitions is the figure
    // closest to the work itself.
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
