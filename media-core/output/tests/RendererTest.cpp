// The renderer object on a headless host: a layer with the screen's EDR
// values, the run loop as main thread. Output modes, headroom, the barrier,
// the picture operations, frame-driven transitions and the shared pipelines.
#include "RenderSupport.hpp"

#include "output/LayerColorSpaces.hpp"
#include "output/QXMetalRenderer.hpp"
#include "output/VideoPipelines.hpp"

#include "platform/Attachments.hpp"
#include "platform/Bundle.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/LocalizedFormat.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/RunLoop.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::gpu::PixelFormat;
using qx::QXMetalRenderer;

// The window stand-in: a layer whose screen reports the given EDR values.
struct HeadlessHost {
    explicit HeadlessHost(double current = 1.0, double potential = 1.0) {
        layer->setEdrHeadroom(current, potential);
        layer->setDrawableSize({64, 36});
    }
    std::shared_ptr<platform::gpu::Layer> layer = std::make_shared<platform::gpu::Layer>();
};

// Sets an environment variable for one scope.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    const char* name_;
};

class Renderer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(outtest::device()); }
    std::shared_ptr<QXMetalRenderer> make(HeadlessHost& host, std::uint32_t logId = 1) {
        auto r = QXMetalRenderer::initWithLayer(host.layer, logId);
        EXPECT_TRUE(r);
        return r;
    }
    // Runs the main thread until the posted mode applications are done.
    void settle() { loop.runFor(20ms); }
    platform::RunLoop loop;
};

TEST_F(Renderer, InitialisationSetsUpTheLayerInSdr) {
    HeadlessHost host;
    auto r = make(host, 7);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isReady());
    EXPECT_EQ(r->qxLogId(), 7u);
    EXPECT_EQ(host.layer->device(), r->device());
    EXPECT_EQ(host.layer->pixelFormat(), PixelFormat::BGRA8Unorm);
    EXPECT_FALSE(host.layer->wantsExtendedDynamicRangeContent());
    EXPECT_EQ(host.layer->colorSpace(), qx::layerColorSpaceForKey(1)->name);
    EXPECT_TRUE(host.layer->framebufferOnly());
    EXPECT_EQ(host.layer->maximumDrawableCount(), 3);
    const auto s = r->snapshot();
    EXPECT_EQ(s.outputMode, 0);
    EXPECT_EQ(s.layerTagKey, 1);
    EXPECT_FALSE(s.edrCapable);
    EXPECT_EQ(s.displayPeakNits, 1000.0f);
    EXPECT_EQ(s.viewportWidth, 1920);
    EXPECT_EQ(s.specKey1, 0xFFFFFFFFu);
    EXPECT_EQ(r->outputModeDescription(), "SDR");
    r->warmUpGPU();  // returns once the GPU has drawn

    // Render dumps need a readable drawable; two drawables on request.
    ScopedEnv dump("QX_RENDERDUMP", ""), drawables("QX_DRAWABLES", "2");
    HeadlessHost other;
    ASSERT_TRUE(make(other));
    EXPECT_FALSE(other.layer->framebufferOnly());
    EXPECT_EQ(other.layer->maximumDrawableCount(), 2);
}

// Every colour space the renderer tags its layer with is one the layer
// matches to the display, the HDR transfers excepted: HDR content reaches
// the layer tone-mapped and tagged sRGB or extended Display P3.
TEST(RendererLayerTags, TheLayerMatchesEveryTagTheRendererSets) {
    for (std::int32_t transfer = 0; transfer <= qx::kTransferST428; ++transfer)
        for (std::int32_t gamut = 0; gamut <= qx::kGamutDCIP3; ++gamut) {
            const auto cs = qx::layerColorSpaceForKey(qx::sdrLayerColorKey(false, gamut, transfer));
            ASSERT_TRUE(cs);
            const bool hdr = transfer == qx::kTransferPQ || transfer == qx::kTransferHLG;
            EXPECT_EQ(platform::gpu::Layer::matchesColorSpace(cs->name), !hdr) << cs->name;
        }
    EXPECT_TRUE(platform::gpu::Layer::matchesColorSpace(qx::kLayerColorSpaceSRGB));
    EXPECT_TRUE(platform::gpu::Layer::matchesColorSpace(qx::kLayerColorSpaceExtendedDisplayP3));
}

