// The particle host on the virtual clock: seeding, settle rules, the press
// dip and spring-back, reduce motion, survival, damage thinning and the
// extended-range glow under the pointer.
#include "ControlsTestSupport.hpp"
#include "controls/QXDustHost.hpp"

#include <algorithm>
#include <cmath>

using namespace platform::ui;

namespace {

class RecordingRenderer : public QXDustRendering {
public:
    bool ready() const override { return isReady; }
    void ensureBuffers(std::size_t n) override { bufferGrains = n; }
    bool render(const QXDustGrain*, std::size_t n, float, float, float, const QXDustTuning&) override {
        if (busy) return false;
        ++frames;
        lastCount = n;
        return true;
    }
    void setWantsExtendedDynamicRange(bool on) override { edr = on; }
    bool holdsFrameBack() override { return holdEveryOther && (++asked % 2 == 1); }
    bool holdEveryOther = false;  // a window drawn at half the link's rate
    int asked = 0;
    bool isReady = true;
    bool busy = false;  // no drawable free
    std::size_t bufferGrains = 0, lastCount = 0;
    int frames = 0;
    bool edr = false;
};

class QXDustHostTest : public ControlsTest {
protected:
    QXDustHostTest() : view_(std::make_shared<View>()), host(QXDustHost::make()) {
        host_.contentView().addSubview(view_);
        host->setView(view_);
    }
    void start(double width = 400) {
        host->installRenderer(renderer);
        host->setBounds(Rect(0, 0, width, 20), 2);
    }
    // Frames at 60 Hz until the link pauses; the number run, or -1.
    int runUntilSettled(int limit = 600) {
        for (int i = 0; i < limit; ++i) {
            if (!host->isLinkRunning()) return i;
            advance(1.0 / 60);
            frame();
        }
        return host->isLinkRunning() ? -1 : limit;
    }

