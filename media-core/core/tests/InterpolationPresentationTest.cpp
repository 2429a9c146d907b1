// Frame interpolation where the core shows pictures: with fake components
// whose decoder gives no pictures (the pipeline runs to its end and goes
// quiet) and interpolation committed on, the test puts frames into the
// motion-frame queue and fires the manual display link on a manual uptime
// clock. Seeks, steps, rate and display changes and the end of the stream
// each meet frames made under the old state.
#include "CoreTestFixture.hpp"

#include "platform/PixelFormat.hpp"

#include <atomic>

namespace coretest {
namespace {

using namespace std::chrono_literals;

// The uptime the core's tick and clock read: frozen unless the test moves it.
std::atomic<std::int64_t> gNowUs{0};

class InterpolationPresentationTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        gNowUs.store(1'000'000'000);
    }
    void TearDown() override { core.reset(); }

    void makeQuietCore(double screenFps) {
        FakeBehaviour behaviour;
        behaviour.hasAudioOutput = false;  // the wall clock rules
        components = std::make_shared<FakeComponents>(behaviour);
        components->interpolationAvailable = true;
        view = std::make_shared<QXHeadlessHostView>();
        QXScreenValues screen;
        screen.maximumFramesPerSecond = screenFps;
        view->setScreenValues(screen);
        core = qx::makePlayerCoreForTesting(view, true, components);
        qx::playbackForTesting(*core).setUptimeSourceForTesting([] { return gNowUs.load(); });
        core->setDelegate(delegate);
    }

    // Opens the clip, turns interpolation on and waits until it is committed
    // and the pipeline has nothing left to do.
    void start() {
        makeQuietCore(60.0);
        ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
        core->picture().setFrameInterpolationMode(1);
        auto& interpolation = qx::interpolationForTesting(*core);
        auto& demuxPump = qx::demuxPumpForTesting(*core);
        auto& signals = qx::sharedSignalsForTesting(*core);
        auto& videoPipeline = qx::videoPipelineForTesting(*core);
        ASSERT_TRUE(loop.runUntil(
            [&] {
                return interpolation->committedMode() == 1 && interpolation->motionSource() && demuxPump.atEof() &&
                       signals.decode.eofDrainedGen.load() == 0 && videoPipeline.packets().size() == 0;
            },
            20s));
        link = view->lastDisplayLink();
        ASSERT_TRUE(link);
    }

