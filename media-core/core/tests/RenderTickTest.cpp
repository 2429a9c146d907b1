// The render tick on a manual display link and a manual uptime clock: a
// session with fake components whose decoder gives no pictures (the pipeline
// runs to its end and goes quiet), frames put into the frame queue by the
// test, and an audio output whose clock the test moves.
#include "CoreTestFixture.hpp"

#include "core/policies/DemuxPrefetchPolicy.hpp"
#include "platform/PixelFormat.hpp"

#include <atomic>

namespace coretest {
namespace {

using namespace std::chrono_literals;

// An audio output whose played frames, buffered frames and running state the test sets.
class ManualAudioOutput : public qx::CoreAudioOutput {
public:
    bool setup() override { return true; }
    void markSetupFailed() override {}
    std::uint64_t outputChannelMask() const override { return 3; }
    bool outputLayoutChangePending() const override { return false; }
    void setVolume(float) override {}
    void start() override { running = true; ++starts; }
    void stop() override { running = false; ++stops; }
    void abortWrites() override {}
    void reset() override {}
    void releaseSessionScratch() override {}
    std::int64_t clockFrames() const override { return played.load(); }
    std::int64_t bufferedFrames() const override { return buffered.load(); }
    bool isRunning() const override { return running.load(); }

    std::atomic<std::int64_t> played{0}, buffered{0};
    std::atomic<bool> running{false};
    std::atomic<int> starts{0}, stops{0};
};

// A decoder on the hardware path that takes every packet and gives no picture.
class SilentHardwareDecoder : public qx::CoreVideoDecoder {
public:
    void setQxLogId(std::uint32_t) override {}
    int setup(const AVCodecParameters*, std::int64_t, std::int64_t) override { return 0; }
    qx::DecodedVideoOutput decodePacket(const AVPacket*) override { return {}; }
    void flush() override {}
    void shutdown() override {}
    bool isHardwareDecoding() const override { return true; }
    std::uint8_t decodingBackend() const override { return 1; }
    std::string decoderName() const override { return "silent-hw"; }
    int lastError() const override { return 0; }
};

// A renderer that refuses the next pictures it is asked to draw.
class RefusingRenderer : public qx::CoreRenderer {
public:
    void configureOutput(const qx::RendererOutputConfig&) override {}
    void synchronizeOutputMode(std::function<void(bool)> completion) override { completion(true); }
    bool isReady() const override { return true; }
    bool renderPixelBuffer(const platform::PixelBufferRef& frame) override {
        if (!frame) return false;
        if (refuse > 0) {
            --refuse;
            return false;
        }
        ++drawn;
        return true;
    }
    int refuse = 0, drawn = 0;  // main thread
};

class TickComponents : public FakeComponents {
public:
    TickComponents(FakeBehaviour b, bool withAudio, bool hardware = false)
        : FakeComponents(b), withAudio_(withAudio), hardware_(hardware) {}
    std::shared_ptr<qx::CoreAudioOutput> makeAudioOutput() override { return withAudio_ ? output : nullptr; }
    std::unique_ptr<qx::CoreVideoDecoder> makeHardwareVideoDecoder() override {
        if (!hardware_) return nullptr;
        ++hardwareMade;
        return std::make_unique<SilentHardwareDecoder>();
    }
    std::shared_ptr<qx::CoreRenderer> makeRenderer(const std::shared_ptr<platform::gpu::Layer>& layer,
                                                   std::uint32_t id) override {
        return refusingRenderer ? renderer : FakeComponents::makeRenderer(layer, id);
    }
    std::unique_ptr<qx::CoreVideoDecoder> makeSoftwareVideoDecoder() override {
        ++softwareMade;
        return FakeComponents::makeSoftwareVideoDecoder();
    }
    const std::shared_ptr<ManualAudioOutput> output = std::make_shared<ManualAudioOutput>();
    const std::shared_ptr<RefusingRenderer> renderer = std::make_shared<RefusingRenderer>();
    bool refusingRenderer = false;
    std::atomic<int> hardwareMade{0}, softwareMade{0};

private:
    bool withAudio_, hardware_;
};

// The uptime the core's tick and clock read: frozen unless the test moves it.
std::atomic<std::int64_t> gNowUs{0};

class RenderTickTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        gNowUs.store(1'000'000'000);
    }
    void TearDown() override { core.reset(); }

