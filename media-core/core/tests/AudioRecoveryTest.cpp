// Audio recovery: the judgement of a result against what changed meanwhile
// (a table), the recovery job over damaged copies of the fixtures, and the
// recoveries a person sees, played by the real decoders: a FLAC file whose
// STREAMINFO lies plays (repaired at open when its decoder cannot be set up,
// else after six failing packets), a broken first audio track is replaced by
// the second, and a wrong declared length is corrected at the end when the
// MD5 proves it.
#include "CoreTestFixture.hpp"
#include "FlacFixtureEdits.hpp"
#include "RealDecodingComponents.hpp"

#include "core/threads/AudioRecovery.hpp"
#include "io/FlacStreamInfo.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <atomic>
#include <cmath>

namespace coretest {
namespace {

using namespace std::chrono_literals;
using brimlo::testing::fixturePath;
using V = qx::AudioRecoveryVerdict;

// Each row starts from a result and a session state that agree with the request, changes at most
// one thing, and expects the verdict that change alone must give.
TEST(AudioRecoveryJudgementTest, AResultAppliesOnlyWhenNothingChangedMeanwhile) {
    qx::AudioRecoveryRequest request;
    request.stream = 1;
    request.openGeneration = 7;
    request.seekGeneration = 3;
    qx::AudioRecoveryResult flac;
    flac.sourceStillSame = true;
    flac.flacAccepted = true;
    // 34 bytes is the size of a FLAC STREAMINFO body, so the candidate has the shape of a real
    // one; the judgement is tested without its contents meaning anything.
    flac.candidate.assign(34, 1);
    qx::AudioRecoveryResult alternate;
    alternate.sourceStillSame = true;
    alternate.chosenAlternate = 2;
    // Neither a FLAC candidate nor an alternate: with the source unchanged this must end in
    // staysSilent, not in one of the refusals.
    qx::AudioRecoveryResult nothing;
    nothing.sourceStillSame = true;
    // The baseline matches the request in stream 1, open generation 7 and seek generation 3. If it
    // differed anywhere, the first three rows could not reach their verdicts.
    qx::AudioRecoveryNow same;
    same.openGeneration = 7;
    same.seekGeneration = 3;
    same.running = same.hasAudio = same.audioActive = true;
    same.currentTrack = 1;
    struct Case {
        const char* name;
        const qx::AudioRecoveryResult* result;
        // Takes both sides by reference because some changes happen to the session (a seek, a
        // stop) and others are found by the job itself (its own cancellation, a replaced file).
        void (*change)(qx::AudioRecoveryNow&, qx::AudioRecoveryResult&);
        V verdict;
    };
    const Case cases[] = {
        {"FLAC candidate proven", &flac, [](qx::AudioRecoveryNow&, qx::AudioRecoveryResult&) {}, V::applyFlacFix},
        {"alternate decodes", &alternate, [](qx::AudioRecoveryNow&, qx::AudioRecoveryResult&) {}, V::switchToAlternate},
        {"nothing found", &nothing, [](qx::AudioRecoveryNow&, qx::AudioRecoveryResult&) {}, V::staysSilent},
        {"job cancelled", &flac, [](qx::AudioRecoveryNow& n, qx::AudioRecoveryResult&) { n.cancelled = true; }, V::stale},
        {"trial cancelled", &flac, [](qx::AudioRecoveryNow&, qx::AudioRecoveryResult& r) { r.cancelled = true; }, V::stale},
        {"another open", &flac, [](qx::AudioRecoveryNow& n, qx::AudioRecoveryResult&) { n.openGeneration = 8; }, V::stale},
        {"stopped", &flac, [](qx::AudioRecoveryNow& n, qx::AudioRecoveryResult&) { n.running = false; }, V::stale},
        {"failed state", &flac, [](qx::AudioRecoveryNow& n, qx::AudioRecoveryResult&) { n.idleOpeningOrFailed = true; },
         V::notPlaying},
        {"track changed", &alternate, [](qx::AudioRecoveryNow& n, qx::AudioRecoveryResult&) { n.currentTrack = 4; },
         V::trackChanged},
        {"a seek meanwhile", &flac, [](qx::AudioRecoveryNow& n, qx::AudioRecoveryResult&) { n.seekGeneration = 4; },
         V::seekHappened},
        {"file replaced", &flac, [](qx::AudioRecoveryNow&, qx::AudioRecoveryResult& r) { r.sourceStillSame = false; },
         V::sourceChanged},
        {"track sounded meanwhile", &alternate,
         [](qx::AudioRecoveryNow& n, qx::AudioRecoveryResult&) { n.sessionPcmFrames = 1; }, V::soundedMeanwhile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each row: the change writes into them, and several rows share the same
        // result object.
        qx::AudioRecoveryNow now = same;
        qx::AudioRecoveryResult result = *c.result;
        c.change(now, result);
        EXPECT_EQ(qx::judgeAudioRecoveryResult(result, request, now), c.verdict);
    }
}

TEST(AudioRecoveryJobTest, ProvesACandidateFindsAnAlternateAndRefusesAnotherFile) {
    brimlo::testing::ScratchDir dir;
    const auto lying = dir.copyOf("flac.flac");
    // The file now claims 16 bits per sample while its frames hold 24, which is why the proven
    // candidate reads "bps 16→24" below.
    qxtest::patchFlacStreamInfo(lying, 0, 16);
    std::atomic<bool> cancel{false};
    qx::AudioRecoveryRequest request;
    request.path = lying.string();
    request.stream = 0;
    request.codecId = AV_CODEC_ID_FLAC;
    qx::AudioRecoveryResult r = qx::runAudioRecoveryJob(request, cancel);
    EXPECT_TRUE(r.flacTried);
    EXPECT_TRUE(r.flacAccepted);
    EXPECT_EQ(r.reason, "bps 16→24");
    // Must stop the test on a wrong size: the next line reads 34 bytes from the candidate and
    // dereferences the parsed result.
    ASSERT_EQ(r.candidate.size(), 34u);
    EXPECT_EQ(qx::parseFlacStreamInfo(r.candidate.data(), 34)->bitsPerSample, 24);
    EXPECT_TRUE(r.sourceStillSame);
    EXPECT_STREQ(r.message, "");
    EXPECT_EQ(qx::audioRecoveryResultLines(r, request).size(), 1u);

    // A track that never sounded: the first alternate that decodes cleanly is chosen.
    qx::AudioRecoveryRequest tracks;
    // Here the PCM track (2) is the one in trouble, so the job has to look at the alternates in
    // the order given: video stream 0 first, then FLAC stream 1.
    tracks.path = fixturePath("h264_flac_pcm.mkv").string();
    tracks.stream = 2;
    tracks.codecId = AV_CODEC_ID_PCM_S32LE;
    tracks.neverSounded = true;
    tracks.alternates = {0, 1};  // the video stream has no audio to give
    r = qx::runAudioRecoveryJob(tracks, cancel);
    EXPECT_FALSE(r.flacTried);
    EXPECT_EQ(r.chosenAlternate, 1);
    // The video stream counts as a trial too: it is tried and rejected before stream 1 is chosen.
    EXPECT_EQ(r.alternateTrials.size(), 2u);

    // The path names another file than the session opened.
    qx::SourceIdentity id;
    ASSERT_TRUE(qx::readSourceIdentity(request.path, id));
    request.identityKnown = true;
    // Only the inode is made to differ. The path still leads to the file whose candidate was
    // accepted above, so the refusal can come only from the identity check, and flacTried shows
    // that it precedes any decoding.
    request.device = id.device;
    request.inode = id.inode + 1;
    request.size = id.size;
    request.modifiedNs = id.modifiedNs;
    r = qx::runAudioRecoveryJob(request, cancel);
    EXPECT_FALSE(r.flacTried);
    // The message says that the path no longer points to the file this session opened; the
    // comparison is exact, so rewording it in the job breaks this test.
    EXPECT_STREQ(r.message, "路径已不再指向本会话打开的文件");

    // A cancelled job decides nothing.
    request.identityKnown = false;
    cancel = true;
    r = qx::runAudioRecoveryJob(request, cancel);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.flacAccepted);
}

// Plays damaged copies through a whole player core with real decoders and a headless view, then
// reads the core's internals to see which recovery took place.
class AudioRecoveryPlayTest : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> openReal(const std::filesystem::path& path) {
        auto core = qx::makePlayerCoreForTesting(std::make_shared<QXHeadlessHostView>(), /*preview=*/false,
                                                 std::make_shared<qx::RealDecodingComponents>());
        core->setDelegate(delegate);
        // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
        // returns a value; the callers assert the playing state themselves.
        EXPECT_TRUE(openAndSettle(*core, path));
        return core;
    }
    static std::int64_t pcmFrames(QXPlayerCore& core) {
        return qx::audioPipelineForTesting(core).shared().audioSessionPcmFrames.load();
    }
};

TEST_F(AudioRecoveryPlayTest, AFlacFileWhoseStreamInfoLiesAboutTheSampleSizePlaysAfterSixFailures) {
    const auto path = scratch.copyOf("flac.flac");
    qxtest::patchFlacStreamInfo(path, 0, 16);
    auto core = openReal(path);
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& audioPipeline = qx::audioPipelineForTesting(*core);
    auto& preparation = qx::openPreparationForTesting(*core);
    // 9600 frames are 0.2 s at the fixture's 48 kHz, enough to show continued sound and not one
    // stray packet.
    ASSERT_TRUE(loop.runUntil([&] { return pcmFrames(*core) > 9600; }, 20s)) << "the track never sounded";
    EXPECT_TRUE(audioPipeline.shared().audioRecoveryRequested.load());
    // Stream 0 is the FLAC track. The check is on the session's own codec parameters, whose
    // extradata must now hold 24 bits instead of the patched 16.
    const auto& copy = preparation.record().trackMaps.audioParCopies.at(0);
    EXPECT_EQ(qx::parseFlacStreamInfo(copy->extradata, 34)->bitsPerSample, 24) << "the copy was corrected";
    core->stop();
}

TEST_F(AudioRecoveryPlayTest, AFlacStreamInfoThatStopsTheDecoderIsRepairedAtOpen) {
    // A maximum block size below 16: the decoder refuses the STREAMINFO.
    const auto path = scratch.copyOf("flac.flac");
    qxtest::patchFlacStreamInfo(path, 8, 0);
    auto core = openReal(path);
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    ASSERT_TRUE(loop.runUntil([&] { return pcmFrames(*core) > 9600; }, 20s));
    // Tells the two repairs apart: sound without a recovery request means the STREAMINFO was put
    // right during opening, not after failing packets.
    EXPECT_FALSE(qx::audioPipelineForTesting(*core).shared().audioRecoveryRequested.load());
    core->stop();
}

TEST_F(AudioRecoveryPlayTest, ABrokenFirstAudioTrackIsReplacedByTheSecond) {
    // h264_flac_pcm.mkv: H.264 (0), FLAC (1), PCM (2); every FLAC frame refused.
    const auto path = scratch.copyOf("h264_flac_pcm.mkv");
    // More than six damaged frames are needed, since recovery is requested only after six failures
    // in a row; with fewer the switch would never be triggered.
    ASSERT_GT(qxtest::damageFlacFrames(path, 0, false, 0), 6);
    auto core = openReal(path);
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    // Confirms that playback begins on the broken track, so that reaching index 2 below is a real
    // switch and not the initial choice.
    ASSERT_EQ(core->tracks().currentAudioTrackIndex(), 1);
    ASSERT_TRUE(loop.runUntil([&] { return demuxPump.sessionAudioIndex() == 2; }, 20s)) << "no switch";
    // The track list shown to the user must follow the demuxer's choice, or the interface would
    // still name the broken track.
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), 2);
    EXPECT_TRUE(loop.runUntil([&] { return pcmFrames(*core) > 0; }, 10s)) << "the second track sounds";
    core->stop();
}