// The main thread's tick asks whether the renderer is ready every refresh,
// while a draw may hold the configuration lock copying a 4K picture's planes:
// the answer never waits for that lock.
TEST_F(Renderer, ReadinessIsAnsweredWhileADrawHoldsTheConfiguration) {
    HeadlessHost host;
    auto r = make(host);
    ASSERT_TRUE(r);
    auto configuration = r->lockConfiguration();
    auto ready = std::async(std::launch::async, [&] { return r->isReady(); });
    const bool answered = ready.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    configuration.unlock();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(ready.get());
}

TEST_F(Renderer, NoRendererWithoutADevice) {
    HeadlessHost host;
    platform::gpu::Device::setUnavailableForTesting(true);
    EXPECT_FALSE(QXMetalRenderer::initWithLayer(host.layer, 1));
    platform::gpu::Device::setUnavailableForTesting(false);
    EXPECT_FALSE(QXMetalRenderer::initWithLayer(nullptr, 1));
}

TEST_F(Renderer, EdrCapabilityThresholdAndOverrides) {
    HeadlessHost host;
    auto r = make(host);
    r->updateOutputModeWithMaxEDR(1.0, 1.01);
    EXPECT_FALSE(r->displayEdrCapable());
    r->updateOutputModeWithMaxEDR(1.0, 1.02);
    EXPECT_TRUE(r->displayEdrCapable());
    {
        ScopedEnv noEdr("QX_NO_EDR", "");
        r->updateOutputModeWithMaxEDR(3.0, 8.0);
        EXPECT_FALSE(r->displayEdrCapable());
    }
    {
        ScopedEnv force("QX_FORCE_EDR", "1");
        r->updateOutputModeWithMaxEDR(1.0, 1.0);
        EXPECT_TRUE(r->displayEdrCapable());
        EXPECT_EQ(r->displayEDRHeadroom(), 10.0);
        // HDR content then shows in EDR with a 1000-nit peak.
        r->setColorimetryWithPrimaries(9, 16, 9, 1, 1000);
        settle();
        EXPECT_EQ(r->snapshot().outputMode, 1);
        EXPECT_EQ(r->snapshot().displayPeakNits, 1000.0f);
    }
    r->updateOutputModeWithMaxEDR(0.5, 1.0);
    EXPECT_EQ(r->displayEDRHeadroom(), 1.0);  // never below 1
}

