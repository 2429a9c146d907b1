// The welcome window's background texture: one 250 x 360 point texture at the
// backing scales of ordinary (1) and high-density (2) screens, the work a
// prewarm does on a background queue and, before the first window shows, the
// main thread at worst.
#include "welcome/WelcomeView.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

void BM_WelcomeTexture(benchmark::State& state) {
    const double scale = static_cast<double>(state.range(0));
    std::uint32_t random = 0x9E3779B9u;
    for (auto _ : state) {
        auto image = WelcomeView::generateTexture(WelcomeView::kPanelWidth, WelcomeView::kTextureHeight, scale, random);
        benchmark::DoNotOptimize(image);
        random = random * 1664525u + 1013904223u;
    }
    state.counters["pixels"] = WelcomeView::kPanelWidth * scale * WelcomeView::kTextureHeight * scale;
}
BENCHMARK(BM_WelcomeTexture)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
