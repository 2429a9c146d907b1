// Transport commands through the core: rate, volume and mute, the A-B loop
// points and the background-idle query.
#include "SeekTestSupport.hpp"

#include "core/playback/PictureOutput.hpp"

#include <cmath>
#include <limits>

namespace coretest {
namespace {

using TransportCoreTest = SeekCoreTest;

// The rows run in order on one core, so each starts from the rate the row before left and the
// request count is a running total. 10.0 becomes 5.0 and 0.1 becomes 0.25, each with one request.
// From 1.0, a step to 1.0005 is only 0.0005 and is dropped. NaN and infinity are dropped as well:
// infinity is not clamped to 5.0 as 10.0 is.
TEST_F(TransportCoreTest, RatesAreClampedAndTinyChangesIgnored) {
    auto core = playingCore();
    auto& out = *recording->output;
    struct Row {
        double asked, expected;
        int requests;  // rate requests to the output so far
    } rows[] = {
        {10.0, 5.0, 1},
        {0.1, 0.25, 2},
        {1.0, 1.0, 3},
        {1.0005, 1.0, 3},  // below 0.001 from the current rate
        {std::numeric_limits<double>::quiet_NaN(), 1.0, 3},
        {std::numeric_limits<double>::infinity(), 1.0, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.asked);
        core->transport().setPlaybackRate(r.asked);
        EXPECT_DOUBLE_EQ(core->transport().playbackRate(), r.expected);
        EXPECT_EQ(out.rateRequests.load(), r.requests);
        // The output must be asked for the clamped rate, not the raw one: 5.0 after a request for
        // 10.0. For the ignored rows it still holds the 1.0 of the third row.
        EXPECT_DOUBLE_EQ(out.requestedRate.load(), r.expected);
    }
    core->stop();
}

// The rate changes between the seek's request and its landing. The generation must stay at 1, the
// value the single seek gave it, and the target at 1.0 s; a second generation would make the
// seek's own pictures stale.
TEST_F(TransportCoreTest, ARateChangeWhileSeekingLeavesTheSeekAlone) {
    auto core = playingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    core->transport().seekTo(1.0);
    core->transport().setPlaybackRate(2.0);
    EXPECT_DOUBLE_EQ(core->transport().playbackRate(), 2.0);
    EXPECT_DOUBLE_EQ(recording->output->requestedRate.load(), 2.0);
    EXPECT_EQ(signals.seekGeneration.load(), 1);
    EXPECT_TRUE(signals.decode.seekPending.load());
    EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), 1'000'000);
    // Waited for only after the checks above, because they look at the seek while it is still
    // pending.
    EXPECT_TRUE(waitDemuxServed(*core));
    core->stop();
}

// Two values are followed here: the volume the core stores, clamped to 0 through 5, and the one
// last sent to the output. They agree until mute sends 0 to the output and leaves the stored one
// untouched.
TEST_F(TransportCoreTest, VolumeIsClampedAndMuteKeepsIt) {
    auto core = playingCore();
    auto& out = *recording->output;
    core->transport().setVolume(7.0f);
    EXPECT_FLOAT_EQ(core->transport().volume(), 5.0f);
    EXPECT_FLOAT_EQ(out.lastVolume.load(), 5.0f);
    core->transport().setVolume(-1.0f);
    EXPECT_FLOAT_EQ(core->transport().volume(), 0.0f);
    core->transport().setVolume(std::nanf(""));
    EXPECT_FLOAT_EQ(core->transport().volume(), 0.0f);
    core->transport().setVolume(0.5f);
    core->transport().setMuted(true);
    EXPECT_TRUE(core->transport().isMuted());
    EXPECT_FLOAT_EQ(out.lastVolume.load(), 0.0f);
    EXPECT_FLOAT_EQ(core->transport().volume(), 0.5f);
    core->transport().setVolume(2.0f);  // stored, not applied while muted
    EXPECT_FLOAT_EQ(out.lastVolume.load(), 0.0f);
    // Unmuting sends the volume stored by then, the 2.0 set during the mute, and not the 0.5 that
    // was in force when the mute began.
    core->transport().setMuted(false);
    EXPECT_FLOAT_EQ(out.lastVolume.load(), 2.0f);
    core->stop();
}

