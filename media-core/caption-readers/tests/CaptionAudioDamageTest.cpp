// A damaged stretch of audio (payload bytes zeroed in a copy) becomes a
// silent stretch of the window: the window still succeeds, keeps its length,
// and the audio around the damage is what the intact file gives.
#include "BrimloPlayerZovudArod/QXCaptionAudioReader.hpp"
#include "CaptionTestMedia.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <cctype>

using captiontest::kRate;

namespace {

// Largest difference between two windows over [from, to) seconds.
int maxDifference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, double from, double to) {
    int worst = 0;
    for (auto i = static_cast<std::size_t>(from * kRate); i < static_cast<std::size_t>(to * kRate) && i < a.size() &&
                                                          i < b.size();
         ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

struct Case {
    const char* fixture;
    // Samples a stretch after a jump may sit off where the intact file has
    // it: containers with millisecond clocks (WebM) round each packet's time.
    int placementSlack;
};

class DamageTest : public ::testing::TestWithParam<Case> {};

TEST_P(DamageTest, ZeroedStretchStaysSilentAndTheRestIsInPlace) {
    const Case c = GetParam();
    brimlo::testing::ScratchDir dir;
    const auto copy = dir.copyOf(c.fixture).string();
    ASSERT_GT(captiontest::zeroAudioPayloads(copy, 0.8, 1.2), 3);

    QXCaptionAudioReader intact(brimlo::testing::fixturePath(c.fixture).string(), -1);
    QXCaptionAudioReader damaged(copy, -1);
    auto good = intact.readMonoPCMFromSeconds(0.0, 2.0);
    auto pcm = damaged.readMonoPCMFromSeconds(0.0, 2.0);
    ASSERT_TRUE(good.has_value());
    ASSERT_TRUE(pcm.has_value()) << damaged.lastError()->localizedDescription;
    EXPECT_EQ(pcm->size(), good->size());
    // Inside the damage: silence (or the near silence a decoder makes of
    // zeros it takes for valid data). Before it: the same samples. After it,
    // once the decoder has found its feet again: the same audio, in place.
    EXPECT_LT(captiontest::rms(*pcm, 0.9 * kRate, 1.1 * kRate), 50.0);
    EXPECT_LE(maxDifference(*pcm, *good, 0.1, 0.75), 2);
    const std::size_t from = 1.4 * kRate, to = 1.9 * kRate;
    EXPECT_GT(captiontest::rms(*pcm, from, to), 4000.0);
    EXPECT_LE(std::abs(captiontest::bestLag(*pcm, 0, from, to) - captiontest::bestLag(*good, 0, from, to)),
              c.placementSlack);
    if (c.placementSlack == 0) {
        EXPECT_LE(maxDifference(*pcm, *good, 1.4, 1.9), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, DamageTest,
                         ::testing::Values(Case{"h264_aac.mp4", 0}, Case{"h264_flac.mkv", 0},
                                           Case{"vp9_opus.webm", 8}, Case{"h264_ac3.mov", 0},
                                           Case{"mpeg4_mp3.avi", 0}),
                         [](const auto& info) {
                             std::string name = info.param.fixture;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(CaptionAudioDamage, WindowWithNothingButDamageFailsAndTheReaderGoesOn) {
    brimlo::testing::ScratchDir dir;
    const auto copy = dir.copyOf("h264_aac.mp4").string();
    ASSERT_GT(captiontest::zeroAudioPayloads(copy, 0.8, 1.2), 3);
    QXCaptionAudioReader reader(copy, -1);
    // Every packet of the window was lost: there is nothing to give.
    EXPECT_FALSE(reader.readMonoPCMFromSeconds(0.9, 0.2).has_value());
    ASSERT_TRUE(reader.lastError().has_value());
    EXPECT_EQ(reader.lastError()->code, AVERROR_INVALIDDATA);
    // The next window reads as usual.
    auto after = reader.readMonoPCMFromSeconds(1.4, 0.4);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), 6400u);
    EXPECT_FALSE(reader.lastError().has_value());
}

// Raw AC-3 keeps no times: the parser folds the damaged bytes into the frame
// before them and the rest of the stream moves up. The window still succeeds.
TEST(CaptionAudioDamage, DamagedRawStreamStillGivesAWindow) {
    brimlo::testing::ScratchDir dir;
    const auto copy = dir.copyOf("ac3.ac3").string();
    ASSERT_GT(captiontest::zeroAudioPayloads(copy, 0.8, 1.2), 3);
    QXCaptionAudioReader reader(copy, -1);
    auto pcm = reader.readMonoPCMFromSeconds(0.0, 2.0);
    ASSERT_TRUE(pcm.has_value()) << reader.lastError()->localizedDescription;
    EXPECT_GT(pcm->size(), 16000u);
}

}  // namespace
