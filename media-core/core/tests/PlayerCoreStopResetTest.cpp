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
    auto& inner = qx::innerForTesting(*core);
    ASSERT_TRUE(runUntil([&] { return inner.demuxReachedEnd(); }));
    EXPECT_GT(inner.lastDemuxedPos(), 0);
    EXPECT_LT(inner.lastDemuxedPos(), static_cast<std::int64_t>(std::filesystem::file_size(path)));
    // An intact file: no damage stepped over, no sign of a missing end.
    EXPECT_EQ(inner.demuxSkipNotes(), 0);
    EXPECT_FALSE(inner.endTruncationEvidence());
    EXPECT_FALSE(inner.videoTrackGivenUp());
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
    auto& inner = qx::innerForTesting(*core);
    ASSERT_TRUE(runUntil([&] { return inner.demuxReachedEnd(); }));
    EXPECT_GT(inner.demuxSkipNotes(), 0);
    EXPECT_TRUE(inner.endTruncationEvidence());
    EXPECT_EQ(delegate->failures(), 0);
    core->stop();
}

TEST_F(StopResetTest, OpenStopOpenKeepsNothingOfTheFirstFile) {
    FakeBehaviour b;
    b.videoDecoderMakesFrames = true;
    auto core = makeCore(b, /*preview=*/false);
    auto& inner = qx::innerForTesting(*core);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("multilang.mkv")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    ASSERT_TRUE(runUntil([&] { return inner.lastPresentedFrame().buffer != nullptr && inner.subtitleCuesFed() > 0; }));
    EXPECT_GE(core->tracks().audioTrackList().size(), 3u);
    EXPECT_FALSE(core->tracks().subtitleTrackList().empty());

    core->stop();
    EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
    EXPECT_EQ(inner.lastPresentedFrame().buffer, nullptr);
    EXPECT_EQ(inner.subtitleCuesFed(), 0);
    EXPECT_FALSE(inner.subtitleSession().active);
    EXPECT_TRUE(core->tracks().audioTrackList().empty());
    EXPECT_TRUE(core->tracks().subtitleTrackList().empty());
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), -1);
    EXPECT_EQ(core->tracks().currentSubtitleTrackIndex(), -1);
    EXPECT_TRUE(core->mediaStatus().mediaInfo().empty());
    EXPECT_EQ(inner.seekDisplayTargetUs(), -1);
    EXPECT_FALSE(inner.decodeSignals().firstFramePending.load());
    EXPECT_FALSE(inner.decodeSignals().seekFramePending.load());
    EXPECT_TRUE(inner.decodeSignals().seekFlashDone.load());
    EXPECT_FALSE(inner.hasDisplayLink());

    // B: one audio stream, no subtitles, nothing of A's tracks or cues.
    const auto pathB = brimlo::testing::fixturePath("h264_aac.mp4");
    ASSERT_TRUE(openAndSettle(*core, pathB));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_TRUE(core->tracks().subtitleTrackList().empty());
    EXPECT_LE(core->tracks().audioTrackList().size(), 1u);
    EXPECT_EQ(core->tracks().currentSubtitleTrackIndex(), -1);
    ASSERT_TRUE(runUntil([&] { return inner.demuxReachedEnd(); }));
    EXPECT_EQ(inner.subtitleCuesFed(), 0);
    EXPECT_LT(inner.lastDemuxedPos(), static_cast<std::int64_t>(std::filesystem::file_size(pathB)));
    EXPECT_EQ(core->currentFilePath(), pathB.string());
    core->stop();
}

TEST_F(StopResetTest, AnAudioOnlyFallbackMarksTheVideoGivenUpForItsSessionOnly) {
    auto core = makeCore({.softwareDecoderWorks = false});
    auto& inner = qx::innerForTesting(*core);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_TRUE(core->mediaStatus().audioOnlySession());
    EXPECT_TRUE(inner.videoTrackGivenUp());
    core->stop();
    EXPECT_FALSE(inner.videoTrackGivenUp());
}

TEST_F(StopResetTest, ARefusedSessionStartClosesTheEmbeddedSubtitleTrack) {
    auto core = makeCore({.rendererConfigures = false}, /*preview=*/false);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("multilang.mkv")));
    EXPECT_EQ(core->state(), S::QXPlayerStateFailed);
    EXPECT_FALSE(qx::innerForTesting(*core).subtitleSession().active);
    EXPECT_FALSE(qx::innerForTesting(*core).pipelineThreadsRunning());
}

}  // namespace
}  // namespace coretest
