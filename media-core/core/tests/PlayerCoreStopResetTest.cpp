// A stop leaves nothing of the closed file behind: after open A, stop, open B
// the core shows, counts and marks only B. Also what the demux thread notes
// while it reads a file to its end.
#include "CoreTestFixture.hpp"


#include <filesystem>

namespace coretest {
namespace {

class StopResetTest : public CoreTest {
protected:
    bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, std::chrono::seconds(20)); }
};

TEST_F(StopResetTest, TheDemuxThreadNotesPositionsAndReachesTheEndCleanly) {
    const auto path = brimlo::testing::fixturePath("h264_aac.mp4");
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, path));
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    ASSERT_TRUE(runUntil([&] { return demuxPump.atEof(); }));
    EXPECT_GT(demuxPump.lastDemuxedPos(), 0);
    EXPECT_LT(demuxPump.lastDemuxedPos(), static_cast<std::int64_t>(std::filesystem::file_size(path)));
    // An intact file: no damage stepped over, no sign of a missing end.
    EXPECT_EQ(demuxPump.skipNotes(), 0);
    EXPECT_FALSE(demuxPump.endTruncationEvidence());
    EXPECT_FALSE(qx::videoTrackGivenUpForTesting(*core));
    // The end-of-stream record reaches the audio thread once.
    ASSERT_TRUE(runUntil([&] { return components->counters->audioDrains.load() == 1; }));
    core->stop();
}

TEST_F(StopResetTest, DamageInTheMiddleIsSteppedOverAndNoted) {
    // 70 KB without a page sync late in an Ogg stream: the read gives up
    // after consuming a page's worth of garbage, and the demux thread reads
    // on at once (no back-off, no read warning), noting the spot.
    const auto path = scratch.path() / "damaged.ogg";
    auto bytes = brimlo::testing::readFile(brimlo::testing::fixturePath("vorbis.ogg"));
    const std::size_t cut = bytes.size() * 3 / 4, garbage = 70000;
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(cut), garbage, 0x55);
    brimlo::testing::writeFile(path, bytes);
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, path));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    ASSERT_TRUE(runUntil([&] { return demuxPump.atEof(); }));
    EXPECT_GT(demuxPump.skipNotes(), 0);
    EXPECT_TRUE(demuxPump.endTruncationEvidence());
    EXPECT_EQ(delegate->failures(), 0);
    core->stop();
}

TEST_F(StopResetTest, OpenStopOpenKeepsNothingOfTheFirstFile) {
    FakeBehaviour b;
    b.videoDecoderMakesFrames = true;
    auto core = makeCore(b, /*preview=*/false);
    auto& subtitleFeed = qx::subtitleFeedForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("multilang.mkv")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    ASSERT_TRUE(runUntil([&] { return qx::lastPresentedFrameForTesting(*core).buffer != nullptr && subtitleFeed.cuesFed() > 0; }));
    EXPECT_GE(core->tracks().audioTrackList().size(), 3u);
    EXPECT_FALSE(core->tracks().subtitleTrackList().empty());

    core->stop();
    EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
    EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).buffer, nullptr);
    EXPECT_EQ(subtitleFeed.cuesFed(), 0);
    EXPECT_FALSE(subtitleFeed.snapshot().active);
    EXPECT_TRUE(core->tracks().audioTrackList().empty());
    EXPECT_TRUE(core->tracks().subtitleTrackList().empty());
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), -1);
    EXPECT_EQ(core->tracks().currentSubtitleTrackIndex(), -1);
    EXPECT_TRUE(core->mediaStatus().mediaInfo().empty());
    EXPECT_EQ(videoPipeline.seekDisplayTargetUs(), -1);
    EXPECT_FALSE(signals.decode.firstFramePending.load());
    EXPECT_FALSE(signals.decode.seekFramePending.load());
    EXPECT_TRUE(signals.decode.seekFlashDone.load());
    EXPECT_FALSE(qx::displayLinkHeldForTesting(*core));

    // B: one audio stream, no subtitles, nothing of A's tracks or cues.
    const auto pathB = brimlo::testing::fixturePath("h264_aac.mp4");
    ASSERT_TRUE(openAndSettle(*core, pathB));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_TRUE(core->tracks().subtitleTrackList().empty());
    EXPECT_LE(core->tracks().audioTrackList().size(), 1u);
    EXPECT_EQ(core->tracks().currentSubtitleTrackIndex(), -1);
    ASSERT_TRUE(runUntil([&] { return demuxPump.atEof(); }));
    EXPECT_EQ(subtitleFeed.cuesFed(), 0);
    EXPECT_LT(demuxPump.lastDemuxedPos(), static_cast<std::int64_t>(std::filesystem::file_size(pathB)));
    EXPECT_EQ(core->currentFilePath(), pathB.string());
    core->stop();
}

TEST_F(StopResetTest, AnAudioOnlyFallbackMarksTheVideoGivenUpForItsSessionOnly) {
    auto core = makeCore({.softwareDecoderWorks = false});
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_TRUE(core->mediaStatus().audioOnlySession());
    EXPECT_TRUE(qx::videoTrackGivenUpForTesting(*core));
    core->stop();
    EXPECT_FALSE(qx::videoTrackGivenUpForTesting(*core));
}

TEST_F(StopResetTest, ARefusedSessionStartClosesTheEmbeddedSubtitleTrack) {
    auto core = makeCore({.rendererConfigures = false}, /*preview=*/false);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("multilang.mkv")));
    EXPECT_EQ(core->state(), S::QXPlayerStateFailed);
    EXPECT_FALSE(qx::subtitleFeedForTesting(*core).snapshot().active);
    EXPECT_FALSE(qx::sharedSignalsForTesting(*core).running.load());
}

}  // namespace
}  // namespace coretest
