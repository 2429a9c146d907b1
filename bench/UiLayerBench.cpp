// The interface layer tree painted per display-link tick: 200 layers (rounded
// rectangles, shapes, gradients, text) of which 20 run endless animations, in
// a 1280 x 80 device-pixel strip (640 x 40 points at scale 2), as the
// on-screen controls would be. Each iteration is one frame on the main
// thread: advance the animations by 1/60 s, collect the changed areas and
// repaint them with QPainter. cpu_time is the main thread's CPU per frame.
//
// Beside it: the same frame repainting the whole strip (no damage tracking),
// a frame of the tree with no running animation (the idle cost) and the copy
// of the host's cached strip that a repaint of the picture below costs.
#include "platform/VirtualClock.hpp"
#include "platform/ui/LayerTree.hpp"
#include "platform/ui/Symbols.hpp"
#include "platform/ui/qt/LayerPainter.hpp"
#include "platform/ui/qt/QtText.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegion>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <numbers>

using namespace platform::ui;

namespace {

constexpr double kWidth = 640, kHeight = 40, kScale = 2;

std::shared_ptr<Layer> quiet(LayerKind kind, Rect frame) {
    auto l = Layer::make(kind);
    l->setImplicitAnimationsEnabled(false);
    l->setFrame(frame);
    return l;
}

// 10 containers of 19 children each: 200 layers under the root.
struct Scene {
    platform::VirtualClock clock{10'000'000};
    LayerTree tree{Layer::make()};
    std::vector<std::shared_ptr<Layer>> animated;

