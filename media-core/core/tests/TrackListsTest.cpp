// Track lists and their labels, the display-size probe and the feature tier.
#include "CoreTestFixture.hpp"

#include "core/policies/FeatureTier.hpp"
#include "core/session/TrackLists.hpp"

namespace coretest {
namespace {

TEST(LanguageLabelTest, KnownCodesTakeTheirLabelOthersStayAsLowerCaseCodes) {
    coretest::useTestHostBundle();  // labels show as their keys
    // The test bundle has no texts: a known code shows its label key.
    EXPECT_EQ(qx::languageLabel("ENG"), "lang.en");
    EXPECT_EQ(qx::languageLabel("fre"), "lang.fr");
    EXPECT_EQ(qx::languageLabel("chs"), "lang.zhHans");
    EXPECT_EQ(qx::languageLabel("und"), "lang.unknown");
    EXPECT_EQ(qx::languageLabel("NLD"), "nld");
    EXPECT_EQ(qx::languageLabel(""), "");
}

TEST_F(CoreTest, AMultiLanguageFileListsItsTracksWithLabelsAndCodecs) {
    auto core = makeCore({}, false);  // not a preview: subtitles are selected
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("multilang.mkv")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    const int audioIndices[] = {1, 2, 4};
    // The channel format text is missing from the test bundle: its fallback names codec and channels.
    ASSERT_EQ(core->audioTrackList().size(), 3u);
    EXPECT_EQ(core->audioTrackList()[0].title, "Commentary \u00B7 lang.en \u00B7 AAC 2ch");
    EXPECT_EQ(core->audioTrackList()[1].title, "lang.fr \u00B7 AAC 2ch");
    EXPECT_EQ(core->audioTrackList()[2].title, "track.audioFmt 3 \u00B7 AC3 6ch");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(core->audioTrackList()[i].index, audioIndices[i]);
    ASSERT_EQ(core->subtitleTrackList().size(), 1u);
    EXPECT_EQ(core->subtitleTrackList()[0], (QXTrackEntry{3, "lang.fr"}));
    EXPECT_EQ(core->currentAudioTrackIndex(), 1);
    EXPECT_EQ(core->currentSubtitleTrackIndex(), 3);
    core->stop();
    EXPECT_TRUE(core->audioTrackList().empty());
    EXPECT_EQ(core->currentAudioTrackIndex(), -1);
}

TEST(DisplaySizeProbeTest, SizesOfVideoFilesAndZeroOtherwise) {
    auto probe = [](const std::string& name, const QXProbeCancellationToken* token = nullptr) {
        return QXPlayerCore::probeDisplaySizeForURL(
            platform::Url::fileURL(brimlo::testing::fixturePath(name).string()), token);
    };
    EXPECT_EQ(probe("h264_aac.mp4").width, 320);
    EXPECT_EQ(probe("h264_aac.mp4").height, 240);
    EXPECT_EQ(probe("aac.aac").width, 0);
    brimlo::testing::ScratchDir scratch;
    EXPECT_EQ(QXPlayerCore::probeDisplaySizeForURL(platform::Url::fileURL((scratch.path() / "missing.mkv").string()))
                  .width,
              0);
    QXProbeCancellationToken token;
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(probe("h264_aac.mp4", &token).width, 0);
}

TEST(FeatureTierTest, OnlyAutomationModeCanAskForTheCompatibilityTier) {
    EXPECT_FALSE(qx::featureTierFromRule(true, "compat", true));
    EXPECT_TRUE(qx::featureTierFromRule(true, "full", true));
    EXPECT_TRUE(qx::featureTierFromRule(false, "compat", true));
    EXPECT_TRUE(qx::featureTierFromRule(true, nullptr, true));
    EXPECT_FALSE(qx::featureTierFromRule(false, nullptr, false));
    EXPECT_EQ(QXPlayerCore::fullFeatureTier(), QXPlayerCore::fullFeatureTier());
}

}  // namespace
}  // namespace coretest