TEST_F(AudioRecoveryPlayTest, TheDecodedMd5CorrectsAWrongDeclaredLengthAtTheEndBeyondHalfASecond) {
    struct Case {
        std::uint64_t declared;
        double durationAfter;
    };
    // 96000 samples decoded (2 s); a declared 4 s is corrected, a declared 2.4 s is not.
    for (const Case c : {Case{192000, 2.0}, Case{115200, 2.4}}) {
        SCOPED_TRACE(c.declared);
        // One file name per case, because copy_file fails when the target already exists.
        const auto path = scratch.path() / ("len" + std::to_string(c.declared) + ".flac");
        std::filesystem::copy_file(fixturePath("flac.flac"), path);
        qxtest::patchFlacStreamInfo(path, 0, 0, c.declared);
        auto core = openReal(path);
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
        // Before the end the declared length is still believed, even when it is wrong.
        EXPECT_NEAR(core->duration(), static_cast<double>(c.declared) / 48000.0, 0.05);
        ASSERT_TRUE(loop.runUntil([&] { return core->state() == S::QXPlayerStateEnded; }, 20s));
        // The corrected duration may arrive after the ended state, so this waits up to 2 s for it.
        // The result is ignored because the next check reports a failure with the actual value.
        loop.runUntil([&] { return std::fabs(core->duration() - c.durationAfter) < 0.01; }, 2s);
        EXPECT_NEAR(core->duration(), c.durationAfter, 0.01);
        core->stop();
    }
}

}  // namespace
}  // namespace coretest