    explicit Scene(bool animate) {
        clock.installAsUptimeClock();
        tree.root().setImplicitAnimationsEnabled(false);
        tree.root().setAnchorPoint({0, 0});
        tree.root().setFrame({0, 0, kWidth, kHeight});
        const auto play = symbolNamed("play.fill", 12);
        int count = 0;
        for (int g = 0; g < 10; ++g) {
            auto group = quiet(LayerKind::plain, {4 + g * 63.5, 2, 60, 36});
            group->setBackgroundColor(Color::black(0.3));
            group->setCornerRadius(6);
            tree.root().addSublayer(group);
            ++count;
            for (int i = 0; i < 19; ++i, ++count) {
                const double x = 2 + (i % 5) * 11.5, y = 2 + (i / 5) * 8.5;
                std::shared_ptr<Layer> l;
                switch (i % 10) {
                case 0: case 1: case 2: case 3: case 4: case 5:
                    l = quiet(LayerKind::plain, {x, y, 10, 7});
                    l->setBackgroundColor(Color::white(1, 0.15 + 0.05 * (i % 3)));
                    l->setCornerRadius(3);
                    break;
                case 6: case 7:
                    l = quiet(LayerKind::shape, {x, y, 10, 7});
                    l->setPath(play->fill.transformed(Affine::scale(0.4, 0.3)));
                    l->setFillColor(Color::white(1, 0.95));
                    break;
                case 8:
                    l = quiet(LayerKind::gradient, {x, y, 10, 7});
                    l->setColors({Color::rgb(1, 0.94, 0.79), Color::rgb(1, 0.58, 0.25)});
                    l->setStartPoint({0, 0.5});
                    l->setEndPoint({1, 0.5});
                    break;
                default:
                    l = quiet(LayerKind::text, {x, y, 10, 7});
                    l->setFont(Font::monospacedDigitSystem(6, FontWeight::semibold));
                    l->setString(std::to_string(g) + std::to_string(i % 10));
                    l->setForegroundColor(Color::white(1, 0.72));
                    break;
                }
                group->addSublayer(l);
                if (animate && i < 2) animated.push_back(l);  // 2 per group: 20 in all
            }
        }
        for (std::size_t k = 0; k < animated.size(); ++k) {
            Layer& l = *animated[k];
            switch (k % 4) {
            case 0: {
                BasicAnimation a("opacity");
                a.fromValue = 0.2;
                a.toValue = 1.0;
                a.duration = 0.8;
                a.autoreverses = true;
                a.repeatCount = kRepeatForever;
                l.addAnimation(a, "pulse");
                break;
            }
            case 1: {
                BasicAnimation a("transform.rotation.z");
                a.fromValue = 0.0;
                a.toValue = 2 * std::numbers::pi;
                a.duration = 1.1;
                a.repeatCount = kRepeatForever;
                l.addAnimation(a, "spin");
                break;
            }
            case 2: {
                KeyframeAnimation a("transform.translation.x");
                a.values = {-2.0, 3.0, -1.0, 0.0};
                a.duration = 0.4;
                a.additive = true;
                a.repeatCount = kRepeatForever;
                l.addAnimation(a, "whip");
                break;
            }
            default: {
                SpringAnimation a("transform.scale");
                a.fromValue = 0.7;
                a.toValue = 1.0;
                a.stiffness = 260;
                a.damping = 8;
                a.initialVelocity = 14;
                a.repeatCount = kRepeatForever;
                l.addAnimation(a, "spring");
                break;
            }
            }
        }
        tree.prepareFrame(currentMediaTime());
    }
};

QImage makeStrip() {
    QImage image(static_cast<int>(kWidth * kScale), static_cast<int>(kHeight * kScale), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kScale);
    image.fill(Qt::transparent);
    return image;
}

// One frame: advance, collect damage, repaint it (or everything).
void frame(Scene& scene, QImage& strip, bool everything) {
    scene.clock.advance(std::chrono::microseconds(16667));
    const FrameResult f = scene.tree.prepareFrame(currentMediaTime());
    QRegion region;
    if (everything) {
        region = QRegion(0, 0, static_cast<int>(kWidth), static_cast<int>(kHeight));
    } else {
        for (const Rect& r : f.damage) region += qt::LayerPainter::toHost(r, kHeight).toAlignedRect();
    }
    if (region.isEmpty()) return;
    QPainter p(&strip);
    p.setClipRegion(region);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& r : region) p.fillRect(r, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    qt::LayerPainter::paint(p, scene.tree, kHeight, region);
}

void BM_TwentyAnimationsDamageOnly(benchmark::State& state) {
    Scene scene(true);
    QImage strip = makeStrip();
    frame(scene, strip, true);
    for (auto _ : state) frame(scene, strip, false);
    state.counters["layers"] = 200;
    state.counters["animations"] = static_cast<double>(scene.animated.size());
}
BENCHMARK(BM_TwentyAnimationsDamageOnly)->Unit(benchmark::kMicrosecond);

void BM_TwentyAnimationsWholeStrip(benchmark::State& state) {
    Scene scene(true);
    QImage strip = makeStrip();
    for (auto _ : state) frame(scene, strip, true);
}
BENCHMARK(BM_TwentyAnimationsWholeStrip)->Unit(benchmark::kMicrosecond);

void BM_IdleTree(benchmark::State& state) {
    Scene scene(false);
    QImage strip = makeStrip();
    frame(scene, strip, true);
    for (auto _ : state) frame(scene, strip, false);
}
BENCHMARK(BM_IdleTree)->Unit(benchmark::kMicrosecond);

// What the host's paint event costs while the picture below repaints every
// video frame and the tree is idle: a copy of its cached strip, no tree walk.
void BM_PictureRepaintCopiesTheCache(benchmark::State& state) {
    Scene scene(false);
    QImage cache = makeStrip();
    frame(scene, cache, true);
    QImage window = makeStrip();
    window.fill(Qt::black);
    for (auto _ : state) {
        QPainter p(&window);
        p.drawImage(QRectF(0, 0, kWidth, kHeight), cache, QRectF(0, 0, kWidth * kScale, kHeight * kScale));
    }
}
BENCHMARK(BM_PictureRepaintCopiesTheCache)->Unit(benchmark::kMicrosecond);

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
