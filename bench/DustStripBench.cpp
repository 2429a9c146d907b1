// The particle timeline at 1,000 points wide (5,500 grains, 500 bins, a
// coloured strip of 120 samples over a 2-hour file): main-thread CPU per frame
// of the simulation step alone, and of the step plus the draw (upload and the
// two passes encoded and committed; the GPU's own work runs off the main thread).
#include "controls/QXDustHost.hpp"
#include "controls/QXDustRenderer.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace {

constexpr double kWidth = 1000;
constexpr double kDurationS = 7200;

std::shared_ptr<const QXThumbDustSnapshot> strip() {
    QXThumbDustSnapshot::Bytes keys, covers;
    std::int64_t pos = 0;
    for (int i = 0; i <= 1440; ++i) {  // a keyframe every 5 s, rates varying along the file
        QXThumbDustSnapshot::appendKey(keys, {std::int64_t(i) * 5'000'000, pos});
        pos += 2'000'000 + std::int64_t(1'500'000 * std::sin(i * 0.05));
    }
    for (int i = 0; i < 120; ++i) {
        const std::int64_t k = std::int64_t(i) * 60'000'000;
        QXThumbDustSnapshot::appendCover(covers, {k, k, k + 5'000'000, float(i % 12) / 12.0f, 0.5f, 0.5f, 1});
    }
    return std::make_shared<const QXThumbDustSnapshot>(1, std::make_shared<const QXThumbDustSnapshot::Bytes>(keys),
                                                       covers, 60'000'000);
}

std::shared_ptr<QXDustHost> makeHost() {
    auto host = QXDustHost::make();
    host->setBounds(platform::ui::Rect(0, 0, kWidth, 20), 2);
    host->setSnapshot(strip(), kDurationS);
    host->setPlayhead(400);
    host->hoverStart(600);
    return host;
}

// Keeps every grain moving: the pointer sweeps and the playhead advances.
void moveOn(QXDustHost& host, int frame) {
    host.pointerMoved(static_cast<float>(500 + 300 * std::sin(frame * 0.05)));
    host.setPlayhead(static_cast<float>(400 + (frame % 600)));
}

void BM_DustStep(benchmark::State& state) {
    auto host = makeHost();
    int frame = 0;
    for (auto _ : state) {
        moveOn(*host, frame++);
        benchmark::DoNotOptimize(host->step(1.0f / 60));
    }
    state.counters["grains"] = static_cast<double>(host->grainCount());
}
BENCHMARK(BM_DustStep)->Unit(benchmark::kMicrosecond);

void BM_DustStepAndDraw(benchmark::State& state) {
    auto host = makeHost();
    auto pipelines = QXDustRenderer::compilePipelines();
    if (!pipelines) {
        state.SkipWithError("no GPU device");
        return;
    }
    QXDustRenderer renderer;
    renderer.install(std::move(*pipelines));
    platform::gpu::HeadlessPresenter presenter;
    renderer.layer().setPresenter(presenter.presenter());
    renderer.ensureBuffers(host->grainCount());
    int frame = 0;
    for (auto _ : state) {
        moveOn(*host, frame++);
        host->step(1.0f / 60);
        renderer.render(host->grains().data(), host->grainCount(), host->width(), host->height(), 2, host->tuning());
    }
    state.counters["frames_drawn"] = static_cast<double>(renderer.framesDrawn());
}
BENCHMARK(BM_DustStepAndDraw)->Unit(benchmark::kMicrosecond)->Iterations(600);

}  // namespace

BENCHMARK_MAIN();
