// Seeking through the core: requests that are ignored, the display target of
// precise seeks, bursts of seeks and their preview picture, paused seeks and
// the numbers a request derives from its target.
#include "SeekTestSupport.hpp"

#include "core/policies/SeekPlanning.hpp"
#include "core/playback/PictureOutput.hpp"

#include <cmath>

namespace coretest {
namespace {

TEST(SeekPlanningTest, PreciseDisplayTargetStopsTwoFramesBeforeAKnownEnd) {
    struct Row {
        double seconds, duration;
        std::int64_t interval, expected;
    } rows[] = {
        {60.0, 60.0, 40'000, 59'920'000},  // the end of a 60 s file at 25 fps
        {10.0, 60.0, 40'000, 10'000'000},  // well inside: the target itself
        {59.95, 60.0, 40'000, 59'920'000}, // inside the last two frames
        {0.01, 0.05, 40'000, 0},           // a file shorter than two frames: never below 0
        {5.0, 0.0, 40'000, 5'000'000},     // unknown duration: no limit
        {1.0000004, 2.0, 40'000, 1'000'000},  // truncated, not rounded
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.seconds);
        EXPECT_EQ(qx::preciseSeekDisplayTargetUs(r.seconds, r.duration, r.interval), r.expected);
    }
}

TEST(SeekPlanningTest, AlignmentToleranceIsAQuarterOfShortIntervalsAndAtMostFourMilliseconds) {
    const std::pair<std::int64_t, std::int64_t> rows[] = {{0, 0}, {-5, 0}, {8'333, 2'083}, {16'000, 4'000}, {40'000, 4'000}};
    for (const auto& [interval, expected] : rows) EXPECT_EQ(qx::preciseSeekAlignToleranceUs(interval), expected) << interval;
}

TEST_F(SeekCoreTest, SeekWhileIdleOpeningOrFailedDoesNothing) {
    auto core = makeRecordingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    core->transport().seekTo(1.0);
    EXPECT_EQ(signals.seekGeneration.load(), 0);
    EXPECT_FALSE(demuxPump.requestWaiting());

    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac.mp4").string()), 0,
                                     nullptr));
    ASSERT_EQ(core->state(), S::QXPlayerStateOpening);
    core->transport().seekTo(1.0, false);
    EXPECT_FALSE(demuxPump.requestWaiting());
    EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), -1);
    ASSERT_TRUE(settle(*core));
    EXPECT_EQ(signals.seekGeneration.load(), 0);
    core->stop();

    const auto junk = scratch.path() / "junk.mp4";
    brimlo::testing::writeFile(junk, std::vector<std::uint8_t>(4096, 'x'));
    ASSERT_TRUE(openAndSettle(*core, junk));
    ASSERT_EQ(core->state(), S::QXPlayerStateFailed);
    core->transport().seekTo(1.0);
    EXPECT_EQ(signals.seekGeneration.load(), 0);
    EXPECT_FALSE(demuxPump.requestWaiting());
    EXPECT_EQ(core->state(), S::QXPlayerStateFailed);
}

TEST_F(SeekCoreTest, PreciseSeekPastTheEndTargetsTheFrameTwoIntervalsBeforeTheDuration) {
    auto core = playingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    auto& audioPipeline = qx::audioPipelineForTesting(*core);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    const double duration = core->duration();
    ASSERT_GT(duration, 1.0);
    core->transport().seekTo(duration + 5.0);
    const std::int64_t expected = static_cast<std::int64_t>(duration * 1e6) - 2 * 40'000;
    EXPECT_EQ(signals.seekGeneration.load(), 1);
    EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), expected);
    EXPECT_EQ(signals.decode.catchUpTargetUs.load(), expected);
    EXPECT_EQ(audioPipeline.trimTargetUs(), expected);
    EXPECT_DOUBLE_EQ(core->position(), duration);
    EXPECT_TRUE(signals.decode.seekPending.load());
    // No preview for a precise seek after a settled one.
    EXPECT_FALSE(signals.decode.seekFramePending.load());
    EXPECT_FALSE(core->transport().seekSettled());
    EXPECT_TRUE(waitDemuxServed(*core));
    EXPECT_FALSE(demuxPump.requestWaiting());
    core->stop();
}

TEST_F(SeekCoreTest, SeeksOfABurstMayPreviewAPictureOfAnyOfItsGenerations) {
    auto core = playingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    auto& sig = signals.decode;
    core->transport().seekTo(0.5, false);
    EXPECT_EQ(sig.seekBurstBaseGen.load(), 1);
    EXPECT_TRUE(sig.seekFramePending.load());
    EXPECT_EQ(qx::transportForTesting(*core).coarseLandingGeneration(), 1);
    EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), -1);  // a coarse seek has no display target
    core->transport().seekTo(1.0, false);
    // A precise seek while a preview is still pending shows a preview too.
    core->transport().seekTo(1.5, true);
    EXPECT_EQ(signals.seekGeneration.load(), 3);
    EXPECT_EQ(sig.seekBurstBaseGen.load(), 1);
    EXPECT_TRUE(sig.seekFramePending.load());
    EXPECT_FALSE(sig.seekFlashDone.load());
    EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), 1'500'000);
    ASSERT_TRUE(waitDemuxServed(*core));

    queueFrame(*core, 200'000, 0);  // before the burst: released
    queueFrame(*core, 480'000, 1);  // the first seek's picture serves as the preview
    qx::playbackForTesting(*core).tryPresentSeekFrame();
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).ptsUs, 480'000);
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).generation, 1);
    EXPECT_FALSE(sig.seekFramePending.load());
    EXPECT_TRUE(sig.seekFlashDone.load());
    // Only a preview: the seek goes on towards its target.
    EXPECT_FALSE(core->transport().seekSettled());
    EXPECT_TRUE(sig.seekPending.load());
    EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), 1'500'000);

    // The decode thread flags the picture at the target; it lands the seek.
    sig.seekFramePending.store(true);
    queueFrame(*core, 1'520'000, 3);
    qx::playbackForTesting(*core).tryPresentSeekFrame();
    EXPECT_TRUE(core->transport().seekSettled());
    EXPECT_FALSE(sig.seekPending.load());
    EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), -1);
    EXPECT_EQ(signals.decode.catchUpTargetUs.load(), -1);
    EXPECT_DOUBLE_EQ(core->position(), 1.52);

    // After a settled seek a precise one starts a new burst without a preview.
    core->transport().seekTo(0.2, true);
    EXPECT_EQ(sig.seekBurstBaseGen.load(), 4);
    EXPECT_FALSE(sig.seekFramePending.load());
    EXPECT_TRUE(sig.seekFlashDone.load());
    core->stop();
}

