// Seeks with the engine's real demuxer and decoders: a paused precise seek
// settles on exactly the frame at (or first after) its target, a coarse one on
// the keyframe the demuxer found. The renderer accepts every picture and
// remembers nothing; no render tick runs, so the landing comes through the
// seek-frame presentation alone.
#include "SeekTestSupport.hpp"

#include "RealDecodingComponents.hpp"

namespace coretest {
namespace {

class RealSeekTest : public CoreTest {};

TEST_F(RealSeekTest, PausedSeeksSettleOnTheExactFrame) {
    view = std::make_shared<QXHeadlessHostView>();
    auto core = qx::makePlayerCoreForTesting(view, true, std::make_shared<qx::RealDecodingComponents>());
    core->setDelegate(delegate);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    ASSERT_TRUE(loop.runUntil([&] { return !signals.decode.firstFramePending.load(); }, std::chrono::seconds(20)));
    core->transport().pause();
    const auto link = view->lastDisplayLink();
    ASSERT_NE(link, nullptr);

    struct Row {
        double target;
        std::int64_t expectedPtsUs;
    } rows[] = {
        {1.0, 1'000'000},   // a frame's own time
        {1.01, 1'040'000},  // between frames: the first one after
        {0.4, 400'000},     // backwards
        {0.08, 80'000},     // inside the first group of pictures
    };
    // (A target among the last frames the decoder hands out only when it is
    // drained at the end of the file lands through the paused render tick.)
    for (const Row& r : rows) {
        SCOPED_TRACE(r.target);
        core->transport().seekTo(r.target);
        ASSERT_TRUE(loop.runUntil([&] { return core->transport().seekSettled(); }, std::chrono::seconds(20)));
        EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).ptsUs, r.expectedPtsUs);
        EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).generation, signals.seekGeneration.load());
        EXPECT_DOUBLE_EQ(core->position(), static_cast<double>(r.expectedPtsUs) / 1e6);
        EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), -1);
        EXPECT_FALSE(signals.decode.seekPending.load());
        EXPECT_TRUE(link->isPaused());  // the landing stopped the paused link
        EXPECT_EQ(core->state(), S::QXPlayerStatePaused);
    }

    // Stepping backward across a group-of-pictures boundary: from the keyframe
    // at 1.00 s to the last frame of the group before it, then forward again.
    core->transport().seekTo(1.0);
    ASSERT_TRUE(loop.runUntil([&] { return core->transport().seekSettled(); }, std::chrono::seconds(20)));
    ASSERT_EQ(qx::lastPresentedFrameForTesting(*core).ptsUs, 1'000'000);
    core->transport().stepFrame(-1);
    ASSERT_TRUE(loop.runUntil([&] { return core->transport().seekSettled(); }, std::chrono::seconds(20)));
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).ptsUs, 960'000);
    EXPECT_EQ(core->state(), S::QXPlayerStatePaused);
    core->transport().stepFrame(1);
    EXPECT_TRUE(
        loop.runUntil([&] { return qx::lastPresentedFrameForTesting(*core).ptsUs == 1'000'000 && core->transport().seekSettled(); },
                      std::chrono::seconds(20)))
        << "shown " << qx::lastPresentedFrameForTesting(*core).ptsUs << " gen " << qx::lastPresentedFrameForTesting(*core).generation << "/"
        << signals.seekGeneration.load() << " settled " << core->transport().seekSettled() << " queued "
        << videoPipeline.frames().size() << " seekPending " << signals.decode.seekPending.load()
        << " seekFramePending " << signals.decode.seekFramePending.load() << " catchUp "
        << signals.decode.catchUpTargetUs.load() << " display " << videoPipeline.seekDisplayTargetUs() << " linkPaused "
        << view->lastDisplayLink()->isPaused() << " pos " << core->position();
    EXPECT_EQ(core->state(), S::QXPlayerStatePaused);

    // A coarse seek lands on a keyframe at or before its target and reports it.
    core->transport().seekTo(1.5, false);
    ASSERT_TRUE(loop.runUntil([&] { return core->transport().seekSettled(); }, std::chrono::seconds(20)));
    const std::int64_t landed = qx::lastPresentedFrameForTesting(*core).ptsUs;
    EXPECT_LE(landed, 1'500'000);
    EXPECT_DOUBLE_EQ(core->transport().lastSettledCoarseSeekLandingSeconds(), static_cast<double>(landed) / 1e6);

    core->transport().play();
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    core->stop();
}

}  // namespace
}  // namespace coretest