// The output-mode switches: HDR content on an EDR screen, SDR boost on and
// off, back to SDR with the content's colour space, pipelines rebuilt for
// each attachment format and shared through the process cache.
TEST_F(Renderer, OutputModeSwitches) {
    HeadlessHost host(2.0, 4.0);
    auto r = make(host);
    ASSERT_TRUE(r->displayEdrCapable());
    const auto sdrPipeline = r->snapshot().pipeline;
    ASSERT_TRUE(sdrPipeline);

    // SDR content, BT.601: still SDR, the layer tagged with its colour space.
    r->setColorimetryWithPrimaries(6, 6, 6, 1, 0);
    settle();
    auto s = r->snapshot();
    EXPECT_EQ(s.outputMode, 0);
    EXPECT_EQ(s.layerTagKey, qx::sdrLayerColorKey(false, qx::kGamutSMPTEC, qx::kTransferSdr));
    EXPECT_EQ(host.layer->colorSpace(), qx::layerColorSpaceForKey(s.layerTagKey)->name);
    const auto generation = r->configurationGeneration();

    // Boost on: RGBA16F, extended Display P3, peak from the headroom.
    r->setSDRBoostEnabled(true);
    settle();
    s = r->snapshot();
    EXPECT_EQ(s.outputMode, 1);
    EXPECT_EQ(host.layer->pixelFormat(), PixelFormat::RGBA16Float);
    EXPECT_TRUE(host.layer->wantsExtendedDynamicRangeContent());
    EXPECT_EQ(host.layer->colorSpace(), qx::kLayerColorSpaceExtendedDisplayP3);
    EXPECT_EQ(s.displayPeakNits, 200.0f);
    EXPECT_GT(r->configurationGeneration(), generation);
    ASSERT_TRUE(s.pipeline);
    EXPECT_NE(s.pipeline, sdrPipeline);
    EXPECT_EQ(s.pipeline->descriptor().colorAttachments[0].pixelFormat, PixelFormat::RGBA16Float);
    EXPECT_EQ(r->outputModeDescription(),
              platform::formatLocalized(platform::localizedString("renderer.xdrBoostFmt"), 2.0));

    // Boost off: back to BGRA8 and the content's colour space; the SDR
    // pipeline comes back from the process cache.
    r->setSDRBoostEnabled(false);
    settle();
    s = r->snapshot();
    EXPECT_EQ(s.outputMode, 0);
    EXPECT_EQ(host.layer->pixelFormat(), PixelFormat::BGRA8Unorm);
    EXPECT_FALSE(host.layer->wantsExtendedDynamicRangeContent());
    EXPECT_EQ(host.layer->colorSpace(), qx::layerColorSpaceForKey(s.layerTagKey)->name);
    EXPECT_EQ(s.pipeline, sdrPipeline);

    // HDR content: EDR passthrough; on a screen that loses EDR, SDR tone mapping into sRGB.
    r->setColorimetryWithPrimaries(9, 18, 9, 1, 1000);
    settle();
    EXPECT_EQ(r->snapshot().outputMode, 1);
    EXPECT_EQ(r->outputModeDescription(),
              platform::formatLocalized(platform::localizedString("renderer.edrPassthroughFmt"), 2.0));
    r->updateOutputModeWithMaxEDR(1.0, 1.0);
    settle();
    s = r->snapshot();
    EXPECT_EQ(s.outputMode, 0);
    EXPECT_EQ(s.layerTagKey, 0);
    EXPECT_EQ(host.layer->colorSpace(), qx::kLayerColorSpaceSRGB);
    EXPECT_EQ(r->outputModeDescription(), platform::localizedString("renderer.sdrToneMapped"));
}

TEST_F(Renderer, HeadroomChangesMoveThePeakBeyondOneNit) {
    HeadlessHost host(2.0, 4.0);
    auto r = make(host);
    r->setColorimetryWithPrimaries(9, 16, 9, 1, 1000);
    settle();
    ASSERT_EQ(r->snapshot().outputMode, 1);
    EXPECT_EQ(r->snapshot().displayPeakNits, 200.0f);
    r->setDisplayEDRHeadroom(2.01);  // 201 nits: within a nit
    EXPECT_EQ(r->snapshot().displayPeakNits, 200.0f);
    EXPECT_EQ(r->displayEDRHeadroom(), 2.01);
    r->setDisplayEDRHeadroom(2.5);
    EXPECT_EQ(r->snapshot().displayPeakNits, 250.0f);
    r->setDisplayEDRHeadroom(0.2);  // the peak never drops below 100 nits
    EXPECT_EQ(r->snapshot().displayPeakNits, 100.0f);

    // The tick's form never waits for a draw holding the configuration: it
    // changes nothing then, and takes effect once the draw let go.
    {
        std::promise<void> held, letGo;
        std::thread draw([&] {
            auto lock = r->lockConfiguration();
            held.set_value();
            letGo.get_future().wait();
        });
        held.get_future().wait();
        EXPECT_FALSE(r->trySetDisplayEDRHeadroom(3.0));
        letGo.set_value();
        draw.join();
    }
    EXPECT_EQ(r->snapshot().displayPeakNits, 100.0f);
    EXPECT_TRUE(r->trySetDisplayEDRHeadroom(3.0));
    EXPECT_EQ(r->snapshot().displayPeakNits, 300.0f);
}

