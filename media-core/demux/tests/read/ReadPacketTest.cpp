// Packet reading of the chosen streams to the end of the file: the whole
// corpus, pushed-back packets, stream discards, the replay discard records,
// and damaged copies that must still read to a clean end of file.
#include "ReadFixture.hpp"

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

namespace {

using brimlo::testing::fixturePath;
using brimlo::testing::ScratchDir;
using qxtest::readToEnd;

// Every clip of the corpus has 50 video frames and 2 s of audio.
constexpr int kVideoFrames = 50;
constexpr std::int64_t kClipUs = 2000000;

std::string testName(std::string name) {
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

std::int64_t toUs(const qx::Demuxer& d, int stream, std::int64_t ts) {
    return av_rescale_q(ts, d.formatContext()->streams[stream]->time_base, AV_TIME_BASE_Q);
}

class Corpus : public ::testing::TestWithParam<const char*> {};

TEST_P(Corpus, ReadsChosenStreamsToTheEnd) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath(GetParam()), false), 0);
    ASSERT_EQ(d.analyzeStreams(), 0);
    const int v = d.videoIndex(), a = d.audioIndex();
    ASSERT_TRUE(v >= 0 || a >= 0);
    d.applyStreamDiscard(v, a);
    const qxtest::ReadTally t = readToEnd(d);
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.errors, 0);
    EXPECT_TRUE(d.endOfStream());
    if (v >= 0) {
        EXPECT_EQ(t.count(v), kVideoFrames);
    }
    if (a >= 0) {
        std::int64_t lastUs = INT64_MIN;
        for (const auto& p : t.packets)
            if (p.stream == a && p.pts != AV_NOPTS_VALUE) lastUs = std::max(lastUs, toUs(d, a, p.pts));
        EXPECT_GT(lastUs, kClipUs - 200000) << "audio ends early";
        EXPECT_LT(lastUs, kClipUs + 200000);
    }
    for (const auto& p : t.packets) EXPECT_FALSE(p.discarded);
    EXPECT_GT(d.deliveryPos(), 0);
    EXPECT_GT(d.maxContentEnd(), 0);

    // End of stream is reported again on the next call.
    qxtest::PacketPtr pkt = qxtest::makePacket();
    EXPECT_EQ(d.readPacket(pkt.get()), 0);
}

const char* const kCorpus[] = {
    "h264_aac.mp4",     "h264_aac_faststart.mp4", "h264_aac_frag.mp4", "hevc_aac.mp4",     "prores_pcm.mov",
    "h264_ac3.mov",     "hevc10_eac3.mkv",        "h264_flac.mkv",     "vp9_opus.webm",    "av1_opus.webm",
    "h264_aac.ts",      "h264_ac3.m2ts",          "hevc_aac.ts",       "mpeg2_mp2.mpg",    "theora_vorbis.ogg",
    "mpeg4_mp3.avi",    "mjpeg_pcm.avi",          "wmv2_wmav2.asf",    "h264_aac.flv",     "rv20_ac3.rm",
    "h264.h264",        "hevc.hevc",              "av1.ivf",           "av1.obu",          "aac.aac",
    "ac3.ac3",          "eac3.eac3",              "flac.flac",         "opus.opus",        "vorbis.ogg",
    "mp3.mp3",          "pcm.wav",                "h264_srt_ass.mkv",  "h264_movtext.mp4", "vp9_webvtt.webm",
};

INSTANTIATE_TEST_SUITE_P(All, Corpus, ::testing::ValuesIn(kCorpus),
                         [](const auto& info) { return testName(info.param); });