    std::shared_ptr<View> view_;
    std::shared_ptr<RecordingRenderer> renderer = std::make_shared<RecordingRenderer>();
    std::shared_ptr<QXDustHost> host;
};

TEST_F(QXDustHostTest, SeedingFollowsTheWidthOnly) {
    host->setBounds(Rect(0, 0, 0, 20), 2);  // ignored
    EXPECT_EQ(host->grainCount(), 0u);
    start(400);
    EXPECT_EQ(host->grainCount(), 2200u);
    EXPECT_EQ(renderer->bufferGrains, 2200u);
    EXPECT_EQ(host->bins()->count, 200);
    EXPECT_FLOAT_EQ(host->height(), 64.0f);
    EXPECT_EQ(host->layer()->frame(), Rect(0, -22, 400, 64));

    auto other = QXDustHost::make();
    other->setBounds(Rect(0, 0, 400, 30), 1);
    EXPECT_EQ(other->home(), host->home());
    EXPECT_EQ(other->uThreshold(), host->uThreshold());
    other->setBounds(Rect(0, 0, 401, 30), 1);
    EXPECT_NE(std::vector<float>(other->home().begin(), other->home().begin() + 100),
              std::vector<float>(host->home().begin(), host->home().begin() + 100));

    auto narrow = QXDustHost::make();
    narrow->setBounds(Rect(0, 0, 10, 30), 1);
    EXPECT_EQ(narrow->bins()->count, 8);
}

TEST_F(QXDustHostTest, NoRendererNoLinkThenTheFirstFrameDrawsAtOnce) {
    renderer->isReady = false;
    start();
    EXPECT_EQ(host->link(), nullptr);
    renderer->isReady = true;
    host->installRenderer(renderer);
    ASSERT_TRUE(host->isLinkRunning());
    advance(1.0 / 60);
    frame();
    EXPECT_EQ(renderer->frames, 1);
    EXPECT_EQ(renderer->lastCount, 2200u);
}

TEST_F(QXDustHostTest, SettlesAndSmallPlayheadMovesDoNotWakeIt) {
    start();
    host->setPlayhead(100);
    const int frames = runUntilSettled();
    ASSERT_GT(frames, 0);
    EXPECT_FALSE(host->isLinkRunning());
    host->setPlayhead(100.2f);
    EXPECT_FALSE(host->isLinkRunning());
    host->setPlayhead(101);
    EXPECT_TRUE(host->isLinkRunning());
    EXPECT_GT(runUntilSettled(), 0);
    // Hidden: a tick pauses the link and nothing more is drawn.
    host->setPlayhead(200);
    view_->setHidden(true);
    const int drawn = renderer->frames;
    advance(1.0 / 60);
    frame();
    EXPECT_FALSE(host->isLinkRunning());
    EXPECT_EQ(renderer->frames, drawn);
}

TEST_F(QXDustHostTest, APlayingFilmDrawsAtTheStripsOwnRateAndThePointerAtTheScreens) {
    start();
    runUntilSettled();
    // One second of a film moving the playhead at every tick of a 60 Hz link.
    auto playSecond = [&](float from) {
        const int before = renderer->frames;
        for (int i = 0; i < 60; ++i) {
            host->setPlayhead(from + static_cast<float>(i));
            advance(1.0 / 60);
            frame();
        }
        return renderer->frames - before;
    };
    const int calm = playSecond(50);
    EXPECT_GE(calm, 10);
    EXPECT_LE(calm, 13);
    host->hoverStart(300);
    EXPECT_EQ(playSecond(120), 60);
    // Under a window drawn at half the link's rate, a frame goes out at every
    // other tick and the grains are stepped only for those, each over the
    // time since the step before.
    renderer->holdEveryOther = true;
    const auto steps = host->steps();
    const int shown = playSecond(180);
    EXPECT_EQ(shown, 30);
    EXPECT_EQ(host->steps() - steps, 30u);
    renderer->holdEveryOther = false;
    host->hoverEnd();
    runUntilSettled();
    // A frame that found no drawable goes out at the very next tick.
    host->setPlayhead(250);
    advance(1.0 / 60);
    renderer->busy = true;
    frame();
    renderer->busy = false;
    const int before = renderer->frames;
    advance(1.0 / 60);
    frame();
    EXPECT_EQ(renderer->frames, before + 1);
}

TEST_F(QXDustHostTest, ASettledFrameWithNoFreeDrawableIsDrawnAtALaterTick) {
    start();
    host->setPlayhead(100);
    renderer->busy = true;
    // Settled grains that never reached the screen keep the link running.
    EXPECT_EQ(runUntilSettled(), -1);
    EXPECT_EQ(renderer->frames, 0);
    renderer->busy = false;
    EXPECT_EQ(runUntilSettled(), 1);
    EXPECT_EQ(renderer->frames, 1);
    EXPECT_EQ(renderer->lastCount, 2200u);
}

TEST_F(QXDustHostTest, ReleaseInsideDipsAndSpringsBackBeforeSettling) {
    start();
    runUntilSettled();
    host->hoverStart(200);
    EXPECT_TRUE(renderer->edr);
    host->press(200);
    runUntilSettled();
    EXPECT_FLOAT_EQ(host->pressTween().value, 1.0f);
    host->endPress(true);
    EXPECT_EQ(host->rebound(), 1);
    float lowest = 1;
    for (int i = 0; i < 60 && host->isLinkRunning(); ++i) {
        advance(1.0 / 60);
        frame();
        lowest = std::min(lowest, host->pressTween().value);
    }
    EXPECT_NEAR(lowest, -0.2f, 0.02f);
    EXPECT_EQ(host->rebound(), 0);
    EXPECT_FLOAT_EQ(host->pressTween().value, 0.0f);
    EXPECT_FALSE(host->isLinkRunning());

    // Reduce motion: no dip, no rebound.
    InterfaceSettings::setReduceMotion(true);
    host->press(200);
    EXPECT_FLOAT_EQ(host->pressTween().to, 0.0f);
    host->endPress(true);
    EXPECT_EQ(host->rebound(), 0);
    EXPECT_FLOAT_EQ(host->pressTween().to, 0.0f);
    // Release outside ends the hover.
    InterfaceSettings::setReduceMotion(false);
    host->endPress(false);
    EXPECT_FLOAT_EQ(host->openTween().to, 0.0f);
}

TEST_F(QXDustHostTest, UnplayedCloudThinsToItsBinDensityAndRailGrainsNeverDie) {
    start();
    host->setPlayhead(0);
    runUntilSettled();
    const auto& born = host->born();
    const auto& u = host->uThreshold();
    const float haze = host->tuning().haze;
    int cloudAlive = 0, cloud = 0;
    for (std::size_t i = 0; i < host->grainCount(); ++i) {
        if (host->home()[i] < 40) continue;  // clear of the ramp at the playhead
        if (host->railGrains()[i]) {
            EXPECT_GT(born[i], 0.99f) << i;
        } else {
            ++cloud;
            if (born[i] > 0.5f) ++cloudAlive;
            EXPECT_EQ(born[i] > 0.5f, u[i] <= haze) << i;
        }
    }
    EXPECT_NEAR(double(cloudAlive) / cloud, haze, 0.03);
    // Dead grains are not drawn.
    for (std::size_t i = 0; i < host->grainCount(); ++i)
        if (born[i] == 0) {
            EXPECT_EQ(host->grains()[i].lum, 0.0f);
        }
}

TEST_F(QXDustHostTest, DamageThinsTheUnplayedCloudAndTintsIt) {
    start();
    host->setPlayhead(0);
    host->setDamageBands({{QXDamageBand::kNone, 50, 100}}, 100);  // right half: nothing plays
    EXPECT_EQ(host->damageBins()[150], 2);
    EXPECT_EQ(host->damageBins()[50], 0);
    runUntilSettled();
    const float alive = host->tuning().haze * 0.12f;
    for (std::size_t i = 0; i < host->grainCount(); ++i) {
        if (host->home()[i] < 210 || host->railGrains()[i]) continue;
        EXPECT_EQ(host->born()[i] > 0.5f, host->uThreshold()[i] <= alive) << i;
        if (host->born()[i] > 0.5f) {
            EXPECT_GT(host->grains()[i].col[0], host->grains()[i].col[2]);  // red tint
        }
    }
}

TEST_F(QXDustHostTest, ExtendedRangeLightOnlyUnderThePointer) {
    host->setScreenHeadroomProvider([] { return std::optional<double>(4.0); });
    start();
    host->setPlayhead(200);
    runUntilSettled();
    auto brightest = [&] {
        float m = 0;
        for (const auto& g : host->grains()) m = std::max(m, g.lum);
        return m;
    };
    EXPECT_LE(brightest(), 1.0f);
    host->hoverStart(300);
    runUntilSettled();
    EXPECT_FLOAT_EQ(host->edrAvail(), 3.0f);
    EXPECT_GT(brightest(), 1.5f);
    host->hoverEnd();
    runUntilSettled();
    EXPECT_LE(brightest(), 1.0f);
}

TEST_F(QXDustHostTest, SnapshotBirthsAndColourBloom) {
    start();
    auto strip = [](std::uint64_t gen, std::vector<double> keys) {
        QXThumbDustSnapshot::Bytes covers;
        for (double k : keys)
            QXThumbDustSnapshot::appendCover(covers, {std::int64_t(k * 1e6), std::int64_t(k * 1e6),
                                                      std::int64_t(k * 1e6), 0.6f, 0.5f, 0.5f, 1});
        return std::make_shared<const QXThumbDustSnapshot>(gen, nullptr, covers, 4'000'000);
    };
    host->setSnapshot(strip(1, {10}), 100);
    EXPECT_DOUBLE_EQ(host->sampleBorn().at(10'000'000), -1e9);  // present from the start
    EXPECT_FALSE(host->bins()->settling);
    runUntilSettled();
    host->setSnapshot(strip(2, {10, 60}), 100);
    EXPECT_DOUBLE_EQ(host->sampleBorn().at(60'000'000), now());
    EXPECT_TRUE(host->bins()->settling);
    EXPECT_TRUE(host->isLinkRunning());
    const int frames = runUntilSettled();
    EXPECT_GE(frames, 48);  // the bloom keeps the host running for colorBloomS
    EXPECT_FALSE(host->bins()->settling);
    // Blue-green at the new sample after the bloom and the colour ease.
    const auto& c = host->colorCur()[120];
    EXPECT_GT(c[2], c[0]);
    host->setSnapshot(strip(3, {60}), 100);
    EXPECT_EQ(host->sampleBorn().count(10'000'000), 0u);
    host->setSnapshot(nullptr, 100);
    EXPECT_TRUE(host->sampleBorn().empty());
    // A duration that is not finite reads as none: haze bins, no crash.
    host->setSnapshot(strip(4, {60}), std::nan(""));
    EXPECT_EQ(host->bins()->coveredBins, 0);
    host->setDamageBands({{QXDamageBand::kNone, 0, 10}}, INFINITY);
    runUntilSettled();
}

TEST_F(QXDustHostTest, AHostItsOwnerLetsGoIsDestroyedAndItsLinkInvalidated) {
    start();
    ASSERT_TRUE(host->isLinkRunning());
    std::weak_ptr<QXDustHost> weak = host;
    auto link = host->link();
    host.reset();
    EXPECT_TRUE(weak.expired());
    advance(1.0 / 60);
    EXPECT_FALSE(links_.back()->fire(scheduler_.nowMicros()) && renderer->frames > 0);
}

}  // namespace

