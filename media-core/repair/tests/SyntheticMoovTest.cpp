// The synthetic movie box: its fields and sample tables for the track shapes
// the carvers produce, and a file whose movie box is nothing but the writer's
// output opening in our FFmpeg build with every frame where the box says.
#include "repair/SyntheticMoov.hpp"

#include "io/Mp4BoxParser.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/ByteOrder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t be32(const Bytes& b, std::size_t at) { return qxresil::readBe32(b.data() + at); }
std::uint32_t be16(const Bytes& b, std::size_t at) { return platform::readBe16(b.data() + at); }

// The offset of the box reached by the path of types (each looked for among
// the children of the one before), or npos. stsd's entries follow 8 bytes of
// version, flags and count.
std::size_t findBox(const Bytes& b, std::initializer_list<const char*> path) {
    std::size_t begin = 0, end = b.size();
    std::size_t found = std::string::npos;
    const char* parent = "";
    for (const char* type : path) {
        if (std::strcmp(parent, "stsd") == 0) begin += 8;
        found = std::string::npos;
        for (std::size_t at = begin; at + 8 <= end;) {
            const std::uint32_t size = be32(b, at);
            if (size < 8 || at + size > end) return std::string::npos;
            if (std::memcmp(b.data() + at + 4, type, 4) == 0) {
                found = at;
                break;
            }
            at += size;
        }
        if (found == std::string::npos) return found;
        begin = found + 8;
        end = found + be32(b, found);
        parent = type;
    }
    return found;
}

std::size_t stbl(const Bytes& b, const char* child) { return findBox(b, {"moov", "trak", "mdia", "minf", "stbl", child}); }

qxresil::CarvedVideoTrack proresTrack(std::size_t frames) {
    qxresil::CarvedVideoTrack t;
    for (std::size_t i = 0; i < frames; ++i) t.frames.push_back({1000 + static_cast<std::int64_t>(i) * 500, 500});
    t.width = 1920;
    t.height = 1080;
    std::memcpy(t.sampleEntryType, "apch", 5);
    t.frameRateNum = 24000;
    t.frameRateDen = 1001;
    t.codecName = "prores";
    return t;
}

TEST(SyntheticMoov, ProResPairHasPlainTables) {
    Bytes moov;
    qxresil::writeSyntheticMoov(moov, proresTrack(2));
    ASSERT_FALSE(moov.empty());
    EXPECT_EQ(be32(moov, 0), moov.size());

    const std::size_t mvhd = findBox(moov, {"moov", "mvhd"});
    ASSERT_NE(mvhd, std::string::npos);
    EXPECT_EQ(be32(moov, mvhd), 108u);
    EXPECT_EQ(be32(moov, mvhd + 20), 24000u);
    EXPECT_EQ(be32(moov, mvhd + 24), 2002u);
    EXPECT_EQ(be32(moov, mvhd + 104), 2u);  // next_track_ID
    const std::size_t tkhd = findBox(moov, {"moov", "trak", "tkhd"});
    EXPECT_EQ(be32(moov, tkhd), 92u);
    EXPECT_EQ(be32(moov, tkhd + 8) & 0xFFFFFF, 0x0Fu);
    EXPECT_EQ(be32(moov, tkhd + 28), 2002u);
    EXPECT_EQ(be32(moov, tkhd + 84), 1920u << 16);
    EXPECT_EQ(be32(moov, tkhd + 88), 1080u << 16);
    const std::size_t mdhd = findBox(moov, {"moov", "trak", "mdia", "mdhd"});
    EXPECT_EQ(be32(moov, mdhd + 20), 24000u);
    EXPECT_EQ(be32(moov, mdhd + 24), 2002u);
    EXPECT_EQ(be16(moov, mdhd + 28), 0x55C4u);
    const std::size_t hdlr = findBox(moov, {"moov", "trak", "mdia", "hdlr"});
    EXPECT_EQ(std::string(moov.begin() + static_cast<long>(hdlr) + 16, moov.begin() + static_cast<long>(hdlr) + 20),
              "vide");

    const std::size_t stts = stbl(moov, "stts");
    EXPECT_EQ(be32(moov, stts + 12), 1u);
    EXPECT_EQ(be32(moov, stts + 16), 2u);
    EXPECT_EQ(be32(moov, stts + 20), 1001u);
    EXPECT_EQ(stbl(moov, "stss"), std::string::npos);
    EXPECT_EQ(stbl(moov, "ctts"), std::string::npos);
    const std::size_t stsz = stbl(moov, "stsz");
    EXPECT_EQ(be32(moov, stsz + 16), 2u);
    EXPECT_EQ(be32(moov, stsz + 20), 500u);
    const std::size_t co64 = stbl(moov, "co64");
    EXPECT_EQ(be32(moov, co64 + 12), 2u);
    EXPECT_EQ(qxresil::readBe64(moov.data() + co64 + 24), 1500u);
    const std::size_t entry = findBox(moov, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "apch"});
    ASSERT_NE(entry, std::string::npos);
    EXPECT_EQ(be32(moov, entry), 86u);
}