TEST(ReadPacket, TimelineShiftStartsTransportStreamsAtZero) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_aac.ts"), true), 0);
    ASSERT_GT(d.timelineOriginUs(), 0);
    const int v = d.videoIndex();
    const qxtest::ReadTally t = readToEnd(d);
    std::int64_t minPts = INT64_MAX, minDts = INT64_MAX, maxPts = INT64_MIN;
    for (const auto& p : t.packets) {
        if (p.stream != v) continue;
        minPts = std::min(minPts, toUs(d, v, p.pts));
        maxPts = std::max(maxPts, toUs(d, v, p.pts));
        minDts = std::min(minDts, toUs(d, v, p.dts));
    }
    EXPECT_GE(minPts, 0);
    EXPECT_LT(minPts, 100000);
    EXPECT_LT(minDts, 0);  // B-frames: decoding starts before zero on the shifted clock
    EXPECT_NEAR(static_cast<double>(maxPts), 1960000.0, 100000.0);
    EXPECT_GT(d.readRecoveryForTesting().tsPs.keyIntervalUs, 900000);  // a keyframe every 25 frames
    EXPECT_LT(d.readRecoveryForTesting().tsPs.keyIntervalUs, 1100000);
}

TEST(ReadPacket, PushedBackPacketsComeFirst) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_aac.ts"), true), 0);
    const qxtest::ReadTally plain = readToEnd(d);

    ASSERT_EQ(d.open(fixturePath("h264_aac.ts"), true), 0);
    qxtest::PacketPtr pkt = qxtest::makePacket();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(d.readPacket(pkt.get()), 1);
    // A seek back to the start that read two packets ahead hands them back.
    AVFormatContext* ctx = d.formatContext();
    ASSERT_GE(av_seek_frame(ctx, -1, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE), 0);
    for (int i = 0; i < 2; ++i) {
        AVPacket* ahead = av_packet_alloc();
        ASSERT_EQ(av_read_frame(ctx, ahead), 0);
        d.pushBackSeekPacket(ahead);
    }
    const qxtest::ReadTally again = readToEnd(d);
    ASSERT_EQ(again.packets.size(), plain.packets.size());
    for (std::size_t i = 0; i < plain.packets.size(); ++i) {
        EXPECT_EQ(again.packets[i].stream, plain.packets[i].stream) << i;
        EXPECT_EQ(again.packets[i].pts, plain.packets[i].pts) << i;  // shifted like every other packet
        EXPECT_EQ(again.packets[i].pos, plain.packets[i].pos) << i;
    }
    EXPECT_EQ(again.result, 0);
}

// Packets as a damaged source may hand them over (through the pushback queue,
// which shares the whole delivery path): empty, timestamps at the ends of the
// range, stream indices outside the table. Each is delivered, none upsets the
// bookkeeping or overflows the timeline shift.
TEST(ReadPacket, OddPacketsAreDeliveredSafely) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_aac.ts"), true), 0);
    ASSERT_GT(d.timelineOriginUs(), 0);
    struct Odd {
        int stream;
        std::int64_t pts, dts;
        int size;
    };
    const Odd odd[] = {
        {0, 1000, 1000, 0},                          // no payload
        {0, INT64_MIN + 1, INT64_MIN + 1, 16},       // shift would leave the range: unknown
        {1, INT64_MAX, INT64_MAX - 1, 16},           // far future
        {1, -900000, AV_NOPTS_VALUE, 16},            // before the origin
        {99, 0, 0, 16},                              // no such stream
        {-1, 0, 0, 16},
    };
    for (const Odd& o : odd) {
        AVPacket* p = av_packet_alloc();
        if (o.size > 0) {
            ASSERT_EQ(av_new_packet(p, o.size), 0);
        }
        p->stream_index = o.stream;
        p->pts = o.pts;
        p->dts = o.dts;
        d.pushBackSeekPacket(p);
    }
    d.armResumeDiscard(INT64_MAX - 1);  // replay windows at the end of the range
    qxtest::PacketPtr pkt = qxtest::makePacket();
    for (const Odd& o : odd) {
        ASSERT_EQ(d.readPacket(pkt.get()), 1);
        EXPECT_EQ(pkt->stream_index, o.stream);
        EXPECT_FALSE(d.lastPacketZero() && o.size == 0);
        if (o.pts == INT64_MIN + 1) {
            EXPECT_EQ(pkt->pts, AV_NOPTS_VALUE);
        }
        if (o.dts == AV_NOPTS_VALUE) {
            EXPECT_EQ(pkt->dts, AV_NOPTS_VALUE);
        }
        av_packet_unref(pkt.get());
    }
    const qxtest::ReadTally rest = readToEnd(d);
    EXPECT_EQ(rest.result, 0);
}

