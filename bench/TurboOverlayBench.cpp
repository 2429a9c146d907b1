// The hold-Space turbo overlay over a 1280 x 720-point picture at scale 2,
// per display-link frame on the main thread as UiLayerBench measures a layer
// tree: advance the media clock by 1/60 s, collect the changed areas and
// repaint them with QPainter. cpu_time is the main thread's CPU per frame,
// through each stretch of the gesture:
//   Charging     the 0.25 s charge line, started again when it ends;
//   Unfolding    the first half second after engaging (the pill's spring,
//                the chevrons' whip, the digits' roll), started again;
//   Streaming    the chevrons streaming while turbo runs (the steady state);
//   Venting      the 0.16 s slide-out and fade, then unfolded again;
//   Dismissed    the overlay hidden after a vent: no damage, nothing painted.
// Each reports the painted area per frame (device pixels) beside its time.
#include "controls/QXTurboHUDView.hpp"

#include "platform/VirtualClock.hpp"
#include "platform/ui/LayerTree.hpp"
#include "platform/ui/ViewHost.hpp"
#include "platform/ui/qt/LayerPainter.hpp"
#include "platform/ui/qt/QtText.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegion>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

using namespace platform::ui;

namespace {

constexpr double kWidth = 1280, kHeight = 720, kScale = 2;
constexpr auto kFrame = std::chrono::microseconds(16667);

struct Scene {
    platform::ManualScheduler scheduler{10'000'000};
    ViewHost host;
    std::shared_ptr<QXTurboHUDView> hud = QXTurboHUDView::make();
    QImage picture{static_cast<int>(kWidth * kScale), static_cast<int>(kHeight * kScale),
                   QImage::Format_ARGB32_Premultiplied};
    double paintedPixels = 0;
    long frames = 0;
    bool counting = true;  // frames outside the timed stretch are not counted

    Scene() {
        scheduler.installAsMainExecutor();
        scheduler.installAsUptimeClock();
        host.setBackingScaleFactor(kScale);
        host.setSize({kWidth, kHeight});
        host.contentView().addSubview(hud);
        picture.setDevicePixelRatio(kScale);
        picture.fill(Qt::transparent);
        frame();
    }
    void place() { hud->placePill(host.contentView().bounds(), 0); }

    // One frame: advance, collect damage, repaint it.
    void frame() {
        scheduler.advance(kFrame);
        const FrameResult f = host.layerTree().prepareFrame(currentMediaTime());
        QRegion region;
        for (const Rect& r : f.damage) region += qt::LayerPainter::toHost(r, kHeight).toAlignedRect();
        if (counting) ++frames;
        if (region.isEmpty()) return;
        if (counting) {
            for (const QRect& r : region) paintedPixels += r.width() * r.height() * kScale * kScale;
        }
        QPainter p(&picture);
        p.setClipRegion(region);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        for (const QRect& r : region) p.fillRect(r, Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        qt::LayerPainter::paint(p, host.layerTree(), kHeight, region);
    }
    void report(benchmark::State& state) const {
        state.counters["painted_px"] = frames > 0 ? paintedPixels / static_cast<double>(frames) : 0;
    }
};

// Runs the stretch that `start` begins for `length` frames, over and over;
// start gets the state while the timing loop runs (null before it).
void cycle(benchmark::State& state, Scene& scene, int length,
           const std::function<void(Scene&, benchmark::State*)>& start) {
    int at = 0;
    start(scene, nullptr);
    scene.paintedPixels = 0;
    scene.frames = 0;
    for (auto _ : state) {
        if (at++ == length) {
            start(scene, &state);
            at = 1;
        }
        scene.frame();
    }
    scene.report(state);
}

void BM_Charging(benchmark::State& state) {
    Scene scene;
    cycle(state, scene, 15, [](Scene& s, benchmark::State*) {
        s.hud->beginCharging(2);
        s.place();
    });
}
BENCHMARK(BM_Charging)->Unit(benchmark::kMicrosecond);

void BM_Unfolding(benchmark::State& state) {
    Scene scene;
    cycle(state, scene, 30, [](Scene& s, benchmark::State*) { s.hud->unfold(1, 2); });
}
BENCHMARK(BM_Unfolding)->Unit(benchmark::kMicrosecond);

void BM_Streaming(benchmark::State& state) {
    Scene scene;
    scene.hud->unfold(1, 5);  // the fastest chevrons
    for (int i = 0; i < 60; ++i) scene.frame();  // past the spring, the whip and the roll
    scene.paintedPixels = 0;
    scene.frames = 0;
    for (auto _ : state) scene.frame();
    scene.report(state);
}
BENCHMARK(BM_Streaming)->Unit(benchmark::kMicrosecond);

void BM_Venting(benchmark::State& state) {
    Scene scene;
    // Each vent starts from a pill streaming for a second, made untimed.
    cycle(state, scene, 11, [](Scene& s, benchmark::State* timed) {
        if (timed) timed->PauseTiming();
        s.counting = false;
        s.hud->unfold(1, 2);
        for (int i = 0; i < 60; ++i) s.frame();
        s.counting = true;
        if (timed) timed->ResumeTiming();
        s.hud->vent();
    });
}
BENCHMARK(BM_Venting)->Unit(benchmark::kMicrosecond);

void BM_Dismissed(benchmark::State& state) {
    Scene scene;
    scene.hud->unfold(1, 2);
    for (int i = 0; i < 60; ++i) scene.frame();
    scene.hud->vent();
    for (int i = 0; i < 30; ++i) scene.frame();
    if (!scene.hud->isHidden() || scene.hud->phase() != QXTurboHUDView::Phase::idle) {
        state.SkipWithError("the overlay did not go after its vent");
        return;
    }
    scene.paintedPixels = 0;
    scene.frames = 0;
    for (auto _ : state) scene.frame();
    scene.report(state);
}
BENCHMARK(BM_Dismissed)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    qt::installQtTextMeasurer();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
