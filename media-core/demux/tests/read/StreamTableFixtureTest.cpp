// Stream tables of the media corpus: kinds, chosen streams, descriptions, the
// timeline origin of the MPEG-TS clips, analysis and the publications.
#include "demux/Demuxer.hpp"
#include "demux/TsPcrPublication.hpp"

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

using brimlo::testing::fixturePath;

struct TableCase {
    const char* fixture;
    int videos, audios, subtitles;  // streams of each kind
    int video, audio, subtitle;     // chosen streams
    bool shiftedOrigin;             // the container starts its clock late (MPEG-TS)
};

int countKind(const qx::Demuxer& d, int kind) {
    int n = 0;
    for (const auto& s : d.streams()) n += s.codecType == kind;
    return n;
}

class FixtureTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(FixtureTable, StreamTableAndChoice) {
    const TableCase& c = GetParam();
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath(c.fixture), false), 0);
    ASSERT_EQ(d.streams().size(), d.formatContext()->nb_streams);
    for (std::size_t i = 0; i < d.streams().size(); ++i) EXPECT_EQ(d.streams()[i].index, static_cast<int>(i));
    EXPECT_EQ(countKind(d, AVMEDIA_TYPE_VIDEO), c.videos);
    EXPECT_EQ(countKind(d, AVMEDIA_TYPE_AUDIO), c.audios);
    EXPECT_EQ(countKind(d, AVMEDIA_TYPE_SUBTITLE), c.subtitles);
    EXPECT_EQ(d.videoIndex(), c.video);
    EXPECT_EQ(d.audioIndex(), c.audio);
    EXPECT_EQ(d.subtitleIndex(), c.subtitle);
    if (c.subtitle >= 0) {
        EXPECT_TRUE(d.streams()[c.subtitle].textSubtitle);
    }

    // Complete parameters from analysis (as the core asks for them) leave the
    // choice as it was and complete the descriptions.
    ASSERT_EQ(d.analyzeStreams(), 0);
    EXPECT_TRUE(d.streamsAnalysed());
    EXPECT_EQ(d.videoIndex(), c.video);
    EXPECT_EQ(d.audioIndex(), c.audio);
    EXPECT_EQ(d.subtitleIndex(), c.subtitle);
    if (c.video >= 0) {
        const qx::StreamInfo& v = d.streams()[c.video];
        EXPECT_EQ(v.width, 320);
        EXPECT_EQ(v.height, 240);
        EXPECT_NEAR(v.fps, 25.0, 0.01);
        EXPECT_FALSE(v.decoderName.empty());
    }
    if (c.audio >= 0) {
        const qx::StreamInfo& a = d.streams()[c.audio];
        EXPECT_EQ(a.channels, 2);
        EXPECT_EQ(a.channelLayout, "stereo");  // never "2 channels", repeating the count
        EXPECT_FALSE(a.decoderName.empty());
    }
    if (c.shiftedOrigin) {  // known once analysed
        // The transport stream clock starts late; the table measures from the origin.
        EXPECT_GE(d.timelineOriginUs(), 1000000);
        for (const auto& s : d.streams()) {
            EXPECT_GE(s.startUs, 0);
            EXPECT_LT(s.startUs, 500000);
        }
    } else {
        EXPECT_LT(d.timelineOriginUs(), 200000);
    }
    EXPECT_EQ(d.alternateVideoStream(c.video), -1);  // one video stream: no alternate
    EXPECT_EQ(d.alternateVideoStream(-1), c.video);

}

const TableCase kTables[] = {
    {"h264_aac.mp4", 1, 1, 0, 0, 1, -1, false},
    {"h264_aac_frag.mp4", 1, 1, 0, 0, 1, -1, false},
    {"hevc10_eac3.mkv", 1, 1, 0, 0, 1, -1, false},
    {"h264_aac.ts", 1, 1, 0, 0, 1, -1, true},
    {"h264_ac3.m2ts", 1, 1, 0, 0, 1, -1, true},
    {"hevc_aac.ts", 1, 1, 0, 0, 1, -1, true},
    {"h264_srt_ass.mkv", 1, 1, 2, 0, 1, 2, false},
    {"h264_movtext.mp4", 1, 1, 1, 0, 1, 2, false},
    {"vp9_webvtt.webm", 1, 1, 1, 0, 1, 2, false},
    {"theora_vorbis.ogg", 1, 1, 0, 0, 1, -1, false},
    {"wmv2_wmav2.asf", 1, 1, 0, 0, 1, -1, false},
    {"h264.h264", 1, 0, 0, 0, -1, -1, false},
    {"flac.flac", 0, 1, 0, -1, 0, -1, false},
};

INSTANTIATE_TEST_SUITE_P(Corpus, FixtureTable, ::testing::ValuesIn(kTables), [](const auto& info) {
    std::string name = info.param.fixture;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

TEST(StreamTableFixture, DescriptionsOfTenBitAndDuration) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("hevc10_eac3.mkv"), true), 0);
    EXPECT_EQ(d.streams()[d.videoIndex()].bitDepth, 10);
    EXPECT_EQ(d.streams()[d.videoIndex()].decoderName, "hevc");
    EXPECT_GT(d.durationUs(), 1900000);
    EXPECT_LT(d.durationUs(), 2200000);
}