TEST_F(Renderer, AViewportSetWhileADrawHoldsTheConfigurationIsNotWaitedFor) {
    HeadlessHost host;
    auto r = make(host);
    std::promise<void> held, letGo;
    std::thread draw([&] {
        auto lock = r->lockConfiguration();
        held.set_value();
        // Let go regardless after a while: a caller that waits fails the test
        // instead of hanging it.
        letGo.get_future().wait_for(std::chrono::seconds(3));
    });
    held.get_future().wait();
    const auto before = std::chrono::steady_clock::now();
    r->setViewportPixelSize(640, 360);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
    EXPECT_EQ(r->snapshot().viewportWidth, 640.0);
    letGo.set_value();
    draw.join();
    // The next holder (a draw; here the black one) applies it.
    r->clearToBlackOutcomeWithEpoch(r->submitSessionEpoch());
    EXPECT_EQ(host.layer->drawableSize(), (platform::gpu::Size{640, 360}));
    EXPECT_EQ(r->snapshot().viewportHeight, 360.0);
}

TEST_F(Renderer, BarrierCompletesOnceInlineOrOnTheMainThread) {
    HeadlessHost host(2.0, 4.0);
    auto r = make(host);
    int calls = 0;
    bool readyValue = false;
    r->synchronizeOutputModeWithCompletion([&](bool ready) { ++calls, readyValue = ready; });
    EXPECT_EQ(calls, 1);  // nothing to change: inline
    EXPECT_TRUE(readyValue);

    // HDR content needs the switch to EDR: completion on the main thread, once.
    r->setColorimetryWithPrimaries(9, 16, 9, 1, 1000);
    r->synchronizeOutputModeWithCompletion([&](bool ready) { ++calls, readyValue = ready; });
    EXPECT_EQ(calls, 1);
    settle();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(readyValue);
    EXPECT_EQ(r->snapshot().outputMode, 1);

    // Dolby Vision: two main-thread applications race to make the Dolby
    // Vision pipeline ready; each waiter fires exactly once.
    r->setDoviMappingEnabled(true);
    int doviCalls = 0;
    r->synchronizeOutputModeWithCompletion([&](bool ready) { ++doviCalls, readyValue = ready; });
    r->setDoviIPT(true);
    r->synchronizeOutputModeWithCompletion([&](bool ready) { ++doviCalls, readyValue = ready; });
    settle();
    EXPECT_EQ(doviCalls, 2);
    EXPECT_TRUE(readyValue);
    const auto s = r->snapshot();
    ASSERT_TRUE(s.doviPipeline);
    EXPECT_TRUE(s.doviIPT);
    EXPECT_EQ(s.transfer, qx::kTransferPQ);
    EXPECT_EQ(s.sourceGamut, qx::kGamutBT2020);
}