TEST(SyntheticMoov, DurationsSaturateWhileSttsKeepsTheDelta) {
    struct Case {
        std::size_t frames;
        std::uint32_t delta;
        std::uint32_t duration;
    };
    for (const Case c : {Case{200000, 1001, 200200000u}, Case{200000, 0x10000000u, 0xFFFFFFFFu}}) {
        auto track = proresTrack(c.frames);
        track.frameRateDen = c.delta;
        Bytes moov;
        qxresil::writeSyntheticMoov(moov, track);
        EXPECT_EQ(be32(moov, findBox(moov, {"moov", "mvhd"}) + 24), c.duration);
        EXPECT_EQ(be32(moov, findBox(moov, {"moov", "trak", "tkhd"}) + 28), c.duration);
        EXPECT_EQ(be32(moov, findBox(moov, {"moov", "trak", "mdia", "mdhd"}) + 24), c.duration);
        const std::size_t stts = stbl(moov, "stts");
        EXPECT_EQ(be32(moov, stts + 16), c.frames);
        EXPECT_EQ(be32(moov, stts + 20), c.delta);
        // 12 bytes per frame in stsz and co64.
        EXPECT_EQ(be32(moov, stbl(moov, "stsz")), 20 + 4 * c.frames);
        EXPECT_EQ(be32(moov, stbl(moov, "co64")), 16 + 8 * c.frames);
    }
}

TEST(SyntheticMoov, SyncListBecomesStssOnlyWhenItLeavesFramesOut) {
    auto track = proresTrack(90);
    track.syncFrames = {0, 30, 60};
    Bytes moov;
    qxresil::writeSyntheticMoov(moov, track);
    const std::size_t stss = stbl(moov, "stss");
    ASSERT_NE(stss, std::string::npos);
    EXPECT_EQ(be32(moov, stss + 12), 3u);
    EXPECT_EQ(be32(moov, stss + 16), 1u);
    EXPECT_EQ(be32(moov, stss + 20), 31u);
    EXPECT_EQ(be32(moov, stss + 24), 61u);

    track = proresTrack(3);
    track.syncFrames = {0, 1, 2};
    qxresil::writeSyntheticMoov(moov, track);
    EXPECT_EQ(stbl(moov, "stss"), std::string::npos);
}

