// Sessions with fake components: every fixture container through open, the
// pipeline threads and stop; stops in each phase of the preparation and with
// every thread blocked; many quick open/stop cycles.
#include "CoreTestFixture.hpp"

#include "core/session/PlayerCoreInner.hpp"
#include "platform/MainExecutor.hpp"

#include <atomic>
#include <thread>

namespace coretest {
namespace {

struct ContainerCase {
    const char* file;
    bool video, audio;
    int minVideoPackets = 40;  // the clip's 50 frames, less what a container may lose at the ends
};

const ContainerCase kContainers[] = {
    {"h264_aac.mp4", true, true},      {"h264_aac_faststart.mp4", true, true}, {"h264_aac_frag.mp4", true, true},
    {"h264_aac.ts", true, true},       {"h264_aac.flv", true, true},           {"h264_ac3.m2ts", true, true},
    {"h264_ac3.mov", true, true},      {"h264_flac.mkv", true, true},          {"h264_movtext.mp4", true, true},
    {"h264_srt_ass.mkv", true, true}, {"hevc10_eac3.mkv", true, true},        {"hevc_aac.mp4", true, true},
    {"hevc_aac.ts", true, true},       {"mjpeg_pcm.avi", true, true},          {"mpeg2_mp2.mpg", true, true},
    {"mpeg4_mp3.avi", true, true},     {"prores_pcm.mov", true, true},         {"rv20_ac3.rm", true, true},
    {"theora_vorbis.ogg", true, true}, {"av1_opus.webm", true, true},          {"vp9_opus.webm", true, true},
    {"vp9_webvtt.webm", true, true},  {"wmv2_wmav2.asf", true, true},         {"two_video.mkv", true, true, 1},
    {"h264.h264", true, false},        {"hevc.hevc", true, false},             {"av1.ivf", true, false},
    {"aac.aac", false, true},          {"ac3.ac3", false, true},               {"eac3.eac3", false, true},
    {"flac.flac", false, true},        {"mp3.mp3", false, true},               {"opus.opus", false, true},
    {"pcm.wav", false, true},          {"vorbis.ogg", false, true},
};

class SessionTest : public CoreTest {
protected:
    bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, std::chrono::seconds(20)); }
};

TEST_F(SessionTest, EveryContainerPlaysThroughItsPipelineAndStops) {
    for (const auto& c : kContainers) {
        SCOPED_TRACE(c.file);
        auto core = makeCore();
        const auto counters = components->counters;
        ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath(c.file)));
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
        auto& signals = qx::sharedSignalsForTesting(*core);
        auto& demuxPump = qx::demuxPumpForTesting(*core);
        auto& videoPipeline = qx::videoPipelineForTesting(*core);
        auto& audioPipeline = qx::audioPipelineForTesting(*core);
        EXPECT_TRUE(signals.running.load());
        // The fake decoder gives no pictures, so the demux thread reads to the end.
        ASSERT_TRUE(runUntil([&] { return demuxPump.atEof(); }));
        if (c.audio) {
            ASSERT_TRUE(runUntil([&] { return counters->audioDrains.load() == 1; }));
            EXPECT_GT(counters->audioPacketsDecoded.load(), 10);
            EXPECT_GT(counters->pcmWrites.load(), 10);
        }
        if (c.video) {
            ASSERT_TRUE(runUntil([&] { return counters->videoDrains.load() >= 1; }));
            EXPECT_GE(counters->videoPacketsDecoded.load(), c.minVideoPackets);
        }
        core->stop();
        EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
        EXPECT_FALSE(signals.running.load());
        EXPECT_EQ(videoPipeline.packets().size(), 0u);
        EXPECT_EQ(audioPipeline.packets().size(), 0u);
        EXPECT_EQ(videoPipeline.frames().size(), 0u);
        EXPECT_EQ(counters->outputStops.load(), c.audio ? 1 : 0);
    }
}

