// Proves the whole chain: our FFmpeg build is the one linked, it carries only
// the components we allow, and it reads the fixtures made at build time.
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <map>
#include <ostream>
#include <set>
#include <string>

namespace {

TEST(FFmpegBuild, IsOurBuildWithOnlyTheAllowedComponents) {
    // avcodec_version() answers from the library linked in, not from the headers, so a different
    // FFmpeg picked up at link time shows here.
    EXPECT_EQ(avcodec_version(), AV_VERSION_INT(62, 28, 102));

    int demuxers = 0, muxers = 0, encoders = 0, decoders = 0;
    // The iterators keep their position in this pointer. It must be null before each list, or the
    // next count would start partway through.
    void* it = nullptr;
    while (av_demuxer_iterate(&it)) ++demuxers;
    it = nullptr;
    while (av_muxer_iterate(&it)) ++muxers;
    it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it)) (av_codec_is_encoder(c) ? encoders : decoders)++;
    // Exact counts, so a component added to the build fails the test as well as one lost.
    EXPECT_EQ(demuxers, 36);
    EXPECT_EQ(muxers, 0);
    EXPECT_EQ(encoders, 0);
    EXPECT_EQ(decoders, 86);

    std::set<std::string> inputs, outputs;
    void* opaque = nullptr;
    while (const char* name = avio_enum_protocols(&opaque, 0)) inputs.insert(name);
    opaque = nullptr;
    while (const char* name = avio_enum_protocols(&opaque, 1)) outputs.insert(name);
    EXPECT_EQ(inputs, std::set<std::string>{"file"});
    EXPECT_TRUE(outputs.empty() || outputs == std::set<std::string>{"file"});
}

struct PacketCount {
    const char* fixture;
    int videoPackets;  // -1: the file has no video stream
    bool hasAudio;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in PacketCount's namespace.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const PacketCount& p, std::ostream* os) { *os << p.fixture; }

class FFmpegReadsFixture : public ::testing::TestWithParam<PacketCount> {};

TEST_P(FFmpegReadsFixture, CountsPacketsPerStream) {
    const PacketCount& want = GetParam();
    auto path = brimlo::testing::fixturePath(want.fixture);

    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0) << path;
    // Packets read while probing are buffered and handed out again by av_read_frame, so the counts
    // below still start at the first packet.
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);

    std::map<AVMediaType, int> packets;
    AVPacket* pkt = av_packet_alloc();
    int rc;
    while ((rc = av_read_frame(fmt, pkt)) >= 0) {
        packets[fmt->streams[pkt->stream_index]->codecpar->codec_type]++;
        av_packet_unref(pkt);
    }
    // The loop ends on any negative code; this tells the end of the file from a read error that
    // cut the count short.
    EXPECT_EQ(rc, AVERROR_EOF);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);

    if (want.videoPackets >= 0) {
        EXPECT_EQ(packets[AVMEDIA_TYPE_VIDEO], want.videoPackets);
    } else {
        // count() looks the key up without inserting it, as operator[] would.
        EXPECT_EQ(packets.count(AVMEDIA_TYPE_VIDEO), 0u);
    }
    // False leaves the audio unchecked; it doesn't demand that there is none.
    if (want.hasAudio) {
        EXPECT_GT(packets[AVMEDIA_TYPE_AUDIO], 0);
    }
}

// Every clip holds 2 s at 25 fps: 50 pictures.
INSTANTIATE_TEST_SUITE_P(Corpus, FFmpegReadsFixture,
    ::testing::Values(
        PacketCount{"h264_aac.mp4", 50, true},
        PacketCount{"h264_aac_frag.mp4", 50, true},
        PacketCount{"hevc10_eac3.mkv", 50, true},
        PacketCount{"av1_opus.webm", 50, true},
        PacketCount{"h264_ac3.m2ts", 50, true},
        PacketCount{"mpeg2_mp2.mpg", 50, true},
        PacketCount{"theora_vorbis.ogg", 50, true},
        PacketCount{"wmv2_wmav2.asf", 50, true},
        PacketCount{"rv20_ac3.rm", 50, true},
        PacketCount{"aac.aac", -1, true}),
    [](const auto& info) { return brimlo::testing::testNameOf(info.param.fixture); });

}  // namespace
