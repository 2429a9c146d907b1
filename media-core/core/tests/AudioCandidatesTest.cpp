// The audio preparation: when the selected audio stream cannot be set up the
// session plays the next workable one, and a FLAC stream whose encoder wrote
// an MD5 signature is verified and checked at its end.
#include "io/FlacStreamInfo.hpp"

#include "CoreTestFixture.hpp"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/codec_id.h>
}

#include <gtest/gtest.h>

namespace {
using namespace coretest;

TEST_F(CoreTest, AnAudioStreamThatCannotBeSetUpFallsBackToTheNextWorkableOne) {
    // multilang.mkv: video #0, AAC #1 (selected) and #2, SRT #3, AC3 5.1 #4.
    FakeBehaviour b;
    b.audioSetupAccepts = [](const AVCodecParameters& par) { return par.codec_id == AV_CODEC_ID_AC3; };
    auto core = makeCore(b);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("multilang.mkv")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& preparation = qx::openPreparationForTesting(*core);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    auto& audioPipeline = qx::audioPipelineForTesting(*core);
    EXPECT_EQ(components->counters->audioSetups.load(), 3);  // #1, #2, then #4 works
    EXPECT_TRUE(preparation.record().audioFallbackTrackApplied);
    EXPECT_EQ(demuxPump.sessionAudioIndex(), 4);
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), 4);
    ASSERT_TRUE(loop.runUntil([&] { return audioPipeline.decodedPackets() > 0; }, std::chrono::seconds(20)));
    core->stop();

    // Nothing workable: the video plays without sound.
    FakeBehaviour none;
    none.audioSetupAccepts = [](const AVCodecParameters&) { return false; };
    auto silent = makeCore(none);
    ASSERT_TRUE(openAndSettle(*silent, brimlo::testing::fixturePath("multilang.mkv")));
    EXPECT_EQ(silent->state(), S::QXPlayerStatePlaying);
    EXPECT_EQ(components->counters->audioSetups.load(), 3);
    EXPECT_FALSE(qx::openPreparationForTesting(*silent).record().audioFallbackTrackApplied);
    EXPECT_EQ(silent->tracks().currentAudioTrackIndex(), -1);
    silent->stop();
}

TEST_F(CoreTest, AFlacFileWithASignatureIsVerifiedAndItsEndIsChecked) {
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("flac.flac")));
    EXPECT_EQ(components->counters->nativeMd5Requests.load(), 1);
    EXPECT_TRUE(qx::demuxPumpForTesting(*core).flacTailProofWanted());
    core->stop();
    // The same codec in another container is verified but has no end check.
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_flac.mkv")));
    EXPECT_FALSE(qx::demuxPumpForTesting(*core).flacTailProofWanted());
    core->stop();
}

TEST(FlacStreamInfo, FieldsAreReadBigEndianAndAMissingSignatureIsRecognised) {
    // 4096/4096 blocks, frames 14…3000, 48 kHz, 2 channels, 16 bits, 96,000 samples.
    std::uint8_t b[qx::kFlacStreamInfoBytes] = {0x10, 0x00, 0x10, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x0b, 0xb8};
    const std::uint64_t word = (std::uint64_t{48000} << 44) | (std::uint64_t{1} << 41) | (std::uint64_t{15} << 36) | 96000;
    for (int i = 0; i < 8; ++i) b[10 + i] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
    auto info = qx::parseFlacStreamInfo(b, sizeof b);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->minBlockSize, 4096);
    EXPECT_EQ(info->maxBlockSize, 4096);
    EXPECT_EQ(info->minFrameSize, 14u);
    EXPECT_EQ(info->maxFrameSize, 3000u);
    EXPECT_EQ(info->sampleRate, 48000u);
    EXPECT_EQ(info->channels, 2);
    EXPECT_EQ(info->bitsPerSample, 16);
    EXPECT_EQ(info->totalSamples, 96000u);
    EXPECT_FALSE(info->hasMd5());
    b[33] = 1;
    EXPECT_TRUE(qx::parseFlacStreamInfo(b, sizeof b)->hasMd5());
    EXPECT_FALSE(qx::parseFlacStreamInfo(b, 33));
    EXPECT_FALSE(qx::parseFlacStreamInfo(nullptr, 34));
}

}  // namespace