#include "controls/QXDustRenderer.hpp"

#include <functional>
#include <thread>

namespace {

class QXDustAttachTest : public QXDustHostTest {
protected:
    // Runs the main queue until pred holds or the guard runs out. A hang
    // guard: the first device and the compile took over 15 s under a
    // sanitizer on a busy machine.
    bool runMainQueueUntil(const std::function<bool()>& pred, std::chrono::seconds guard = std::chrono::seconds(50)) {
        const auto deadline = std::chrono::steady_clock::now() + guard;
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            advance(0);
        }
        return pred();
    }
};

TEST_F(QXDustAttachTest, PipelinesCompiledOffTheMainThreadArriveAndTheFirstFrameDraws) {
    host->setBounds(Rect(0, 0, 200, 20), 1);
    auto renderer = QXDustRenderer::attach(host);
    EXPECT_FALSE(renderer->ready());
    EXPECT_EQ(host->link(), nullptr);
    // The compile runs on a utility queue; its result comes back through the main queue.
    runMainQueueUntil([&] { return host->isLinkRunning(); });
    ASSERT_TRUE(renderer->ready());
    ASSERT_TRUE(host->isLinkRunning());
    // The grain buffers and the first drawable are made off the main thread:
    // the frame goes out at the tick that finds them there.
    runMainQueueUntil([&] {
        advance(1.0 / 60);
        frame();
        return renderer->framesDrawn() > 0;
    });
    EXPECT_EQ(renderer->framesDrawn(), 1u);
    EXPECT_EQ(renderer->ringSize(), 3u);
    EXPECT_EQ(renderer->layer().drawableSize(), (platform::gpu::Size{200, 64}));
    // The presented frame becomes the host layer's contents on the main thread.
    runMainQueueUntil([&] { return host->layer()->contents() != nullptr; });
    auto contents = host->layer()->contents();
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->width, 200);
    EXPECT_EQ(contents->height, 64);
    EXPECT_EQ(contents->scale, 1.0);
    EXPECT_TRUE(std::any_of(contents->pixels.begin(), contents->pixels.end(), [](std::uint32_t p) { return p != 0; }));
}

TEST_F(QXDustAttachTest, AHostGoneBeforeTheCompileEndsGetsNothing) {
    auto renderer = QXDustRenderer::attach(host);
    host.reset();
    for (int i = 0; i < 300 && !renderer->ready(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        advance(0);
    }
    EXPECT_FALSE(renderer->ready());
}

}  // namespace
