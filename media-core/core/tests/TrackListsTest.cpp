// Track lists and their labels, the display-size probe and the feature tier.
#include "CoreTestFixture.hpp"

#include "core/policies/FeatureTier.hpp"
#include "core/tracks/TrackLists.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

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
    ASSERT_EQ(core->tracks().audioTrackList().size(), 3u);
    EXPECT_EQ(core->tracks().audioTrackList()[0].title, "Commentary \u00B7 lang.en \u00B7 AAC 2ch");
    EXPECT_EQ(core->tracks().audioTrackList()[1].title, "lang.fr \u00B7 AAC 2ch");
    EXPECT_EQ(core->tracks().audioTrackList()[2].title, "track.audioFmt 3 \u00B7 AC3 6ch");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(core->tracks().audioTrackList()[i].index, audioIndices[i]);
    ASSERT_EQ(core->tracks().subtitleTrackList().size(), 1u);
    EXPECT_EQ(core->tracks().subtitleTrackList()[0], (QXTrackEntry{3, "lang.fr"}));
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), 1);
    EXPECT_EQ(core->tracks().currentSubtitleTrackIndex(), 3);
    core->stop();
    EXPECT_TRUE(core->tracks().audioTrackList().empty());
    EXPECT_EQ(core->tracks().currentAudioTrackIndex(), -1);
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

TEST(DisplaySizeProbeTest, ReadsOnlyTheRegularFileItWasGiven) {
    brimlo::testing::ScratchDir scratch;
    auto probeAt = [](const std::filesystem::path& p) {
        return QXPlayerCore::probeDisplaySizeForURL(platform::Url::fileURL(p.string()));
    };
    // A playlist naming a playable file: the probe does not open it.
    const auto playlist = scratch.path() / "list.m3u8";
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n"
                            << brimlo::testing::fixturePath("h264_aac.ts").string() << "\n#EXT-X-ENDLIST\n";
    EXPECT_EQ(probeAt(playlist).width, 0);
    EXPECT_EQ(probeAt(scratch.path()).width, 0);  // a folder
    // A FIFO nobody writes to: the probe answers at once instead of waiting
    // for a writer. Should it wait, a writer opened here releases it.
    const auto fifo = scratch.path() / "pipe.mkv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto probe = std::async(std::launch::async, [&] { return probeAt(fifo); });
    const bool answered = probe.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) ::close(::open(fifo.c_str(), O_WRONLY));
    EXPECT_TRUE(answered);
    EXPECT_EQ(probe.get().width, 0);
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