TEST_F(Renderer, PictureOperations) {
    HeadlessHost host;
    auto r = make(host);
    struct AspectCase {
        float in, want;
    };
    for (const auto& c : {AspectCase{0.1f, 0}, AspectCase{10, 0}, AspectCase{0.11f, 0.11f}, AspectCase{2.35f, 2.35f},
                          AspectCase{-1, 0}, AspectCase{NAN, 0}}) {
        r->setForcedAspect(c.in);
        r->setCropAspect(c.in);
        EXPECT_EQ(r->snapshot().forcedAspect, c.want) << c.in;
        EXPECT_EQ(r->snapshot().cropAspect, c.want) << c.in;
    }
    struct RotationCase {
        int degrees, turns;
    };
    for (const auto& c : {RotationCase{-90, 3}, RotationCase{450, 1}, RotationCase{180, 2}, RotationCase{89, 0},
                          RotationCase{-720, 0}, RotationCase{INT32_MIN, 2}}) {
        r->setRotation(c.degrees);
        EXPECT_EQ(r->snapshot().rotation, c.turns) << c.degrees;
    }
    r->setSampleAspect(0.005f);
    EXPECT_EQ(r->snapshot().sampleAspect, 1.0f);
    r->setSampleAspect(1.5f);
    EXPECT_EQ(r->snapshot().sampleAspect, 1.5f);
    r->setStreamOrientationTurns(-1, true);
    EXPECT_EQ(r->snapshot().orientation.turnsCCW, 3);
    EXPECT_TRUE(r->snapshot().orientation.hflip);

    r->setMirror(2);
    r->setAspectMode(4);
    r->setForcedAspect(2);
    r->resetPictureTransform();
    auto s = r->snapshot();
    EXPECT_EQ(s.forcedAspect, 0.0f);
    EXPECT_EQ(s.rotation, 0);
    EXPECT_EQ(s.mirror, 0);
    EXPECT_EQ(s.aspectMode, 4);  // kept
    EXPECT_EQ(s.sampleAspect, 1.5f);

    const auto generation = r->configurationGeneration();
    r->setViewportPixelSize(0, 100);
    r->setViewportPixelSize(NAN, 100);
    r->setViewportPixelSize(1e9, 100);
    EXPECT_EQ(r->configurationGeneration(), generation);
    r->setViewportPixelSize(640, 360);
    EXPECT_EQ(r->configurationGeneration(), generation + 1);
    EXPECT_EQ(host.layer->drawableSize(), (platform::gpu::Size{640, 360}));

    r->setBrightness(-3);  // stored unclamped
    EXPECT_EQ(r->snapshot().brightness, -3.0f);
    r->setSubtitleRect({1, 2, 3, 4});
    EXPECT_EQ(r->subtitleRect().height, 4);
}

// A BT.709 stream whose frames carry PQ switches to EDR on an EDR screen: the
// first such frame waits for the transition, which then drains the mailbox.
TEST_F(Renderer, FrameDrivenTransition) {
    HeadlessHost host(3.0, 4.0);
    auto r = make(host);
    r->setColorimetryWithPrimaries(1, 1, 1, 1, 0);
    settle();
    std::atomic<int> drains{0};
    r->setSubmitDrainHandler([&] { ++drains; });

    platform::PixelBufferRef frame;
    ASSERT_EQ(platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                                            &frame),
              platform::kCVReturnSuccess);
    {
        auto lock = r->lockConfiguration();
        EXPECT_FALSE(r->updateColorimetryFromFrame(*frame));  // no tags: drawable now
    }
    frame->setAttachment(platform::kCVImageBufferTransferFunctionKey,
                         std::string(platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ),
                         platform::AttachmentMode::ShouldPropagate);
    {
        auto lock = r->lockConfiguration();
        EXPECT_TRUE(r->updateColorimetryFromFrame(*frame));
        EXPECT_TRUE(r->updateColorimetryFromFrame(*frame));  // one transition queued, not two
    }
    ASSERT_TRUE(loop.runUntil([&] { return drains.load() == 1; }, 2s));
    EXPECT_EQ(r->snapshot().outputMode, 1);
    {
        auto lock = r->lockConfiguration();
        EXPECT_FALSE(r->updateColorimetryFromFrame(*frame));
    }
    settle();
    EXPECT_EQ(drains.load(), 1);
}

// Two windows share every pipeline: the second renderer gets the same
// objects; a pipeline rebuilt after the in-memory caches are forgotten comes
// from the program-binary cache of the bundle's library.
TEST_F(Renderer, PipelinesAreSharedAndComeFromTheBinaryCache) {
    HeadlessHost first, second;
    auto a = make(first, 1);
    auto b = make(second, 2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->snapshot().pipeline, b->snapshot().pipeline);
    EXPECT_EQ(qx::VideoPipelines::shared().librarySourceForTesting(), 1);  // the bundle's library

    auto dev = outtest::device();
    if (dev->programBinaryFormatCount() == 0) GTEST_SKIP() << "the driver offers no program binaries";
    qx::VideoPipelines::shared().clearPipelinesForTesting();
    dev->purgeProgramMemoryCacheForTesting();
    HeadlessHost third;
    auto c = make(third, 3);
    ASSERT_TRUE(c && c->snapshot().pipeline);
    EXPECT_NE(c->snapshot().pipeline, a->snapshot().pipeline);
    EXPECT_TRUE(c->snapshot().pipeline->loadedFromBinaryCache());
}