// No file is opened: the points are plain stored values, with -1 for a point that is not set. A
// negative time is raised to 0.0, so -3.0 gives a real point at the start and cannot be mistaken
// for the unset mark. NaN leaves the stored point as it was.
TEST_F(TransportCoreTest, LoopPointsAreStoredNonNegativeAndCleared) {
    auto core = makeRecordingCore();
    EXPECT_EQ(core->transport().loopPointA(), -1);
    EXPECT_EQ(core->transport().loopPointB(), -1);
    core->transport().setLoopPointA(-3.0);
    core->transport().setLoopPointB(4.5);
    EXPECT_EQ(core->transport().loopPointA(), 0.0);
    EXPECT_EQ(core->transport().loopPointB(), 4.5);
    core->transport().setLoopPointA(std::nan(""));
    EXPECT_EQ(core->transport().loopPointA(), 0.0);
    core->transport().clearLoop();
    EXPECT_EQ(core->transport().loopPointA(), -1);
    EXPECT_EQ(core->transport().loopPointB(), -1);
}

// Each row sets the points, shows one picture by hand in place of the tick, then asks for the wrap
// directly. A wrap needs A set, B after A, and the shown picture at or past B; it counts as a
// seek, so it raises the seek generation by one.
TEST_F(TransportCoreTest, TheLoopWrapsToAOnceThePositionReachesB) {
    struct Row {
        double a, b;
        std::int64_t shownUs;
        bool wraps;
    } rows[] = {
        {0.5, 1.0, 1'000'000, true},   // at B
        {0.5, 1.0, 1'040'000, true},   // past B
        {0.5, 1.0, 960'000, false},    // before B
        {1.0, 1.0, 1'000'000, false},  // B at A
        {1.2, 1.0, 1'000'000, false},  // B before A
        {-1, 1.0, 1'000'000, false},   // no A
    };
    auto core = playingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.a);
        SCOPED_TRACE(r.shownUs);
        // The points outlast a row, so without this the last row would still have the A of the row
        // before it.
        core->transport().clearLoop();
        // The setter would turn -1 into 0.0, and a loop from 0.0 to 1.0 would wrap at 1.0 s. The
        // row without an A therefore has to skip the call.
        if (r.a >= 0) core->transport().setLoopPointA(r.a);
        core->transport().setLoopPointB(r.b);
        // Every wrap moves the generation on, so the picture takes the one in force now; a fixed
        // number would be stale from the second row on.
        queueFrame(*core, r.shownUs, signals.seekGeneration.load());
        qx::DecodedFrame frame;
        ASSERT_TRUE(videoPipeline.frames().popFor(frame, 0));
        ASSERT_TRUE(qx::pictureOutputForTesting(*core).present(frame));
        const std::int64_t gen = signals.seekGeneration.load();
        EXPECT_EQ(qx::transportForTesting(*core).wrapLoopIfDue(), r.wraps);
        EXPECT_EQ(signals.seekGeneration.load(), r.wraps ? gen + 1 : gen);
        if (r.wraps) {
            // The target is A in microseconds: 0.5 s gives 500,000. The position is expected at A
            // at once, before the demuxer has been waited for.
            EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), static_cast<std::int64_t>(r.a * 1e6));
            EXPECT_DOUBLE_EQ(core->position(), r.a);
            // Lets the demuxer serve this seek before the next row queues its picture.
            ASSERT_TRUE(waitDemuxServed(*core));
        }
    }
    core->stop();
}