TEST_F(SessionTest, AStopEndsThreadsBlockedOnFullQueuesAndAFullOutput) {
    FakeBehaviour b;
    b.videoDecoderMakesFrames = true;  // nobody takes pictures: the frame queue fills, then the packet queue
    b.audioWritesBlock = true;
    auto core = makeCore(b);
    const auto counters = components->counters;
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    ASSERT_TRUE(runUntil([&] {
        return videoPipeline.frames().size() == videoPipeline.frames().capacity() && counters->pcmWrites.load() >= 1;
    }));
    core->stop();
    EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
    EXPECT_GE(counters->writeAborts.load(), 1);
    EXPECT_EQ(videoPipeline.frames().size(), 0u);
    // The core opens the next file at once.
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.ts")));
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_EQ(counters->videoShutdowns.load(), 1);
}

TEST_F(SessionTest, AStopInEachPhaseOfThePreparationLeavesTheCoreReadyForTheNextOpen) {
    for (PreparePhase phase : {PreparePhase::rendererConfigure, PreparePhase::audioSetup, PreparePhase::videoSetup}) {
        SCOPED_TRACE(static_cast<int>(phase));
        std::atomic<bool> armed{true}, stopped{false};
        QXPlayerCore* target = nullptr;
        FakeBehaviour b;
        // The open queue stops in the phase until the main thread's stop returned.
        b.onPhase = [&](PreparePhase reached) {
            if (reached != phase || !armed.exchange(false)) return;
            platform::postToMain([&] {
                target->stop();
                stopped.store(true);
            });
            while (!stopped.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        auto core = makeCore(b);
        target = core.get();
        const auto counters = components->counters;
        ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac.mp4").string()),
                                         nullptr));
        ASSERT_TRUE(runUntil([&] { return stopped.load(); }));
        loop.runFor(std::chrono::milliseconds(30));
        EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
        EXPECT_FALSE(qx::sharedSignalsForTesting(*core).running.load());
        EXPECT_EQ(delegate->failures(), 0);
        for (auto s : delegate->states()) EXPECT_NE(s, S::QXPlayerStatePlaying);

        ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
        EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
        core.reset();
        // The inner object (and its last decoder) goes with the last block that holds it.
        EXPECT_TRUE(runUntil([&] { return counters->videoDecodersMade.load() == counters->videoDecodersDestroyed.load(); }));
        delegate->events.clear();
    }
}

TEST_F(SessionTest, ManyQuickOpenAndStopCyclesEndIdleWithEveryDecoderReleased) {
    auto core = makeCore();
    const auto counters = components->counters;
    const char* files[] = {"h264_aac.mp4", "aac.aac", "h264_flac.mkv", "missing.mkv"};
    for (int i = 0; i < 200; ++i) {
        const std::string name = files[i % 4];
        const auto path = name == "missing.mkv" ? scratch.path() / name : brimlo::testing::fixturePath(name);
        ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(path.string()), nullptr));
        // Stop at different moments: at once, mid-preparation, and after the start.
        switch (i % 3) {
        case 0: break;
        case 1: loop.runFor(std::chrono::microseconds(300)); break;
        default: ASSERT_TRUE(settle(*core)); break;
        }
        if (i % 5 == 4) core->closeMediaSession();
        else core->stop();
        ASSERT_EQ(core->state(), S::QXPlayerStateIdle);
        ASSERT_FALSE(qx::sharedSignalsForTesting(*core).running.load());
    }
    loop.runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
    core.reset();
    EXPECT_TRUE(runUntil([&] { return counters->videoDecodersMade.load() == counters->videoDecodersDestroyed.load(); }));
    EXPECT_TRUE(delegate->allOnMainThread());
}

TEST_F(SessionTest, AHardwareDecodedSessionShowsAnEarlyPictureFromTheSoftwareRace) {
    FakeBehaviour b;
    b.hasHardwareDecoder = true;
    b.videoDecoderMakesFrames = true;
    auto core = makeCore(b);
    const auto counters = components->counters;
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_TRUE(runUntil([&] { return counters->speculativeFrames.load() == 1; }));
    core->stop();
    // A software-decoded session has no race.
    b.hasHardwareDecoder = false;
    auto softwareCore = makeCore(b);
    ASSERT_TRUE(openAndSettle(*softwareCore, brimlo::testing::fixturePath("h264_aac.mp4")));
    loop.runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(components->counters->speculativeFrames.load(), 0);
}