TEST(ReadPacket, CloseDropsPushedBackPackets) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_flac.mkv"), false), 0);
    AVPacket* ahead = av_packet_alloc();
    ASSERT_EQ(av_read_frame(d.formatContext(), ahead), 0);
    d.pushBackSeekPacket(ahead);
    d.close();  // frees it (the leak checkers would tell)
    qxtest::PacketPtr pkt = qxtest::makePacket();
    EXPECT_EQ(d.readPacket(pkt.get()), AVERROR(EINVAL));
}

struct DiscardCase {
    const char* fixture;
    bool video, audio;          // which chosen streams the core asks for
    std::set<int> expected;     // streams that may be delivered
};

class StreamDiscard : public ::testing::TestWithParam<DiscardCase> {};

TEST_P(StreamDiscard, DiscardedStreamsAreNeverDelivered) {
    const DiscardCase& c = GetParam();
    qx::Demuxer d;
    // Without analysis: packets libavformat buffered while analysing arrive
    // whatever the discard says (the core filters by stream index anyway).
    ASSERT_EQ(d.open(fixturePath(c.fixture), false), 0);
    d.applyStreamDiscard(c.video ? d.videoIndex() : -1, c.audio ? d.audioIndex() : -1);
    const qxtest::ReadTally t = readToEnd(d);
    EXPECT_EQ(t.result, 0);
    std::set<int> seen;
    for (const auto& p : t.packets) seen.insert(p.stream);
    EXPECT_EQ(seen, c.expected);
    if (c.video) {
        EXPECT_EQ(t.count(d.videoIndex()), kVideoFrames);
    }
}

const DiscardCase kDiscards[] = {
    {"h264_srt_ass.mkv", true, true, {0, 1}},
    {"h264_srt_ass.mkv", true, false, {0}},
    {"h264_srt_ass.mkv", false, true, {0, 1}},  // the chosen video stays unless the video track was isolated
    {"h264_aac.ts", false, true, {0, 1}},
    {"vp9_webvtt.webm", true, true, {0, 1}},
    {"h264_movtext.mp4", true, true, {0, 1, 2}},  // MP4 leaves stream filtering to the core
};

INSTANTIATE_TEST_SUITE_P(Tables, StreamDiscard, ::testing::ValuesIn(kDiscards), [](const auto& info) {
    return testName(std::string(info.param.fixture) + (info.param.video ? "_v" : "") + (info.param.audio ? "_a" : ""));
});

TEST(ReadPacket, WithoutDiscardEveryStreamIsDelivered) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_srt_ass.mkv"), false), 0);
    const qxtest::ReadTally t = readToEnd(d);
    EXPECT_EQ(t.count(2), 2);  // two cues in each subtitle track
    EXPECT_EQ(t.count(3), 2);
}