// One core is taken through its states in order, and each check depends on the steps before it.
// Opening, a missing first picture and a seek that has not landed count as work; idle, steady
// playing, paused, stopped and failed do not.
TEST_F(TransportCoreTest, BackgroundWorkIsIdleOnlyInSteadyStates) {
    auto core = makeRecordingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& sig = signals.decode;
    EXPECT_TRUE(core->mediaStatus().backgroundWorkIdle()) << "idle";

    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac.mp4").string()), 0,
                                     nullptr));
    EXPECT_FALSE(core->mediaStatus().backgroundWorkIdle()) << "opening";
    ASSERT_TRUE(settle(*core));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_FALSE(core->mediaStatus().backgroundWorkIdle()) << "first picture pending";
    // No picture has been presented in this session, so the test clears the flag itself to reach
    // steady playing.
    sig.firstFramePending.store(false);
    EXPECT_TRUE(core->mediaStatus().backgroundWorkIdle()) << "playing steadily";

    core->transport().seekTo(1.0);
    EXPECT_FALSE(core->mediaStatus().backgroundWorkIdle()) << "seeking";
    ASSERT_TRUE(waitDemuxServed(*core));
    EXPECT_FALSE(core->mediaStatus().backgroundWorkIdle()) << "repositioned, landing pending";
    // The landing.
    sig.seekFramePending.store(true);
    // The picture matches the seek on both counts: 1,000,000 us is its target, and 1 is the
    // generation of the session's first seek. The next call then presents it without waiting for a
    // tick.
    queueFrame(*core, 1'000'000, 1);
    qx::playbackForTesting(*core).tryPresentSeekFrame();
    ASSERT_TRUE(core->transport().seekSettled());
    EXPECT_TRUE(core->mediaStatus().backgroundWorkIdle()) << "landed";

    core->transport().pause();
    EXPECT_TRUE(core->mediaStatus().backgroundWorkIdle()) << "paused";
    core->stop();
    EXPECT_TRUE(core->mediaStatus().backgroundWorkIdle()) << "stopped";

    const auto junk = scratch.path() / "junk.mp4";
    brimlo::testing::writeFile(junk, std::vector<std::uint8_t>(4096, 'x'));
    // Settling means that the opening has come to a result, not that it succeeded: it holds for
    // this file of 4096 equal bytes too, and the core ends up failed.
    ASSERT_TRUE(openAndSettle(*core, junk));
    EXPECT_TRUE(core->mediaStatus().backgroundWorkIdle()) << "failed";
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

// Between sessions the rate is only stored, and the output is told at once:
// the next session's sound plays at the rate its pictures follow.
TEST_F(TransportCoreTest, ARateChosenWhileIdleOrOpeningReachesTheOutputOfTheNextSession) {
    auto core = playingCore();
    // The reference is bound once and read through the stop and the next open, so the test relies
    // on both sessions using this same output object.
    auto& out = *recording->output;
    core->transport().setPlaybackRate(2.0);
    EXPECT_DOUBLE_EQ(out.requestedRate.load(), 2.0);
    core->stop();

    core->transport().setPlaybackRate(1.0);  // idle
    EXPECT_DOUBLE_EQ(core->transport().playbackRate(), 1.0);
    EXPECT_DOUBLE_EQ(out.requestedRate.load(), 1.0);

    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac.mp4").string()), 0,
                                     nullptr));
    // Makes sure the next rate change really falls into the opening. If the session were already
    // playing, the line would only test an ordinary change.
    ASSERT_EQ(core->state(), S::QXPlayerStateOpening);
    core->transport().setPlaybackRate(1.5);  // while the preparation runs
    ASSERT_TRUE(settle(*core));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_DOUBLE_EQ(core->transport().playbackRate(), 1.5);
    EXPECT_DOUBLE_EQ(out.requestedRate.load(), 1.5);
    // Earlier changes have already been counted, so the repeated 1.5 is measured against the count
    // at this point.
    const int requests = out.rateRequests.load();
    core->transport().setPlaybackRate(1.5);  // no change: nothing asked again
    EXPECT_EQ(out.rateRequests.load(), requests);
    core->stop();
}

}  // namespace
}  // namespace coretest