// A race decoder that claims, at every poll, that its backend changed.
class ChangeClaimingDecoder : public qx::CoreVideoDecoder {
public:
    ChangeClaimingDecoder(std::unique_ptr<qx::CoreVideoDecoder> d, std::shared_ptr<std::atomic<int>> polls)
        : d_(std::move(d)), polls_(std::move(polls)) {}
    void setQxLogId(std::uint32_t id) override { d_->setQxLogId(id); }
    void setSingleFrameMode(bool on) override { d_->setSingleFrameMode(on); }
    void setRgbSourceMatrix(int colorSpace) override { d_->setRgbSourceMatrix(colorSpace); }
    int setup(const AVCodecParameters* par, std::int64_t num, std::int64_t den) override {
        return d_->setup(par, num, den);
    }
    qx::DecodedVideoOutput decodePacket(const AVPacket* pkt) override { return d_->decodePacket(pkt); }
    void flush() override { d_->flush(); }
    void shutdown() override { d_->shutdown(); }
    bool isHardwareDecoding() const override { return false; }
    std::uint8_t decodingBackend() const override { return 0; }
    std::string decoderName() const override { return "race"; }
    int lastError() const override { return d_->lastError(); }
    bool consumeDecoderChange() override {
        ++*polls_;
        return true;
    }

private:
    std::unique_ptr<qx::CoreVideoDecoder> d_;
    std::shared_ptr<std::atomic<int>> polls_;
};

class ClaimingRaceComponents : public FakeComponents {
public:
    using FakeComponents::FakeComponents;
    std::unique_ptr<qx::CoreVideoDecoder> makeSpeculativeVideoDecoder() override {
        return std::make_unique<ChangeClaimingDecoder>(FakeComponents::makeSpeculativeVideoDecoder(), polls);
    }
    const std::shared_ptr<std::atomic<int>> polls = std::make_shared<std::atomic<int>>(0);
};

class DecoderChangeCounter : public RecordingDelegate {
public:
    void playerCoreDidChangeDecoder(QXPlayerCore&) override { ++changes; }
    int changes = 0;
};

