// What the completion of an open publishes besides the track lists: the
// information panel's rows and the HDR texts (the pure builder over a
// stream's description, and what a core publishes and a stop forgets), and
// the display link's rate. (The test bundle has no row titles: each row is
// keyed by its key.)
#include "CoreTestFixture.hpp"

#include "core/status/MediaInformation.hpp"

namespace coretest {
namespace {

// An HDR10+ stream in PQ with BT.2020 primaries. The bit rate of 0 stands for unknown, and
// rotation, mirroring and audio are left at their defaults so that tests can check how missing
// values are shown.
qx::MediaInfoInputs hdrStream() {
    qx::MediaInfoInputs in;
    in.codecShortName = "hevc";
    in.codecLongName = "H.265 / HEVC";
    in.width = 3840;
    in.height = 2160;
    in.fps = 24000.0 / 1001.0;
    in.bitRate = 0;
    in.primaries = 9;
    in.transfer = 16;
    in.bitDepth = 10;
    in.hdr10Plus = true;
    in.maxCll = 1000;
    in.maxFall = 400;
    in.containerName = "matroska,webm";
    return in;
}

// The builder tests use nothing of the fixture; the later ones need its cores and its view.
class MediaInformationTest : public CoreTest {};

// Missing values show in two ways: an unknown bit rate and a missing decoder keep their rows with
// a placeholder text, while rotation and audio get no row at all. The rate of 24000 / 1001 is
// 23.976, rounded to 23.98.
TEST_F(MediaInformationTest, RowsOfAnHdrStream) {
    const qx::MediaInformation info = qx::buildMediaInformation(hdrStream());
    const auto& r = info.rows;
    EXPECT_EQ(info.hdrDescription, "HDR10+");
    EXPECT_EQ(r.at("media.hdrFormat"), "HDR10+");
    EXPECT_EQ(r.at("media.codec"), "H.265 / HEVC");
    EXPECT_EQ(r.at("media.resolution"), "3840 \u00d7 2160");
    EXPECT_EQ(r.at("media.fps"), "23.98 fps");
    EXPECT_EQ(r.at("media.bitrate"), "media.value.unknown");
    EXPECT_EQ(r.at("media.primaries"), "BT.2020");
    EXPECT_EQ(r.at("media.trc"), "PQ (HDR10)");
    EXPECT_EQ(r.at("media.depth"), "10-bit");
    EXPECT_EQ(r.count("media.maxcll"), 1u);
    EXPECT_EQ(r.count("media.maxfall"), 1u);
    EXPECT_EQ(r.at("media.decoder"), "media.value.none");
    EXPECT_EQ(r.at("media.container"), "matroska,webm");
    EXPECT_EQ(r.count("media.rotation"), 0u);
    EXPECT_EQ(r.count("media.audio"), 0u);
    EXPECT_EQ(info.hdrCodecName, "HEVC");
    EXPECT_NE(info.hdrStaticDetail.find('\n'), std::string::npos);
}

TEST_F(MediaInformationTest, FormatNamesRotationAndLightLevels) {
    // Dolby Vision wins over the HDR10+ flag and the transfer, and the third argument is added
    // after the profile only when it is not 0. The HDR10+ flag does not override the transfer:
    // with 18 and 1 the names stay HLG and SDR.
    EXPECT_EQ(qx::hdrFormatName(true, 8, 1, false, 16), "Dolby Vision Profile 8.1");
    EXPECT_EQ(qx::hdrFormatName(true, 8, 0, false, 16), "Dolby Vision Profile 8");
    EXPECT_EQ(qx::hdrFormatName(true, 5, 0, true, 2), "Dolby Vision Profile 5");
    EXPECT_EQ(qx::hdrFormatName(false, 0, 0, false, 16), "HDR10");
    EXPECT_EQ(qx::hdrFormatName(false, 0, 0, true, 18), "HLG");
    EXPECT_EQ(qx::hdrFormatName(false, 0, 0, true, 1), "SDR");

    qx::MediaInfoInputs in = hdrStream();
    in.quarterTurns = 1;  // one quarter turn counter-clockwise
    in.maxCll = 0;
    in.bitRate = 8000000;
    auto info = qx::buildMediaInformation(in);
    // A quarter turn swaps width and height, and one turn counter-clockwise equals 270° clockwise.
    EXPECT_EQ(info.rows.at("media.resolution"), "2160 \u00d7 3840");
    EXPECT_EQ(info.rows.at("media.rotation"), "270°");
    EXPECT_EQ(info.rows.at("media.maxcll"), "media.value.maxcllUnknown");  // PQ without light levels
    // maxFall is still 400 here, but its row is left out once maxCll is 0.
    EXPECT_EQ(info.rows.count("media.maxfall"), 0u);
    EXPECT_EQ(info.rows.at("media.bitrate"), "8.0 Mbps");

    in.quarterTurns = 0;
    in.mirrored = true;
    in.transfer = 1;
    in.codecShortName = "foo";
    info = qx::buildMediaInformation(in);
    EXPECT_EQ(info.rows.at("media.rotation"), "media.value.mirrored");
    EXPECT_EQ(info.rows.count("media.maxcll"), 0u);  // SDR without light levels
    EXPECT_EQ(info.hdrCodecName, "FOO");
    // Primaries are named independently of the transfer: 9 still reads BT.2020 although transfer 1
    // has made the stream SDR.
    EXPECT_EQ(info.rows.at("media.primaries"), "BT.2020");
    in.primaries = 3;
    in.transfer = 19;
    info = qx::buildMediaInformation(in);
    EXPECT_EQ(info.rows.at("media.primaries"), "media.value.unspecified");
    EXPECT_EQ(info.rows.at("media.trc"), "media.value.unknown");
}

// A stop must leave the description without a value, which differs from the "SDR" of an open file.
// The same core then opens the audio-only file, so rows kept from the first one would be noticed.
TEST_F(MediaInformationTest, ACorePublishesItAfterTheOpenAndForgetsItWithTheStop) {
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    const auto rows = core->mediaStatus().mediaInfo();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.at("media.resolution"), "320 \u00d7 240");
    EXPECT_EQ(rows.at("media.fps"), "25.00 fps");
    EXPECT_NE(rows.at("media.container").find("mp4"), std::string::npos);
    EXPECT_EQ(rows.at("media.hdrFormat"), "SDR");
    EXPECT_EQ(rows.count("media.audio"), 1u);
    EXPECT_EQ(core->mediaStatus().hdrDescription(), "SDR");
    core->stop();
    EXPECT_TRUE(core->mediaStatus().mediaInfo().empty());
    EXPECT_FALSE(core->mediaStatus().hdrDescription().has_value());