TEST_F(SeekCoreTest, APausedSeekRunsTheDisplayLinkUntilTheWatchdogAndPlayResumes) {
    auto core = playingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    core->transport().pause();
    const auto link = view->lastDisplayLink();
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->isPaused());
    core->transport().seekTo(1.0);
    EXPECT_EQ(core->state(), S::QXPlayerStatePaused);
    EXPECT_FALSE(link->isPaused());
    // The demux thread serves a paused seek.
    EXPECT_TRUE(waitDemuxServed(*core));
    // No picture ever comes (the fake decoder makes none): the watchdog stops the link.
    EXPECT_TRUE(loop.runUntil([&] { return link->isPaused(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(core->transport().seekSettled());
    EXPECT_TRUE(signals.decode.seekPending.load());

    core->transport().play();
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_FALSE(link->isPaused());
    EXPECT_EQ(signals.seekGeneration.load(), 1);  // no realignment: nothing was stepped
    core->stop();
}

// Paused and sought before the session's first picture (a window paused at
// once, on a busy machine): the picture at the target comes as the first
// picture, and it lands the seek even when the watchdog has stopped the link.
TEST_F(SeekCoreTest, APausedSeekBeforeTheFirstPictureSettlesWithIt) {
    auto core = playingCore();  // the fake decoder makes no picture: the first is still awaited
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    auto& sig = signals.decode;
    ASSERT_TRUE(sig.firstFramePending.load());
    core->transport().pause();
    core->transport().seekTo(1.0, true);
    const auto link = view->lastDisplayLink();
    ASSERT_TRUE(waitDemuxServed(*core));
    ASSERT_TRUE(loop.runUntil([&] { return link->isPaused(); }, std::chrono::seconds(10))) << "the watchdog";
    EXPECT_FALSE(core->transport().seekSettled());

    queueFrame(*core, 1'000'000, signals.seekGeneration.load());
    qx::pictureOutputForTesting(*core).presentFirstQueuedPicture();
    EXPECT_FALSE(sig.firstFramePending.load());
    EXPECT_TRUE(core->transport().seekSettled());
    EXPECT_FALSE(sig.seekPending.load());
    EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), -1);
    EXPECT_EQ(signals.decode.catchUpTargetUs.load(), -1);
    EXPECT_DOUBLE_EQ(core->position(), 1.0);
    EXPECT_TRUE(link->isPaused());
    EXPECT_EQ(core->state(), S::QXPlayerStatePaused);
    core->stop();
}

// Playing, the first picture lands a seek as well; the link runs on.
TEST_F(SeekCoreTest, APlayingSeekBeforeTheFirstPictureSettlesWithItAndTheLinkRunsOn) {
    auto core = playingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    core->transport().seekTo(1.0, true);
    ASSERT_TRUE(waitDemuxServed(*core));
    queueFrame(*core, 1'040'000, signals.seekGeneration.load());
    qx::pictureOutputForTesting(*core).presentFirstQueuedPicture();
    EXPECT_TRUE(core->transport().seekSettled());
    EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), -1);
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_FALSE(view->lastDisplayLink()->isPaused());
    core->stop();
}