// Without the bundle's library the embedded source is compiled at run time.
TEST_F(Renderer, EmbeddedSourceStandsInForTheBundleLibrary) {
    auto& pipelines = qx::VideoPipelines::shared();
    pipelines.resetLibraryForTesting(true);
    pipelines.clearPipelinesForTesting();
    HeadlessHost host;
    auto r = make(host);
    EXPECT_TRUE(r->isReady());
    EXPECT_EQ(pipelines.librarySourceForTesting(), 2);
    EXPECT_FALSE(r->snapshot().pipeline->loadedFromBinaryCache());
    pipelines.resetLibraryForTesting(false);
    pipelines.clearPipelinesForTesting();
}

// Specialised pipelines: built in the background once per key, two slots so
// that alternating between two keys keeps both, a failed key not asked again.
TEST_F(Renderer, SpecialisedSlots) {
    HeadlessHost host(2.0, 4.0);
    auto r = make(host);
    r->setColorimetryWithPrimaries(1, 1, 1, 1, 0);
    settle();
    auto waitIdle = [&] { ASSERT_TRUE(loop.runUntil([&] { return !r->specializedBuildRunning(); }, 20s)); };

    std::uint32_t sdrKey, edrKey;
    const auto generic = r->snapshot().pipeline;
    {
        auto lock = r->lockConfiguration();
        sdrKey = r->currentSpecKey();
        edrKey = sdrKey | (1u << 12);
        EXPECT_EQ(r->selectPipelineLocked(sdrKey, false), generic);  // generic until the build is done
    }
    waitIdle();
    std::shared_ptr<platform::gpu::RenderPipelineState> sdrSpec;
    {
        auto lock = r->lockConfiguration();
        sdrSpec = r->selectPipelineLocked(sdrKey, false);
        EXPECT_EQ(sdrSpec, qx::VideoPipelines::shared().lookup(qx::pipeline_key::make(qx::pipeline_key::kSpecialised, sdrKey)));
        r->selectPipelineLocked(edrKey, false);  // generic now, builds the second
    }
    waitIdle();
    {
        auto lock = r->lockConfiguration();
        EXPECT_EQ(r->selectPipelineLocked(sdrKey, false), sdrSpec);
        auto edrSpec = r->selectPipelineLocked(edrKey, false);
        ASSERT_TRUE(edrSpec);
        EXPECT_EQ(edrSpec->descriptor().colorAttachments[0].pixelFormat, PixelFormat::RGBA16Float);
    }
    EXPECT_EQ(r->snapshot().specKey1, edrKey);
    EXPECT_EQ(r->snapshot().specKey2, sdrKey);

    // A build that fails (the device is lost meanwhile) is not asked for again.
    const std::uint32_t badKey = sdrKey | (3u << 16);
    platform::gpu::Device::setUnavailableForTesting(true);
    {
        auto lock = r->lockConfiguration();
        r->selectPipelineLocked(badKey, false);
    }
    waitIdle();
    platform::gpu::Device::setUnavailableForTesting(false);
    EXPECT_EQ(r->specFailedKey(), badKey);
    {
        auto lock = r->lockConfiguration();
        r->selectPipelineLocked(badKey, false);
        EXPECT_FALSE(r->specializedBuildRunning());
    }
}

}  // namespace

namespace {

// QX_NO_SPEC is read once per process: checked in a fresh one, where every
// draw gets the generic pipeline and nothing is built in the background.
TEST(RendererDeathTest, NoSpecialisationUsesTheGenericPipeline) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QX_NO_SPEC", "", 1);
            platform::RunLoop loop;
            HeadlessHost host;
            auto r = QXMetalRenderer::initWithLayer(host.layer, 1);
            if (!r) std::exit(2);
            const auto generic = r->snapshot().pipeline;
            auto lock = r->lockConfiguration();
            const bool ok = r->selectPipelineLocked(r->currentSpecKey(), false) == generic && generic &&
                            !r->specializedBuildRunning();
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
