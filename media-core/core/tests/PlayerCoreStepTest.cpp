// Frame stepping through the core: single forward steps from the frame queue,
// the last frame, backward steps, stepping while playing and the audio
// realignment when playback resumes after steps.
#include "SeekTestSupport.hpp"

#include "core/playback/PictureOutput.hpp"

namespace coretest {
namespace {

class StepCoreTest : public SeekCoreTest {
protected:
    // A paused session with the picture at 1 s on screen and nothing pending
    // (the fake decoder makes no pictures; the test queues them).
    std::unique_ptr<QXPlayerCore> pausedAtOneSecond() {
        auto core = playingCore();
        auto& demuxPump = qx::demuxPumpForTesting(*core);
        auto& videoPipeline = qx::videoPipelineForTesting(*core);
        auto& signals = qx::sharedSignalsForTesting(*core);
        // Read to the end and every packet decoded: only then is the picture
        // on screen the last one (a loaded machine decodes well behind the read).
        EXPECT_TRUE(loop.runUntil(
            [&] {
                return demuxPump.atEof() && videoPipeline.packets().size() == 0 &&
                       signals.decode.eofDrainedGen.load() == signals.seekGeneration.load();
            },
            std::chrono::seconds(20)));
        core->transport().pause();
        signals.decode.firstFramePending.store(false);
        queueFrame(*core, 1'000'000, 0);
        qx::DecodedFrame frame;
        EXPECT_TRUE(videoPipeline.frames().popFor(frame, 0));
        EXPECT_TRUE(qx::pictureOutputForTesting(*core).present(frame));
        return core;
    }
};

TEST_F(StepCoreTest, AForwardStepTakesTheNextQueuedPictureAndAddsOneFrameToTheLead) {
    auto core = pausedAtOneSecond();
    auto& signals = qx::sharedSignalsForTesting(*core);
    queueFrame(*core, 960'000, 0);    // behind the picture on screen: released
    queueFrame(*core, 1'040'000, 1);  // another generation: released
    queueFrame(*core, 1'040'000, 0);
    core->transport().stepFrame(1);
    EXPECT_EQ(signals.seekGeneration.load(), 0);  // no seek
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).ptsUs, 1'040'000);
    EXPECT_EQ(qx::transportForTesting(*core).frameStepAheadUs(), 40'000);
    EXPECT_DOUBLE_EQ(core->position(), 1.04);
    EXPECT_EQ(core->state(), S::QXPlayerStatePaused);
    core->stop();
}

TEST_F(StepCoreTest, AForwardStepAtTheLastFrameDoesNothing) {
    auto core = pausedAtOneSecond();
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    auto& signals = qx::sharedSignalsForTesting(*core);
    ASSERT_EQ(videoPipeline.frames().size(), 0u);
    core->transport().stepFrame(1);
    EXPECT_EQ(signals.seekGeneration.load(), 0);
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).ptsUs, 1'000'000);
    EXPECT_EQ(qx::transportForTesting(*core).frameStepAheadUs(), 0);
    core->stop();
}

TEST_F(StepCoreTest, BackwardAndMultiFrameStepsSeekPrecisely) {
    auto core = pausedAtOneSecond();
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    core->transport().stepFrame(-1);
    EXPECT_EQ(signals.seekGeneration.load(), 1);
    EXPECT_NEAR(static_cast<double>(videoPipeline.seekDisplayTargetUs()), 960'000.0, 1.0);
    EXPECT_EQ(signals.decode.catchUpTargetUs.load(), videoPipeline.seekDisplayTargetUs());
    EXPECT_FALSE(signals.decode.seekFramePending.load());
    // While that seek is pending even a single forward step seeks.
    core->transport().stepFrame(1);
    EXPECT_EQ(signals.seekGeneration.load(), 2);
    core->transport().stepFrame(3);
    EXPECT_EQ(signals.seekGeneration.load(), 3);
    EXPECT_EQ(core->state(), S::QXPlayerStatePaused);
    core->stop();
}

TEST_F(StepCoreTest, PlayRealignsTheAudioOnlyWhenStepsLedByMoreThanTwoAndAHalfFrames) {
    struct Row {
        int steps;
        bool seeks;
    } rows[] = {{2, false}, {3, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.steps);
        auto core = pausedAtOneSecond();
        auto& signals = qx::sharedSignalsForTesting(*core);
        auto& videoPipeline = qx::videoPipelineForTesting(*core);
        for (int i = 1; i <= r.steps; ++i) queueFrame(*core, 1'000'000 + i * 40'000, 0);
        for (int i = 0; i < r.steps; ++i) core->transport().stepFrame(1);
        ASSERT_EQ(qx::transportForTesting(*core).frameStepAheadUs(), r.steps * 40'000);
        core->transport().play();
        EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
        EXPECT_EQ(qx::transportForTesting(*core).frameStepAheadUs(), 0);
        EXPECT_EQ(signals.seekGeneration.load(), r.seeks ? 1 : 0);
        if (r.seeks) {
            EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), 1'000'000 + r.steps * 40'000);
        }
        core->stop();
    }
}

TEST_F(StepCoreTest, SteppingWhilePlayingPausesStepsAndResumes) {
    auto core = pausedAtOneSecond();
    auto& signals = qx::sharedSignalsForTesting(*core);
    core->transport().play();
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    queueFrame(*core, 1'040'000, 0);
    core->transport().stepFrame(1);
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).ptsUs, 1'040'000);
    EXPECT_EQ(signals.seekGeneration.load(), 0);
    EXPECT_EQ(qx::transportForTesting(*core).frameStepAheadUs(), 0);  // play took the lead (one frame: no realignment)
    core->stop();
}

}  // namespace
}  // namespace coretest