    qx::QXFrameGeneratorCounters& counters() { return qx::frameGeneratorForTesting(*core)->counters(); }
    std::uint64_t epoch() { return qx::interpolationForTesting(*core)->policyEpoch(); }
    static qx::DecodedFrame frame(std::int64_t ptsUs, bool synthetic, std::uint64_t epoch,
                                  std::int64_t generation = 0) {
        qx::DecodedFrame f;
        platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                                      &f.buffer);
        f.ptsUs = ptsUs;
        f.generation = generation;
        f.synthetic = synthetic;
        f.interpolationEpoch = synthetic ? epoch : 0;
        return f;
    }
    void pushMotion(qx::DecodedFrame f) {
        const auto motion = qx::interpolationForTesting(*core)->motionSource();
        ASSERT_TRUE(motion);
        ASSERT_TRUE(motion->push(f));
    }
    // One refresh due 1/60 s from now.
    void tick() { link->fire(gNowUs.load() + 16'667); }
    int presented() const { return components->counters->presentedFrames.load(); }

    std::unique_ptr<QXPlayerCore> core;
    std::shared_ptr<platform::ManualDisplayLink> link;
};

// A synthetic frame is shown only under the policy it was made for: a rate
// change starts a new policy epoch, and the tick drops the frames of the old
// one (the generator counts them) instead of showing them.
TEST_F(InterpolationPresentationTest, ARateChangeDropsTheSyntheticFramesOfTheOldPolicy) {
    struct Case {
        const char* name;
        double rate;
        bool shown;
    };
    for (const Case& c : {Case{"the same rate", 1.0, true}, Case{"a faster rate", 1.5, false}}) {
        start();
        const std::uint64_t before = epoch();
        pushMotion(frame(0, true, before));
        core->transport().setPlaybackRate(c.rate);
        EXPECT_EQ(epoch(), c.shown ? before : before + 1) << c.name;
        tick();
        EXPECT_EQ(qx::interpolationForTesting(*core)->motionSource()->size(), 0u) << c.name;
        EXPECT_EQ(presented(), c.shown ? 1 : 0) << c.name;
        EXPECT_EQ(counters().presented.load(), c.shown ? 1u : 0u) << c.name;
        EXPECT_EQ(counters().dropped.load(), c.shown ? 0u : 1u) << c.name;
        // A real frame is shown whatever the policy.
        pushMotion(frame(20'000, false, 0));
        gNowUs.fetch_add(20'000);
        tick();
        EXPECT_EQ(presented(), c.shown ? 2 : 1) << c.name;
        EXPECT_FALSE(qx::lastPresentedFrameForTesting(*core).synthetic) << c.name;
        core.reset();
    }
}

// A seek while interpolation is on leaves no frame of the old position in the
// motion-frame queue; the synthetic ones count as dropped. The decode thread
// resets the generator for the new position.
TEST_F(InterpolationPresentationTest, ASeekEmptiesTheMotionQueueOfTheOldPosition) {
    start();
    const std::uint64_t e = epoch();
    pushMotion(frame(0, false, 0));
    pushMotion(frame(20'000, true, e));
    pushMotion(frame(40'000, false, 0));
    core->transport().seekTo(1.0);
    EXPECT_EQ(qx::interpolationForTesting(*core)->motionSource()->size(), 0u);
    EXPECT_EQ(counters().dropped.load(), 1u);
    EXPECT_EQ(epoch(), e) << "a seek keeps the policy";
    // The demux thread serves the seek and drains again; the decode thread
    // resets the generator, still committed on.
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& interpolation = qx::interpolationForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return signals.decode.seekDemuxDoneGen.load() == 1 && !interpolation->resetPending() &&
                   videoPipeline.packets().size() == 0;
        },
        20s));
    EXPECT_EQ(interpolation->committedMode(), 1);
    const auto motion = interpolation->motionSource();
    ASSERT_TRUE(motion);
    qx::DecodedFrame f;
    while (motion->popFor(f, 0)) EXPECT_EQ(f.generation, 1) << "a frame of the old position at " << f.ptsUs;
}

// Stepping while interpolation is committed never takes a queued picture (a
// synthetic one could be among them): the step is a precise seek.
TEST_F(InterpolationPresentationTest, AStepWhileCommittedSeeks) {
    start();
    pushMotion(frame(0, false, 0));
    tick();
    ASSERT_EQ(presented(), 1);
    core->transport().pause();
    ASSERT_EQ(core->state(), S::QXPlayerStatePaused);
    // A real picture after the one on screen, where an uncommitted step would take it.
    auto next = frame(40'000, false, 0);
    ASSERT_TRUE(qx::videoPipelineForTesting(*core).frames().push(next));
    ASSERT_FALSE(qx::sharedSignalsForTesting(*core).decode.seekPending.load());
    core->transport().stepFrame(1);
    EXPECT_NE(qx::lastPresentedFrameForTesting(*core).ptsUs, 40'000) << "the queued picture was stepped to";
    EXPECT_TRUE(qx::sharedSignalsForTesting(*core).decode.seekPending.load());
    EXPECT_EQ(qx::videoPipelineForTesting(*core).frames().size(), 0u) << "the seek drained the frame queue";
}

// The end of the stream waits while the generator still holds source
// pictures: here one the core handed back (its queue's interrupt generation
// had moved), which is shown once the decode thread resets and submits it again.
TEST_F(InterpolationPresentationTest, TheEndWaitsForTheSourcePicturesTheGeneratorHolds) {
    start();
    pushMotion(frame(0, false, 0));
    tick();
    ASSERT_EQ(presented(), 1);
    const auto motion = qx::interpolationForTesting(*core)->motionSource();
    qx::QXFrameGeneratorSubmitContext context;
    context.ptsUs = 40'000;
    context.generation = 0;
    context.interruptGeneration = static_cast<std::uint64_t>(motion->generation() + 1);
    auto held = frame(40'000, false, 0);
    const int answer = qx::frameGeneratorForTesting(*core)->submitSourceBuffer(held.buffer, context);
    ASSERT_NE(answer, 2);
    ASSERT_TRUE(loop.runUntil([&] { return qx::frameGeneratorForTesting(*core)->hasReturnedFrames(); }, 20s))
        << "the generator hands the picture back";
    ASSERT_GT(qx::frameGeneratorForTesting(*core)->pendingSourceFrameCount(), 0u);
    // Long past the end: the session keeps playing while the picture is held.
    for (int i = 0; i < 100; ++i) {
        gNowUs.fetch_add(100'000);
        tick();
        loop.runFor(1ms);
    }
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    // The decode thread resets and submits it again: it is shown, then the stream ends.
    qx::interpolationForTesting(*core)->requestReset();
    qx::videoPipelineForTesting(*core).wake();
    ASSERT_TRUE(loop.runUntil(
        [&] {
            gNowUs.fetch_add(20'000);
            tick();
            return core->state() == S::QXPlayerStateEnded;
        },
        20s));
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).ptsUs, 40'000);
    EXPECT_EQ(presented(), 2);
}

// The display's refresh rate is part of the interpolation policy: a session
// on a screen whose rate differs from the one before starts one more policy
// epoch than a session on a screen of the same rate.
TEST_F(InterpolationPresentationTest, ADisplayRateChangeStartsANewPolicyEpoch) {
    struct Case {
        double screenFps;
        std::uint64_t extraEpochs;
    };
    std::uint64_t baseline = 0;
    for (const Case& c : {Case{60.0, 0}, Case{59.94, 0}, Case{120.0, 1}}) {
        makeQuietCore(c.screenFps);
        const std::uint64_t before = epoch();
        ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4"))) << c.screenFps;
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying) << c.screenFps;
        const std::uint64_t moved = epoch() - before;
        if (c.screenFps == 60.0) baseline = moved;
        EXPECT_EQ(moved, baseline + c.extraEpochs) << c.screenFps;
        core.reset();
    }
}

}  // namespace
}  // namespace coretest