// The race of a Dolby Vision stream decodes with the decoder made for it (the
// real one wraps the stream's layers for a single picture), and that decoder
// is not the session's: whatever it says of its backend is never asked for
// nor announced.
TEST_F(SessionTest, TheRaceOfADolbyVisionStreamUsesItsOwnDecoderAndAnnouncesNoChange) {
    FakeBehaviour b;
    b.hasHardwareDecoder = true;
    b.videoDecoderMakesFrames = true;
    auto race = std::make_shared<ClaimingRaceComponents>(b);
    auto changes = std::make_shared<DecoderChangeCounter>();
    auto core = qx::makePlayerCoreForTesting(std::make_shared<QXHeadlessHostView>(), true, race);
    core->setDelegate(changes);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("dovi_p81.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    const auto counters = race->counters;
    EXPECT_TRUE(runUntil([&] { return counters->speculativeFrames.load() == 1; }));
    EXPECT_EQ(counters->speculativeDecodersMade.load(), 1);
    // The session's decoder is polled after each of its decodes.
    EXPECT_TRUE(runUntil([&] { return counters->videoPacketsDecoded.load() > 3; }));
    core->stop();
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(race->polls->load(), 0);
    EXPECT_EQ(changes->changes, 0);
}

// The hardware-path set-up runs beside the audio preparation (the audio
// set-up sees the video set-up begin while it waits), gets the first packet
// of an HEVC stream, and the software decoders get their options: the preview
// mode, planar output and the RGB matrix for the session's decoder, single-frame
// mode for the race's.
TEST_F(SessionTest, DecoderSetUpsRunBesideTheAudioAndGetTheirOptions) {
    std::atomic<bool> videoSetUpBegun{false}, sawVideoFromAudio{false};
    FakeBehaviour b;
    b.hasHardwareDecoder = true;
    b.videoDecoderMakesFrames = true;
    b.onPhase = [&](PreparePhase reached) {
        if (reached == PreparePhase::videoSetup) videoSetUpBegun.store(true);
        if (reached != PreparePhase::audioSetup || sawVideoFromAudio.load()) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!videoSetUpBegun.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawVideoFromAudio.store(videoSetUpBegun.load());
    };
    auto core = makeCore(b);
    const auto counters = components->counters;
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("hevc_aac.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_TRUE(sawVideoFromAudio.load());
    EXPECT_EQ(counters->hintedSetups.load(), 1);  // the hardware set-up
    ASSERT_TRUE(runUntil([&] { return counters->singleFrameSetups.load() == 1; }));  // the race's software set-up
    core->stop();

    FakeBehaviour sw;
    auto preview = makeCore(sw, /*preview=*/true);
    ASSERT_TRUE(openAndSettle(*preview, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_EQ(preview->state(), S::QXPlayerStatePlaying);
    const auto c = components->counters;
    EXPECT_EQ(c->previewSetups.load(), 1);
    EXPECT_EQ(c->planarSetups.load(), 1);
    EXPECT_EQ(c->hintedSetups.load(), 0);
    EXPECT_EQ(c->singleFrameSetups.load(), 0);
    EXPECT_GE(c->lastRgbSourceMatrix.load(), 0);  // the session's completed colour space
    preview->stop();
}

// The handed-over state has one owner at a time: the open queue while it
// prepares, then one pipeline thread each; a stop takes it back.
TEST_F(SessionTest, TheHandedOverStateIsOwnedByItsThreadUntilTheStop) {
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& preparation = qx::openPreparationForTesting(*core);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    auto& audioPipeline = qx::audioPipelineForTesting(*core);
    const std::pair<const char*, const qx::ThreadOwner*> owners[] = {
        {"open queue", &preparation.ownerForTesting()},
        {"demux", &demuxPump.ownerForTesting()},
        {"decode", &videoPipeline.ownerForTesting()},
        {"audio", &audioPipeline.ownerForTesting()},
    };
    for (const auto& [name, owner] : owners) {
        SCOPED_TRACE(name);
        // A pipeline thread binds itself first thing; it may still be starting.
        EXPECT_TRUE(runUntil([&] { return owner->isBound(); }));
        EXPECT_FALSE(owner->isCurrent());  // never the main thread
    }
    core->stop();
    EXPECT_FALSE(demuxPump.ownerForTesting().isBound());
    EXPECT_FALSE(videoPipeline.ownerForTesting().isBound());
    EXPECT_FALSE(audioPipeline.ownerForTesting().isBound());
}

TEST(FirstFrameRaceTest, RunsOnlyForHardwareSessionsWithAPacketAndAKeyframeStart) {
    EXPECT_TRUE(qx::firstFrameRaceAllowed(true, false, true, 0, false));
    EXPECT_FALSE(qx::firstFrameRaceAllowed(false, false, true, 0, false));
    EXPECT_FALSE(qx::firstFrameRaceAllowed(true, true, true, 0, false));
    EXPECT_FALSE(qx::firstFrameRaceAllowed(true, false, false, 0, false));
    EXPECT_FALSE(qx::firstFrameRaceAllowed(true, false, true, 2.0, false));  // resume between keyframes
    EXPECT_TRUE(qx::firstFrameRaceAllowed(true, false, true, 2.0, true));    // resume snapped to a keyframe
}

TEST(PrimingTest, PacketsNeededBeforeARemoteVolumeStarts) {
    struct Row {
        std::size_t capacity, need;
    };
    for (const Row& r : {Row{20, 15}, Row{33, 24}, Row{34, 24}, Row{48, 24}, Row{192, 24}, Row{1, 0}})
        EXPECT_EQ(qx::primingPacketNeed(r.capacity), r.need) << r.capacity;
}

}  // namespace
}  // namespace coretest