// A repair replay from the start after about a second: what the player already
// had is delivered again marked discardable.
TEST(ReadPacket, ReplayDiscardsWhatWasDeliveredBefore) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_flac.mkv"), false), 0);
    ASSERT_EQ(d.timelineOriginUs(), 0);
    const int v = d.videoIndex(), a = d.audioIndex();
    const qxtest::ReadTally plain = readToEnd(d);

    ASSERT_EQ(d.open(fixturePath("h264_flac.mkv"), false), 0);
    qxtest::PacketPtr pkt = qxtest::makePacket();
    int audioBefore = 0, videoBefore = 0;
    std::int64_t audioFenceUs = -1;
    while (d.lastDeliveredUs() < 1000000) {
        ASSERT_EQ(d.readPacket(pkt.get()), 1);
        videoBefore += pkt->stream_index == v;
        if (pkt->stream_index == a) {
            ++audioBefore;
            audioFenceUs = toUs(d, a, pkt->pts);
        }
        av_packet_unref(pkt.get());
    }
    constexpr std::int64_t kResumeUs = 600000;
    d.armResumeDiscard(kResumeUs);
    ASSERT_GE(av_seek_frame(d.formatContext(), -1, 0, AVSEEK_FLAG_BACKWARD), 0);
    const qxtest::ReadTally replay = readToEnd(d);
    EXPECT_EQ(replay.result, 0);

    int videoKept = 0, audioKept = 0;
    for (const auto& p : replay.packets) {
        const std::int64_t us = toUs(d, p.stream, p.pts);
        if (p.stream == v) {
            if (us < kResumeUs) {
                EXPECT_TRUE(p.discarded) << us;
            }
            videoKept += !p.discarded;
        } else if (p.stream == a) {
            EXPECT_EQ(p.discarded, us <= audioFenceUs) << us;
            audioKept += !p.discarded;
        }
    }
    // Pictures the player already had between the target and the last one
    // delivered are dropped too: every picture reaches it once.
    EXPECT_EQ(videoBefore + videoKept, plain.count(v));
    EXPECT_EQ(plain.count(v), kVideoFrames);
    EXPECT_EQ(audioBefore + audioKept, plain.count(a));  // every audio packet reaches the player once
}

TEST(ReadPacket, ResumeDiscardRecordDropsOnePacketOnce) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_flac.mkv"), false), 0);
    const int a = d.audioIndex();
    qxtest::PacketPtr pkt = qxtest::makePacket();
    qx::ResumeDiscardRecord record;
    for (int audio = 0; audio < 10;) {
        ASSERT_EQ(d.readPacket(pkt.get()), 1);
        if (pkt->stream_index == a && ++audio == 10)
            record = {pkt->pts, pkt->dts, pkt->pos, pkt->size, pkt->stream_index};
        av_packet_unref(pkt.get());
    }
    ASSERT_TRUE(qx::resumeDiscardArmed(record));
    ASSERT_GE(av_seek_frame(d.formatContext(), -1, 0, AVSEEK_FLAG_BACKWARD), 0);
    d.setResumeDiscardPacket(record);
    const qxtest::ReadTally replay = readToEnd(d);
    int discarded = 0;
    for (std::size_t i = 0; i < replay.packets.size(); ++i) {
        const auto& p = replay.packets[i];
        if (!p.discarded) continue;
        ++discarded;
        EXPECT_EQ(p.pos, record.pos);
        EXPECT_EQ(p.pts, record.pts);
    }
    EXPECT_EQ(discarded, 1);
}

TEST(ReadPacket, NoInputAndErrorClassification) {
    qx::Demuxer d;
    qxtest::PacketPtr pkt = qxtest::makePacket();
    EXPECT_EQ(d.readPacket(pkt.get()), AVERROR(EINVAL));
    EXPECT_FALSE(d.lastReadErrorIsContent(0));
    EXPECT_FALSE(d.lastReadErrorIsContent(AVERROR_EXIT));
    EXPECT_FALSE(d.lastReadErrorIsContent(AVERROR(ENOMEM)));
    EXPECT_TRUE(d.lastReadErrorIsContent(AVERROR_INVALIDDATA));
    EXPECT_FALSE(d.lastReadErrorIsContent(AVERROR(EIO)));

    ASSERT_EQ(d.open(fixturePath("h264_aac.mp4"), false), 0);
    ASSERT_EQ(d.readPacket(pkt.get()), 1);
    // With the engine's own I/O: content unless the I/O reported an error meanwhile.
    EXPECT_TRUE(d.lastReadErrorIsContent(AVERROR(EIO)));
}

}  // namespace