    // An audio-only file has no rows.
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("flac.flac")));
    // Without this check the empty rows below could also come from an open that failed.
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_TRUE(core->mediaStatus().mediaInfo().empty());
    core->stop();
}

TEST_F(MediaInformationTest, TheDisplayLinkFollowsTheScreenWhenTheOpenCompletes) {
    struct Case {
        std::optional<QXScreenValues> screen;
        double rate;
    };
    // Without screen values, or with a screen rate of 0, the link falls back to 60.
    const Case cases[] = {{QXScreenValues{90.0, 1.0, 1.0}, 90.0}, {std::nullopt, 60.0}, {QXScreenValues{0.0, 1.0, 1.0}, 60.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        auto core = makeCore();
        // This only starts the open. The screen values have to change before settle lets it
        // complete, because the test is about which screen the completion reads.
        ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac.mp4").string()),
                                         0, nullptr));
        view->setScreenValues(c.screen);  // the window moved to another screen while the file opened
        ASSERT_TRUE(settle(*core));
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
        auto link = view->lastDisplayLink();
        ASSERT_NE(link, nullptr);
        EXPECT_DOUBLE_EQ(link->rate(), c.rate);
        // The link and the picture must agree on the rate, the fallback included.
        EXPECT_DOUBLE_EQ(core->picture().displayMaximumFps(), c.rate);
        core->stop();
    }
}

}  // namespace
}  // namespace coretest
