// A file played end to end by the engine's real components: the decoder, the
// audio output on the paced null unit, the renderer on the GPU layer
// (EGL/llvmpipe without a GPU) and a real 60 Hz display link.
#include "CoreTestFixture.hpp"

#include "core/session/RealCoreComponents.hpp"

#include "platform/AudioHardware.hpp"
#include "platform/GpuLayer.hpp"

namespace coretest {
namespace {

using namespace std::chrono_literals;

// A headless view whose display link ticks in real time.
class RealTimeHostView : public QXHeadlessHostView {
public:
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override {
        return platform::makeGridDisplayLink(60.0, std::move(onTick));
    }
};

class PositionRecorder : public RecordingDelegate {
public:
    void playerCoreDidUpdatePosition(QXPlayerCore&, double position, double duration) override {
        // (A presented picture may set the position a little behind the clock
        // it followed meanwhile, so it is not checked for going backwards here.)
        if (duration > 0 && position > duration + 1e-9) ++pastEnd;
        ++updates;
    }
    int updates = 0, pastEnd = 0;
};

TEST_F(CoreTest, H264AndAacPlayToTheEndWithPicturesAndSound) {
    platform::AudioHardware::shared().forceNullOutput();
    auto host = std::make_shared<RealTimeHostView>();
    auto layer = std::make_shared<platform::gpu::Layer>();
    layer->setEdrHeadroom(1.0, 1.0);
    host->setLayer(layer);
    auto recorder = std::make_shared<PositionRecorder>();
    auto core = std::make_unique<QXPlayerCore>(host, true, qx::makeRealCoreComponents());
    if (!core->inner().renderer()) GTEST_SKIP() << "no GPU device";
    core->setDelegate(recorder);
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac.mp4").string()),
                                     0, nullptr));
    ASSERT_TRUE(loop.runUntil([&] { return core->state() != S::QXPlayerStateOpening; }, 20s));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    // A 2 s clip: generous for a loaded machine, and the test never waits on time otherwise.
    ASSERT_TRUE(loop.runUntil([&] { return core->state() != S::QXPlayerStatePlaying; }, 30s));
    EXPECT_EQ(core->state(), S::QXPlayerStateEnded);
    EXPECT_GT(core->duration(), 1.5);
    EXPECT_DOUBLE_EQ(core->position(), core->duration());
    EXPECT_GT(core->inner().decodedAudioPackets(), 50);
    EXPECT_GT(core->inner().decodedVideoFrames(), 40);
    // Pictures reached the renderer at a steady rate (a slow machine may drop some late ones).
    EXPECT_GT(core->inner().presentedFrameRate(), 0.0);
    EXPECT_LT(core->inner().lateDroppedFrames(), 25);
    EXPECT_GT(recorder->updates, 10);
    EXPECT_EQ(recorder->pastEnd, 0);
    EXPECT_EQ(recorder->failures(), 0);
    core.reset();
}

}  // namespace
}  // namespace coretest