TEST(StreamTableFixture, CloseEmptiesTableAndPublications) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_aac.ts"), false), 0);
    auto ids = d.tsPcrIdentities();
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ((*ids)[0].pcrPid, (*ids)[1].pcrPid);
    EXPECT_GE((*ids)[0].pmtPid, 16);
    d.markAltVideoReopening();
    EXPECT_EQ(d.alternateVideoStream(-1), -2);
    d.publishAltVideoCandidates();
    EXPECT_EQ(d.alternateVideoStream(-1), 0);
    // Reads over an unchanged program set publish nothing again: the list
    // handed out is still the one published.
    AVPacket* pkt = av_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    for (int i = 0; i < 32 && d.readPacket(pkt) == 1; ++i) av_packet_unref(pkt);
    av_packet_free(&pkt);
    EXPECT_EQ(d.tsPcrIdentities(), ids);
    qx::TsPcrPublication again;
    EXPECT_TRUE(again.publish(d.formatContext(), true, false));
    EXPECT_FALSE(again.publish(d.formatContext(), true, false));  // unchanged program set
    EXPECT_TRUE(again.publish(d.formatContext(), true, true));

    d.close();
    EXPECT_TRUE(d.streams().empty());
    EXPECT_EQ(d.videoIndex(), -1);
    EXPECT_EQ(d.subtitleIndex(), -1);
    EXPECT_EQ(d.timelineOriginUs(), 0);
    EXPECT_EQ(d.alternateVideoStream(-1), -1);
    EXPECT_FALSE(d.tsPcrIdentities());
    EXPECT_EQ(ids->size(), 2u);  // a list handed out stays valid
}

TEST(StreamTableFixture, ExcludedVideoStreamIsNotChosenNorAlternate) {
    qx::Demuxer d;
    d.setExcludedVideoStreams({0});
    ASSERT_EQ(d.open(fixturePath("h264_aac.mp4"), false), 0);
    EXPECT_EQ(d.videoIndex(), -1);
    EXPECT_EQ(d.audioIndex(), 1);
    EXPECT_EQ(d.alternateVideoStream(-1), -1);
}

TEST(StreamTableFixture, SourceIdentityOfTheOpenFile) {
    qx::Demuxer d;
    std::uint64_t dev = 7, ino = 7;
    std::int64_t size = 7, mtime = 7;
    EXPECT_FALSE(d.openSourceIdentity(dev, ino, size, mtime));
    EXPECT_EQ(dev, 7u);  // untouched without a source

    const auto path = fixturePath("h264_aac.mp4");
    ASSERT_EQ(d.open(path, false), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_TRUE(d.openSourceIdentity(dev, ino, size, mtime));
    EXPECT_EQ(dev, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(ino, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(size, st.st_size);
    EXPECT_EQ(mtime, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
    d.close();
    EXPECT_FALSE(d.openSourceIdentity(dev, ino, size, mtime));
}

TEST(StreamTableFixture, AnalysisWithoutInput) {
    qx::Demuxer d;
    EXPECT_EQ(d.analyzeStreams(), AVERROR(EINVAL));
    EXPECT_EQ(d.analyzeInputOnce(nullptr), AVERROR(EINVAL));
}

}  // namespace

namespace {

// A Matroska clip whose first subtitle track is relabelled as PGS (zero-padded
// to the same length): the track has no picture size.
std::filesystem::path pgsCopy(const brimlo::testing::ScratchDir& dir) {
    const auto path = dir.copyOf("h264_srt_ass.mkv");
    auto bytes = brimlo::testing::readFile(path);
    const std::string text = "S_TEXT/UTF8";
    auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    EXPECT_NE(at, bytes.end());
    const std::string pgs("S_HDMV/PGS\0", 11);
    std::copy(pgs.begin(), pgs.end(), at);
    brimlo::testing::writeFile(path, bytes);
    return path;
}

TEST(StreamAnalysis, PgsTrackWithoutSizeIsFilledDuringAnalysisOnly) {
    brimlo::testing::ScratchDir dir;
    const auto path = pgsCopy(dir);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, false), 0);
    AVCodecParameters* pgs = d.formatContext()->streams[2]->codecpar;
    ASSERT_EQ(pgs->codec_id, AV_CODEC_ID_HDMV_PGS_SUBTITLE);
    ASSERT_EQ(pgs->width, 0);
    std::size_t filled = 0;
    EXPECT_EQ(d.analyzeInputOnce(&filled), 0);
    EXPECT_EQ(filled, 1u);
    EXPECT_EQ(pgs->width, 0);  // taken back: analysis found no size
    EXPECT_EQ(pgs->height, 0);
    // One analysis per context: the second call answers from the cache.
    EXPECT_EQ(d.analyzeInputOnce(&filled), 0);
    EXPECT_EQ(filled, 0u);
    // Only text subtitles are chosen: the ASS track, not the PGS one.
    ASSERT_EQ(d.analyzeStreams(), 0);
    EXPECT_EQ(d.subtitleIndex(), 3);
    EXPECT_FALSE(d.streams()[2].textSubtitle);
}

}  // namespace