    // Opens the small clip and waits until its pipeline has nothing left to do.
    void start(bool withAudio, const char* file = "h264_aac.mp4", bool hardware = false, bool refusing = false) {
        comps = std::make_shared<TickComponents>(FakeBehaviour{}, withAudio, hardware);
        comps->refusingRenderer = refusing;
        view = std::make_shared<QXHeadlessHostView>();
        core = qx::makePlayerCoreForTesting(view, true, comps);
        qx::playbackForTesting(*core).setUptimeSourceForTesting([] { return gNowUs.load(); });
        core->setDelegate(delegate);
        ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath(file)));
        waitUntilQuiet();
    }
    void waitUntilQuiet() {
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
        if (core->mediaStatus().audioOnlySession()) return;
        auto& demuxPump = qx::demuxPumpForTesting(*core);
        auto& signals = qx::sharedSignalsForTesting(*core);
        auto& videoPipeline = qx::videoPipelineForTesting(*core);
        auto& audioPipeline = qx::audioPipelineForTesting(*core);
        ASSERT_TRUE(loop.runUntil(
            [&] {
                return demuxPump.atEof() && signals.decode.eofDrainedGen.load() == 0 &&
                       videoPipeline.packets().size() == 0 && audioPipeline.packets().size() == 0;
            },
            20s));
        link = view->lastDisplayLink();
        ASSERT_TRUE(link);
        ASSERT_FALSE(link->isPaused());
    }

    qx::Playback& playback() { return qx::playbackForTesting(*core); }
    void advance(std::int64_t us) { gNowUs.fetch_add(us); }
    void push(std::int64_t ptsUs, std::int64_t generation = 0) {
        qx::DecodedFrame f;
        platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                                      &f.buffer);
        f.ptsUs = ptsUs;
        f.generation = generation;
        ASSERT_TRUE(qx::videoPipelineForTesting(*core).frames().push(f));
    }
    // One refresh due 1/60 s from now.
    void tick() { link->fire(gNowUs.load() + 16'667); }
    int presented() const { return comps->counters->presentedFrames.load(); }
    std::int64_t shownPts() { return qx::lastPresentedFrameForTesting(*core).ptsUs; }

    std::shared_ptr<TickComponents> comps;
    std::unique_ptr<QXPlayerCore> core;
    std::shared_ptr<platform::ManualDisplayLink> link;
};

// Presentation clock on a tick: clock + 16,667 us (the refresh is due then) + 3,000 us (frames of 40 ms).
TEST_F(RenderTickTest, TwoDueFramesOlderFirstAndAFullPeriodLateOneReplacesIt) {
    start(false);
    push(0);
    push(10'000);  // 10,000 + 16,666 > 19,667: less than a period late, left for the next tick
    tick();
    EXPECT_EQ(presented(), 1);
    EXPECT_EQ(shownPts(), 0);
    EXPECT_EQ(qx::videoPipelineForTesting(*core).frames().size(), 1u);
    tick();
    EXPECT_EQ(presented(), 2);
    EXPECT_EQ(shownPts(), 10'000);

    push(20'000);
    push(30'000);
    advance(30'000);  // presentation clock 49,667: 30,000 is a full period late
    tick();
    EXPECT_EQ(presented(), 3);
    EXPECT_EQ(shownPts(), 30'000);
    EXPECT_EQ(qx::videoPipelineForTesting(*core).lateDroppedFrames(), 1);
    EXPECT_EQ(qx::videoPipelineForTesting(*core).frames().size(), 0u);
}

// The index prefetch waits 3 s after a starved refresh, measured on the
// tick's own clock.
TEST_F(RenderTickTest, TheIndexPrefetchReadsTheTicksStarvationRecord) {
    start(false);
    const std::int64_t open = qx::sharedSignalsForTesting(*core).openGeneration.load();
    EXPECT_EQ(qx::indexPrefetchInputsForTesting(*core, open).presentStarveWallUs, 0);
    EXPECT_EQ(qx::indexPrefetchInputsForTesting(*core, open).nowUs, gNowUs.load());
    playback().notePresentStarvedForTesting(gNowUs.load());
    qx::IndexPrefetchInputs in = qx::indexPrefetchInputsForTesting(*core, open);
    EXPECT_EQ(in.presentStarveWallUs, gNowUs.load());
    // Everything else in favour: the starved refresh alone holds it.
    in.firstFramePending = in.seekPending = in.seekFramePending = in.catchUpTargetSet = false;
    in.frameCommittedSinceOpen = in.lastSubmittedFrameCurrent = true;
    in.videoCapacity = 48;
    in.videoQueued = 48;
    EXPECT_FALSE(qx::indexPrefetchConditionsHold(in));
    advance(3'000'001);
    in.nowUs = qx::indexPrefetchInputsForTesting(*core, open).nowUs;
    EXPECT_TRUE(qx::indexPrefetchConditionsHold(in));
}

TEST_F(RenderTickTest, AFrameNotYetDueStaysQueued) {
    start(false);
    push(40'000);
    tick();
    EXPECT_EQ(presented(), 0);
    EXPECT_EQ(qx::videoPipelineForTesting(*core).frames().size(), 1u);
    advance(20'000);  // presentation clock 39,667
    tick();
    EXPECT_EQ(presented(), 0);
    advance(1'000);
    tick();
    EXPECT_EQ(presented(), 1);
}

TEST_F(RenderTickTest, AFrameFarAheadPullsTheWallClockButHoldsWhileAudioPlays) {
    for (const bool withAudio : {false, true}) {
        SCOPED_TRACE(withAudio ? "audio rules" : "no audio");
        start(withAudio);
        if (withAudio) {
            ASSERT_TRUE(comps->output->isRunning());
            // The audio thread drained the short clip already; here its end is still to come.
            qx::mediaClockForTesting(*core).setAudioEofDrainedGen(-1);
            comps->output->buffered.store(48'000);  // a second of sound still queued
        }
        push(0);
        tick();
        ASSERT_EQ(presented(), 1);
        push(1'500'000);
        tick();
        auto& clock = qx::mediaClockForTesting(*core);
        if (withAudio) {
            EXPECT_EQ(presented(), 1);
            EXPECT_EQ(qx::videoPipelineForTesting(*core).frames().size(), 1u);
            EXPECT_LT(clock.currentMediaNowUs(), 100'000);
        } else {
            EXPECT_EQ(presented(), 2);
            EXPECT_EQ(shownPts(), 1'500'000);
            EXPECT_GE(clock.currentMediaNowUs(), 1'500'000);
        }
        core->stop();
        core.reset();
    }
}

TEST_F(RenderTickTest, AtTwiceTheRateTheRefreshLeadCountsTwice) {
    start(false);
    qx::MediaClockRateContext ctx;
    ASSERT_TRUE(qx::mediaClockForTesting(*core).setPlaybackRate(2.0, ctx));
    push(35'000);  // due at 2x: 0 + 2 × 16,667 + 3,000 = 36,334; at 1x it would wait
    tick();
    EXPECT_EQ(presented(), 1);
    advance(100'000);
    tick();
    EXPECT_NEAR(qx::mediaClockForTesting(*core).approxMediaNowUs(), 200'000, 1);
}

TEST_F(RenderTickTest, AnAudioUnderrunHandsTheClockToTheWallClockAndRefilledAudioTakesItBack) {
    start(true);
    auto& clock = qx::mediaClockForTesting(*core);
    clock.setAudioEofDrainedGen(-1);  // the clip's audio end is still to come
    auto& out = *comps->output;
    out.played.store(48'000);  // one second played, nothing buffered, nothing queued: starving
    tick();
    advance(290'000);
    tick();
    EXPECT_FALSE(clock.handedOff());
    EXPECT_EQ(clock.approxMediaNowUs(), 1'000'000);  // the audio clock stands still
    advance(20'000);
    tick();
    EXPECT_TRUE(clock.handedOff());
    advance(100'000);
    tick();
    EXPECT_EQ(clock.approxMediaNowUs(), 1'100'000);  // the wall clock runs on from there
    out.buffered.store(4'799);
    tick();
    EXPECT_TRUE(clock.handedOff());
    out.buffered.store(4'800);
    tick();
    EXPECT_FALSE(clock.handedOff());
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
}

TEST_F(RenderTickTest, ARefusedPictureIsDrawnAgainOnTheNextTicksUntilAccepted) {
    start(false, "h264_aac.mp4", false, true);
    auto& r = *comps->renderer;
    r.refuse = 2;
    push(0);
    tick();  // refused
    EXPECT_EQ(r.drawn, 0);
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).ptsUs, 0);  // recorded all the same, for the retry
    tick();  // the retry is refused too
    EXPECT_EQ(r.drawn, 0);
    tick();
    EXPECT_EQ(r.drawn, 1);
    tick();  // nothing left to retry
    EXPECT_EQ(r.drawn, 1);
}

TEST_F(RenderTickTest, AQueueOfAnotherGenerationIsEmptiedInOneTick) {
    start(false);
    for (int i = 0; i < 4; ++i) push(i * 40'000, 7);
    push(0);
    tick();
    EXPECT_EQ(qx::videoPipelineForTesting(*core).frames().size(), 0u);
    EXPECT_EQ(presented(), 1);
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).generation, 0);
}

TEST_F(RenderTickTest, PositionFollowsTheClockNeverBackwardsNorPastTheDuration) {
    start(false);
    const double duration = core->duration();
    ASSERT_GT(duration, 1.0);
    advance(500'000);
    tick();
    EXPECT_NEAR(core->position(), 0.5, 1e-6);
    qx::mediaClockForTesting(*core).anchorWallClock(100'000);  // the clock moves back
    tick();
    EXPECT_NEAR(core->position(), 0.5, 1e-6);
    advance(10'000'000);
    tick();
    EXPECT_DOUBLE_EQ(core->position(), duration);
}

TEST_F(RenderTickTest, ABLoopAsksForASeekOnceThePositionReachesB) {
    start(false);
    core->transport().setLoopPointA(0.5);
    core->transport().setLoopPointB(0.2);  // B before A: no loop
    advance(300'000);
    push(300'000);
    tick();
    EXPECT_EQ(playback().loopSeeksRequested(), 0);
    core->transport().setLoopPointB(0.4);
    advance(100'000);
    push(380'000);
    tick();
    EXPECT_EQ(playback().loopSeeksRequested(), 0);  // 0.38 < B
    core->transport().setLoopPointA(0.1);
    advance(100'000);
    push(400'000);
    tick();
    EXPECT_EQ(playback().loopSeeksRequested(), 1);
}

TEST_F(RenderTickTest, NormalEndSetsThePositionToTheDurationAndStopsTickAndSound) {
    start(true);
    comps->output->buffered.store(0);
    qx::mediaClockForTesting(*core).setAudioEofDrainedGen(0);
    const std::int64_t lastUs = static_cast<std::int64_t>((core->duration() - 0.2) * 1e6);
    advance(lastUs);
    push(lastUs);
    tick();
    EXPECT_EQ(core->state(), S::QXPlayerStateEnded);
    EXPECT_DOUBLE_EQ(core->position(), core->duration());
    EXPECT_TRUE(link->isPaused());
    EXPECT_FALSE(comps->output->isRunning());
}

TEST_F(RenderTickTest, AnEarlyEndWaitsForTheAudioThenCutsTheDurationAfterTheConfirmation) {
    start(true);
    const double claimed = core->duration();
    comps->output->buffered.store(48'000);
    push(0);
    tick();
    tick();
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);  // content remains and the audio still plays
    // The audio drains: without damage evidence the early end is confirmed 0.7 s later.
    comps->output->buffered.store(0);
    qx::mediaClockForTesting(*core).setAudioEofDrainedGen(0);
    tick();
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    advance(600'000);
    tick();
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    advance(200'000);
    tick();
    EXPECT_EQ(core->state(), S::QXPlayerStateEnded);
    EXPECT_LT(core->duration(), claimed - 0.5);
    EXPECT_DOUBLE_EQ(core->position(), core->duration());
}

TEST_F(RenderTickTest, AVideoThatNeverGavePictureOnHardwareIsReopenedInSoftwareThenFailsWithoutAudio) {
    start(false, "h264_aac.mp4", true);
    ASSERT_EQ(comps->hardwareMade.load(), 1);
    const int softwareBefore = comps->softwareMade.load();  // the first-frame race makes one too
    qx::sharedSignalsForTesting(*core).decode.decErrStreak.store(5);
    const std::size_t statesBefore = delegate->states().size();
    tick();
    EXPECT_TRUE(link->isPaused());
    // The reopen runs from the main queue: idle, opening, playing again, in software.
    ASSERT_TRUE(loop.runUntil(
        [&] { return delegate->states().size() >= statesBefore + 3 && core->state() == S::QXPlayerStatePlaying; }, 20s));
    EXPECT_EQ(comps->hardwareMade.load(), 1);
    EXPECT_GT(comps->softwareMade.load(), softwareBefore);
    waitUntilQuiet();
    link = view->lastDisplayLink();
    EXPECT_EQ(delegate->failures(), 0);
    qx::sharedSignalsForTesting(*core).decode.decErrStreak.store(5);
    tick();
    EXPECT_EQ(core->state(), S::QXPlayerStateFailed);
    ASSERT_EQ(delegate->failures(), 1);
    EXPECT_EQ(delegate->events.back().code, -102);
    EXPECT_EQ(delegate->events.back().diagnosis, "decodeFailed");
    const auto states = delegate->states();
    EXPECT_EQ(states.back(), S::QXPlayerStateFailed);  // the state changes before the failure is reported
    EXPECT_TRUE(link->isPaused());
}

TEST_F(RenderTickTest, AVideoThatNeverGavePictureIsGivenUpWhileTheAudioPlays) {
    start(true);
    comps->output->buffered.store(48'000);
    qx::sharedSignalsForTesting(*core).decode.decErrStreak.store(5);
    tick();  // software decoding already: the video is given up, the audio plays on
    tick();
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_EQ(delegate->failures(), 0);
}

TEST_F(RenderTickTest, AudioOnlySessionEndsOnItsTimerOnceTheAudioDrained) {
    start(true, "aac.aac");
    auto& mediaClock = qx::mediaClockForTesting(*core);
    ASSERT_TRUE(core->mediaStatus().audioOnlySession());
    comps->output->played.store(24'000);  // half a second played
    comps->output->buffered.store(4'800);
    ASSERT_TRUE(loop.runUntil([&] { return core->position() >= 0.5; }, 5s));
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    comps->output->buffered.store(0);
    mediaClock.setAudioEofDrainedGen(0);
    ASSERT_TRUE(loop.runUntil([&] { return core->state() == S::QXPlayerStateEnded; }, 5s));
    EXPECT_DOUBLE_EQ(core->position(), core->duration());
    EXPECT_FALSE(comps->output->isRunning());
}

// Paused, an audio-only session has nothing to advance: its timer is parked
// (a paused seek leaves it so) and play wakes it again.
TEST_F(RenderTickTest, PauseParksTheAudioOnlyTimerUntilPlay) {
    start(true, "aac.aac");
    ASSERT_TRUE(core->mediaStatus().audioOnlySession());
    EXPECT_TRUE(playback().audioOnlyTimerArmed());
    core->transport().pause();
    ASSERT_EQ(core->state(), S::QXPlayerStatePaused);
    EXPECT_FALSE(playback().audioOnlyTimerArmed());
    core->transport().seekTo(0.1);
    loop.runFor(300ms);
    EXPECT_FALSE(playback().audioOnlyTimerArmed());
    EXPECT_EQ(core->state(), S::QXPlayerStatePaused);
    core->transport().play();
    EXPECT_TRUE(playback().audioOnlyTimerArmed());
    comps->output->played.store(24'000);
    comps->output->buffered.store(4'800);
    EXPECT_TRUE(loop.runUntil([&] { return core->position() >= 0.5; }, 5s));
}

}  // namespace
}  // namespace coretest
