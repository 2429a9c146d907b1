// Audio track switching through an in-place precise seek, played by the real
// decoders (the demux thread switches the routing while serving the seek,
// the audio thread rebuilds its decoder), and the dormant audio pipeline of
// a session whose audio set-up failed at open.
#include "CoreTestFixture.hpp"
#include "RealDecodingComponents.hpp"


#include <atomic>

namespace coretest {
namespace {

using namespace std::chrono_literals;

class AudioTrackSwitchTest : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> openReal(const char* fixture) {
        auto core = qx::makePlayerCoreForTesting(std::make_shared<QXHeadlessHostView>(), /*preview=*/false,
                                                 std::make_shared<qx::RealDecodingComponents>());
        core->setDelegate(delegate);
        EXPECT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath(fixture)));
        return core;
    }
};

TEST_F(AudioTrackSwitchTest, TheMenuSwitchesTracksInPlaceAndOnlyRealChoicesSeek) {
    // multilang.mkv: H.264, AAC (1), AAC (2), subtitles (3), AC-3 (4).
    auto core = openReal("multilang.mkv");
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    core->transport().pause();
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& audioPipeline = qx::audioPipelineForTesting(*core);
    const int first = core->tracks().currentAudioTrackIndex();
    ASSERT_EQ(first, 1);
    ASSERT_EQ(demuxPump.sessionAudioIndex(), 1);

    const std::int64_t gen = signals.seekGeneration.load();
    core->tracks().selectAudioTrackAtIndex(first);  // the current track
    core->tracks().selectAudioTrackAtIndex(99);     // not a stream of the file
    core->tracks().selectAudioTrackAtIndex(3);      // a subtitle stream
    EXPECT_EQ(signals.seekGeneration.load(), gen) << "no seek for a choice that changes nothing";
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), first);

    const std::int64_t pcmBefore = audioPipeline.shared().audioSessionPcmFrames.load();
    core->tracks().selectAudioTrackAtIndex(4);
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), 4) << "the choice shows at once";
    EXPECT_EQ(signals.seekGeneration.load(), gen + 1) << "one in-place seek";
    ASSERT_TRUE(loop.runUntil([&] { return demuxPump.sessionAudioIndex() == 4; }, 10s));
    EXPECT_TRUE(loop.runUntil(
        [&] { return audioPipeline.shared().audioSessionPcmFrames.load() > pcmBefore + 4800; }, 10s))
        << "the AC-3 track sounds after the switch";
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), 4);

    // Two choices before the seek is served: the last one wins.
    core->tracks().selectAudioTrackAtIndex(2);
    core->tracks().selectAudioTrackAtIndex(1);
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), 1);
    ASSERT_TRUE(loop.runUntil([&] { return demuxPump.sessionAudioIndex() == 1 && !demuxPump.requestWaiting(); }, 10s));
    loop.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(demuxPump.sessionAudioIndex(), 1);
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), 1);
    core->stop();
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), -1);
}

TEST_F(AudioTrackSwitchTest, AChoiceWhileEndedWaitsForTheNextSeek) {
    // Two Vorbis streams, audio only.
    auto core = openReal("vorbis_two_streams.ogg");
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    ASSERT_EQ(core->tracks().currentAudioTrackIndex(), 0);
    ASSERT_TRUE(loop.runUntil([&] { return core->state() == S::QXPlayerStateEnded; }, 20s));
    const std::int64_t gen = signals.seekGeneration.load();
    core->tracks().selectAudioTrackAtIndex(1);
    EXPECT_EQ(signals.seekGeneration.load(), gen) << "no seek while ended";
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), 1);
    loop.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(demuxPump.sessionAudioIndex(), 0);
    core->transport().seekTo(0.5, true);
    EXPECT_TRUE(loop.runUntil([&] { return demuxPump.sessionAudioIndex() == 1; }, 10s));
    core->stop();
}

TEST_F(AudioTrackSwitchTest, PickingATrackAfterAFailedAudioSetUpStartsTheAudioPipeline) {
    // Every audio set-up of the open fails; later ones succeed unless refused.
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    FakeBehaviour behaviour;
    behaviour.audioSetupAccepts = [refuse](const AVCodecParameters&) { return !refuse->load(); };
    auto core = makeCore(behaviour, /*preview=*/false);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_flac_pcm.mkv")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& audioPipeline = qx::audioPipelineForTesting(*core);
    ASSERT_FALSE(demuxPump.sessionAudioActive());
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), -1);
    const std::int64_t gen = signals.seekGeneration.load();

    // An undecodable choice leaves the session silent: no thread, no seek.
    core->tracks().selectAudioTrackAtIndex(2);
    EXPECT_FALSE(demuxPump.sessionAudioActive());
    EXPECT_EQ(signals.seekGeneration.load(), gen);
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), -1);

    refuse->store(false);
    const int decodedBefore = components->counters->audioPacketsDecoded.load();
    core->tracks().selectAudioTrackAtIndex(2);
    EXPECT_TRUE(demuxPump.sessionAudioActive());
    EXPECT_EQ(signals.seekGeneration.load(), gen + 1);
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), 2);
    ASSERT_TRUE(loop.runUntil([&] { return demuxPump.sessionAudioIndex() == 2; }, 10s));
    EXPECT_TRUE(loop.runUntil([&] { return components->counters->audioPacketsDecoded.load() > decodedBefore; }, 10s))
        << "the audio thread decodes the chosen track";
    // The pipeline starts once per session.
    EXPECT_FALSE(qx::tracksForTesting(*core).activateDormantAudioForTesting(1));
    core->stop();
    EXPECT_FALSE(audioPipeline.threadRunning());
}

}  // namespace
}  // namespace coretest
