// The open-time checks as the demuxer runs them: a damaged copy opens, the
// check plans its patch, the demuxer reopens in place over it and reports
// the repair; the file itself is never written.
#include "repair/ContainerRepairs.hpp"

#include "demux/tests/DemuxDriver.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using brimlo::testing::ScratchDir;

const qx::StreamInfo* videoStream(qx::Demuxer& demuxer) {
    for (const auto& s : demuxer.streams())
        if (s.codecType == 0) return &s;  // AVMEDIA_TYPE_VIDEO
    return nullptr;
}

class OpenTimeChecks : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

TEST_F(OpenTimeChecks, Mp4CodecTagRepairedBeforePlayback) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac.mp4");
    const auto bytes = brimlo::testing::readFile(path);
    // The video sample entry's FourCC (the file type box names "avc1" too).
    const std::string s(bytes.begin(), bytes.end());
    const auto at = s.find("avc1", s.find("stsd"));
    ASSERT_NE(at, std::string::npos);
    brimlo::testing::patchFile(path, at, {'m', 'p', '4', 'v'});
    const auto before = brimlo::testing::readFile(path);

    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(path.string());
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(driver.demuxer().openRecoveryKind(), "mp4-codec-tag");
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events[0].text.rfind("MP4 元数据自相矛盾，候选恢复 mp4-codec-tag：sample entry 'mp4v'", 0), 0u)
        << outcome.events[0].text;
    const auto* video = videoStream(driver.demuxer());
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->decoderName, "h264");
    EXPECT_GT(driver.readAll().packets, 0);
    EXPECT_EQ(brimlo::testing::readFile(path), before);
}

TEST_F(OpenTimeChecks, MatroskaTrackNumberRestoredByHeaderCrc) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_flac.mkv");
    const auto bytes = brimlo::testing::readFile(path);
    // The first TrackNumber element inside Tracks: D7 81 01 after the Tracks ID.
    const std::string s(bytes.begin(), bytes.end());
    std::size_t tracks = std::string::npos;
    for (std::size_t at = s.find("\x16\x54\xAE\x6B"); at != std::string::npos; at = s.find("\x16\x54\xAE\x6B", at + 1))
        tracks = at;  // the last match: the element itself, after the seek entries naming it
    ASSERT_NE(tracks, std::string::npos);
    const auto number = s.find("\xD7\x81\x01", tracks);
    ASSERT_NE(number, std::string::npos);
    brimlo::testing::patchFile(path, number + 2, {0x03});

    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(path.string());
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(driver.demuxer().openRecoveryKind(), "mkv-header-crc-TrackNumber");
    EXPECT_GT(driver.readAll().packets, 0);
    EXPECT_EQ(brimlo::testing::readFile(path)[number + 2], 0x03);
}

}  // namespace