TEST(SyntheticMoov, CompositionOffsetsAreWrittenAsRuns) {
    auto track = proresTrack(6);
    track.compositionOffsets = {0, 0, 2, 2, 2, -1};
    Bytes moov;
    qxresil::writeSyntheticMoov(moov, track);
    const std::size_t ctts = stbl(moov, "ctts");
    ASSERT_NE(ctts, std::string::npos);
    EXPECT_EQ(moov[ctts + 8], 1);  // version 1: signed
    EXPECT_EQ(be32(moov, ctts + 12), 3u);
    const std::uint32_t runs[] = {2, 0, 3, 2, 1, 0xFFFFFFFFu};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(be32(moov, ctts + 16 + 4 * i), runs[i]) << i;
    // stbl order: stsd, stts, ctts, stsc.
    EXPECT_LT(stbl(moov, "stts"), ctts);
    EXPECT_LT(ctts, stbl(moov, "stsc"));

    track.compositionOffsets.pop_back();
    qxresil::writeSyntheticMoov(moov, track);
    EXPECT_TRUE(moov.empty());
}

TEST(SyntheticMoov, ConfigurationBoxClosesTheSampleEntry) {
    auto track = proresTrack(2);
    std::memcpy(track.sampleEntryType, "avc1", 5);
    track.configBox = qxresil::makeBox("avcC", {1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0});
    Bytes moov;
    qxresil::writeSyntheticMoov(moov, track);
    const std::size_t entry = findBox(moov, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1"});
    ASSERT_NE(entry, std::string::npos);
    EXPECT_EQ(be32(moov, entry), 86u + track.configBox.size());
    EXPECT_TRUE(std::equal(track.configBox.begin(), track.configBox.end(), moov.begin() + static_cast<long>(entry) + 86));
}

// ftyp, an mdat of Motion JPEG-sized frames of distinct lengths, then the
// writer's moov: FFmpeg reads every frame, in order, with the sizes and
// times the box gives.
TEST(SyntheticMoov, OurFfmpegOpensTheWritersMovieBox) {
    Bytes file = qxresil::makeBox("ftyp", {'q', 't', ' ', ' ', 0, 0, 2, 0, 'q', 't', ' ', ' '});
    qxresil::CarvedVideoTrack track;
    Bytes payload;
    const std::int64_t mdatPayload = static_cast<std::int64_t>(file.size()) + 8;
    for (std::uint32_t i = 0; i < 10; ++i) {
        const std::uint32_t size = 100 + 7 * i;
        track.frames.push_back({mdatPayload + static_cast<std::int64_t>(payload.size()), size});
        payload.insert(payload.end(), size, static_cast<std::uint8_t>(i));
    }
    const Bytes mdat = qxresil::makeBox("mdat", payload);
    file.insert(file.end(), mdat.begin(), mdat.end());
    track.width = 320;
    track.height = 240;
    std::memcpy(track.sampleEntryType, "jpeg", 5);
    track.frameRateNum = 25;
    track.frameRateDen = 1;
    track.codecName = "mjpeg";
    Bytes moov;
    qxresil::writeSyntheticMoov(moov, track);
    file.insert(file.end(), moov.begin(), moov.end());

    brimlo::testing::ScratchDir dir;
    const auto path = dir.path() / "synthetic.mov";
    brimlo::testing::writeFile(path, file);
    AVFormatContext* ctx = nullptr;
    ASSERT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(ctx->nb_streams, 1u);
    const AVStream* st = ctx->streams[0];
    EXPECT_EQ(st->codecpar->codec_id, AV_CODEC_ID_MJPEG);
    EXPECT_EQ(st->codecpar->width, 320);
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, 25);
    AVPacket* pkt = av_packet_alloc();
    std::uint32_t n = 0;
    while (av_read_frame(ctx, pkt) >= 0) {
        if (n < 10) {
            EXPECT_EQ(pkt->size, static_cast<int>(100 + 7 * n));
            EXPECT_EQ(pkt->pts, n);
            EXPECT_EQ(pkt->pos, track.frames[n].offset);
            EXPECT_EQ(pkt->data[0], n);
        }
        ++n;
        av_packet_unref(pkt);
    }
    EXPECT_EQ(n, 10u);
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
}

}  // namespace