TEST_F(SeekCoreTest, PausingWhileTheLandingIsAwaitedAfterThePreviewKeepsTheLinkRunning) {
    auto core = playingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    core->transport().seekTo(0.5, false);
    core->transport().seekTo(1.5, true);
    ASSERT_TRUE(waitDemuxServed(*core));
    queueFrame(*core, 480'000, 1);
    qx::playbackForTesting(*core).tryPresentSeekFrame();  // the preview
    ASSERT_TRUE(signals.decode.seekPending.load());
    core->transport().pause();
    EXPECT_FALSE(view->lastDisplayLink()->isPaused());
    core->stop();
}

TEST_F(SeekCoreTest, APreviewShownAfterAPauseStartsTheLinkForTheLanding) {
    // Pausing before the preview stopped the link; showing the preview must
    // start it again, or the landing never shows and the paused position
    // stays on the preview's picture.
    auto core = playingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    core->transport().seekTo(0.5, false);
    core->transport().seekTo(1.5, true);
    ASSERT_TRUE(waitDemuxServed(*core));
    core->transport().pause();
    EXPECT_TRUE(view->lastDisplayLink()->isPaused());
    queueFrame(*core, 480'000, 1);
    qx::playbackForTesting(*core).tryPresentSeekFrame();  // the preview
    ASSERT_TRUE(signals.decode.seekPending.load());
    EXPECT_FALSE(view->lastDisplayLink()->isPaused());
    core->stop();
}

TEST_F(SeekCoreTest, ASeekTheDemuxerCannotMakeSettlesInPlace) {
    // A transport stream seeks by reading around the target; once the file
    // under the open session is wiped, that search finds nothing. The clip
    // is repeated so that the file is larger than what the reader buffers.
    const auto one = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.ts"));
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 24; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
    const auto copy = scratch.path() / "long.ts";
    brimlo::testing::writeFile(copy, bytes);
    auto core = makeRecordingCore();
    ASSERT_TRUE(openAndSettle(*core, copy));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& audioPipeline = qx::audioPipelineForTesting(*core);
    ASSERT_TRUE(loop.runUntil([&] { return demuxPump.atEof(); }, std::chrono::seconds(20)));
    brimlo::testing::patchFile(copy, 0, std::vector<std::uint8_t>(std::filesystem::file_size(copy), 0));

    core->transport().seekTo(1.0);
    ASSERT_TRUE(loop.runUntil([&] { return core->transport().seekSettled(); }, std::chrono::seconds(20)));
    EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), -1);
    EXPECT_EQ(signals.decode.catchUpTargetUs.load(), -1);
    EXPECT_EQ(audioPipeline.trimTargetUs(), -1);
    EXPECT_FALSE(signals.decode.seekPending.load());
    EXPECT_FALSE(signals.decode.seekFramePending.load());
    EXPECT_TRUE(signals.decode.seekFlashDone.load());
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    // The pipeline goes on: the decode thread was released for the generation.
    EXPECT_TRUE(waitDemuxServed(*core));

    // Paused, the link that ran for the landing stops again.
    core->transport().pause();
    core->transport().seekTo(0.5);
    const auto link = view->lastDisplayLink();
    EXPECT_FALSE(link->isPaused());
    ASSERT_TRUE(loop.runUntil([&] { return core->transport().seekSettled(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(link->isPaused());
    EXPECT_EQ(core->state(), S::QXPlayerStatePaused);
    core->stop();
}

TEST_F(SeekCoreTest, ASeekAfterTheEndOfTheFileReadsAgainAndMarksTheNewEnd) {
    auto core = playingCore();
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    const auto counters = components->counters;
    // The audio thread drains its decoder at each end-of-stream record.
    ASSERT_TRUE(loop.runUntil([&] { return counters->audioDrains.load() == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(demuxPump.atEof());
    const auto packetsBefore = demuxPump.demuxedVideoPackets();
    core->transport().seekTo(0.5);
    ASSERT_TRUE(waitDemuxServed(*core));
    EXPECT_TRUE(loop.runUntil([&] { return counters->audioDrains.load() == 2; }, std::chrono::seconds(20)));
    EXPECT_GT(demuxPump.demuxedVideoPackets(), packetsBefore);
    EXPECT_TRUE(demuxPump.atEof());
    core->stop();
}

// The picture on screen belongs to the old position: a seek forgets the
// record of it (nothing redraws or retries it), and the landing records anew.
TEST_F(SeekCoreTest, ASeekForgetsTheRecordOfTheLastPicture) {
    auto core = playingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    core->transport().pause();
    qx::DecodedFrame frame;
    platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                                  &frame.buffer);
    frame.ptsUs = 40'000;
    ASSERT_TRUE(qx::pictureOutputForTesting(*core).present(frame));
    ASSERT_NE(qx::lastPresentedFrameForTesting(*core).buffer, nullptr);
    core->transport().seekTo(1.0);
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).buffer, nullptr);
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).generation, -1);
    ASSERT_TRUE(waitDemuxServed(*core));
    // The decode thread flags the picture at the target; it lands the seek.
    signals.decode.seekFramePending.store(true);
    queueFrame(*core, 1'000'000, signals.seekGeneration.load());
    qx::playbackForTesting(*core).tryPresentSeekFrame();
    EXPECT_TRUE(core->transport().seekSettled());
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).ptsUs, 1'000'000);
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).generation, signals.seekGeneration.load());
    core->stop();
}

TEST_F(SeekCoreTest, AScrubHintIsTakenByTheDemuxThreadAndIgnoredWhenIdle) {
    auto idle = makeRecordingCore();
    idle->transport().prefetchScrubHintAt(3.0);
    EXPECT_FALSE(qx::demuxPumpForTesting(*idle).scrubHintPending());

    auto core = playingCore();
    core->transport().pause();
    core->transport().prefetchScrubHintAt(std::nan(""));
    EXPECT_FALSE(qx::demuxPumpForTesting(*core).scrubHintPending());
    core->transport().prefetchScrubHintAt(1.0);
    EXPECT_TRUE(loop.runUntil([&] { return !qx::demuxPumpForTesting(*core).scrubHintPending(); }, std::chrono::seconds(20)));
    core->stop();
}

}  // namespace
}  // namespace coretest
