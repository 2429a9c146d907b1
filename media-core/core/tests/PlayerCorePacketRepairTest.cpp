// The decode thread's packet repairs in whole sessions with the engine's real
// decoders, over fixtures (Debian's encoders) damaged inside one packet: a
// ProRes frame whose size is one bit off plays repaired, one whose slice
// table is broken is dropped and noted as damage, and the ProRes checks stop
// after sixteen drops; an AV1 file whose first sequence header is corrupt
// takes the intact one of its second key frame, found at open.
#include "CoreTestFixture.hpp"

#include "RealDecodingComponents.hpp"

#include "platform/AudioHardware.hpp"
#include "platform/DisplayLink.hpp"
#include "repair/Av1SequenceHeader.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <string>

namespace coretest {
namespace {

struct VideoSample {
    std::int64_t pos = -1;
    int size = 0;
    bool key = false;
    std::int64_t ptsUs = -1;
    std::vector<std::uint8_t> bytes;
};

std::vector<VideoSample> videoSamples(const std::filesystem::path& path) {
    std::vector<VideoSample> out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.string().c_str(), nullptr, nullptr) < 0) return out;
    AVPacket* pkt = av_packet_alloc();
    const int stream = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    while (stream >= 0 && pkt && av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == stream)
            out.push_back({pkt->pos, pkt->size, (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                           av_rescale_q(pkt->pts, ctx->streams[stream]->time_base, AVRational{1, 1000000}),
                           std::vector<std::uint8_t>(pkt->data, pkt->data + pkt->size)});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

// Where a sample's bytes begin in the file: at or shortly after the position the demuxer gives.
std::size_t sampleOffset(const std::vector<std::uint8_t>& file, const VideoSample& s) {
    const std::size_t from = static_cast<std::size_t>(s.pos);
    const std::size_t head = std::min<std::size_t>(s.bytes.size(), 16);
    for (std::size_t at = from; at < from + 64 && at + head <= file.size(); ++at)
        if (std::equal(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(head),
                       file.begin() + static_cast<std::ptrdiff_t>(at)))
            return at;
    return std::string::npos;
}

class TickingHostView : public QXHeadlessHostView {
public:
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override {
        return platform::makeGridDisplayLink(60.0, std::move(onTick));
    }
};

// The software decoder on both paths: what a damaged packet leaves is then
// decided by the decode thread alone, not by a replay into software.
class SoftwareDecodingComponents : public qx::RealDecodingComponents {
public:
    std::unique_ptr<qx::CoreVideoDecoder> makeHardwareVideoDecoder() override { return makeSoftwareVideoDecoder(); }
};

struct Played {
    std::int64_t pictures = 0;
    qx::PacketRepairCounters counters;
    qx::DamageMap damage;
};

class PacketRepairSession : public CoreTest {
protected:
    // Plays a file to its end with the real decoders.
    Played playToTheEnd(const std::filesystem::path& path, bool softwareOnly = false) {
        platform::AudioHardware::shared().forceNullOutput();
        std::shared_ptr<qx::CoreComponents> components =
            softwareOnly ? std::make_shared<SoftwareDecodingComponents>() : std::make_shared<qx::RealDecodingComponents>();
        auto core = qx::makePlayerCoreForTesting(std::make_shared<TickingHostView>(), false, std::move(components));
        core->setDelegate(delegate);
        Played out;
        EXPECT_TRUE(openAndSettle(*core, path));
        EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
        EXPECT_TRUE(loop.runUntil([&] { return core->state() == S::QXPlayerStateEnded; }, std::chrono::seconds(40)));
        auto& videoPipeline = qx::videoPipelineForTesting(*core);
        auto& damage = qx::damageEvidenceForTesting(*core);
        out.pictures = videoPipeline.decodedFrames();
        out.damage = damage.copyMap();
        core->stop();
        out.counters = videoPipeline.packetRepairCountersForTesting();
        return out;
    }

    // A copy of the fixture with edit applied to the bytes of the given video samples.
    std::filesystem::path damaged(const char* fixture, const std::vector<std::size_t>& which,
                                  const std::function<void(std::uint8_t*, const VideoSample&)>& edit,
                                  std::vector<VideoSample>* samplesOut = nullptr) {
        const auto path = scratch.copyOf(fixture);
        const auto samples = videoSamples(path);
        auto bytes = brimlo::testing::readFile(path);
        for (const std::size_t k : which) {
            EXPECT_LT(k, samples.size());
            if (k >= samples.size()) continue;
            const std::size_t at = sampleOffset(bytes, samples[k]);
            EXPECT_NE(at, std::string::npos);
            if (at != std::string::npos) edit(bytes.data() + at, samples[k]);
        }
        brimlo::testing::writeFile(path, bytes);
        if (samplesOut) *samplesOut = samples;
        return path;
    }
};

// The slice-size table of a ProRes frame: after the frame header and the picture header.
std::size_t sliceTableAt(const std::uint8_t* frame) {
    const std::size_t picture = 8 + ((frame[8] << 8) | frame[9]);
    return picture + (frame[picture] >> 3);
}

TEST_F(PacketRepairSession, ProResFramesAreRepairedOrDroppedAndNoted) {
    struct Case {
        const char* name;
        std::vector<std::size_t> damagedFrames;
        bool breakSliceTable;  // else the frame size is off by 0x100
        std::int64_t fixes, drops;
        std::int64_t missingPictures;  // fewer than the 50 of the clip, at most
    };
    const std::vector<Case> cases = {
        {"frame size one bit off", {10}, false, 1, 0, 0},
        {"slice table broken", {10}, true, 0, 1, 1},
        {"seventeen broken slice tables: the seventeenth is decoded as it is", {}, true, 0, 16, 17},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> frames = c.damagedFrames;
        if (frames.empty())
            for (std::size_t k = 5; k < 5 + 17; ++k) frames.push_back(k);
        std::vector<VideoSample> samples;
        const auto path = damaged(
            "prores_pcm.mov", frames,
            [&](std::uint8_t* frame, const VideoSample&) {
                if (!c.breakSliceTable) {
                    frame[2] ^= 0x01;
                    return;
                }
                const std::size_t table = sliceTableAt(frame);
                frame[table] = 0x00;
                frame[table + 1] = 0x01;  // a slice of one byte: no single bit explains it
            },
            &samples);
        ASSERT_EQ(samples.size(), 50u) << c.name;
        const Played played = playToTheEnd(path);
        EXPECT_EQ(played.counters.proresGeomFixes, c.fixes) << c.name;
        EXPECT_EQ(played.counters.proresGeomDropped, c.drops) << c.name;
        EXPECT_GE(played.pictures, 50 - c.missingPictures) << c.name;
        EXPECT_LE(played.pictures, 50 - c.drops) << c.name;
        // Each dropped frame is one frame interval of damage at its time.
        std::int64_t damagedUs = 0;
        for (const qx::DamageSpan& s : played.damage) {
            EXPECT_EQ(s.track, qx::damage::kVideoTrack) << c.name;
            EXPECT_EQ(s.cls, qx::damage::kDamaged) << c.name;
            damagedUs += s.untilUs - s.fromUs;
        }
        EXPECT_EQ(damagedUs, c.drops * 40'000) << c.name;
        if (c.drops == 1) {
            ASSERT_EQ(played.damage.size(), 1u);
            EXPECT_EQ(played.damage[0].fromUs, samples[10].ptsUs);
        }
    }
}

TEST_F(PacketRepairSession, AnAv1FileWithACorruptFirstSequenceHeaderTakesTheIntactOneFoundAhead) {
    std::vector<VideoSample> samples;
    const auto path = damaged(
        "av1.ivf", {0},
        [](std::uint8_t* packet, const VideoSample& s) {
            const auto span = qxresil::findAv1SequenceHeader(s.bytes.data(), s.bytes.size());
            ASSERT_TRUE(span);
            // The sequence profile becomes 7: no decoder takes it.
            packet[span->offset + 2] |= 0xE0;
        },
        &samples);
    ASSERT_EQ(samples.size(), 50u);
    ASSERT_TRUE(samples[25].key) << "the second key frame carries the intact copy";
    const Played played = playToTheEnd(path);
    EXPECT_EQ(played.counters.av1SeqReplaced, 1);
    EXPECT_EQ(played.counters.av1SeqTrials, 0);
    EXPECT_EQ(played.pictures, 50);
    EXPECT_TRUE(played.damage.empty());
}

// A Motion JPEG, VP8 or VP9 header field one bit (or one length) off inside
// packet k: the packet is mended before the decoder and every picture of the
// clip decodes, with nothing noted as damage.
TEST_F(PacketRepairSession, MotionJpegVp8AndVp9HeadersOneBitOffArePutBackAndEveryPictureDecodes) {
    // Where a marker segment begins in a JPEG image.
    const auto segment = [](std::uint8_t* image, const VideoSample& s, std::uint8_t marker) {
        std::size_t q = 2;
        while (q + 4 <= s.bytes.size() && image[q + 1] != marker) q += 2 + ((image[q + 2] << 8) | image[q + 3]);
        return image + q;
    };
    // The first superframe of a VP9 clip: a packet whose last byte is an index marker.
    const auto superframes = videoSamples(brimlo::testing::fixturePath("vp9_superframes.webm"));
    const auto first = std::find_if(superframes.begin(), superframes.end(),
                                    [](const VideoSample& s) { return (s.bytes.back() & 0xE0) == 0xC0; });
    ASSERT_NE(first, superframes.end());
    const auto superframe = static_cast<std::size_t>(first - superframes.begin());
    const struct Row {
        const char* name;
        const char* fixture;
        std::size_t k;
        std::function<void(std::uint8_t*, const VideoSample&)> edit;
        std::int64_t qx::PacketRepairCounters::*counter;
    } rows[] = {
        {"Motion JPEG: a Huffman count bit", "mjpeg_pcm.avi", 10,
         [&](std::uint8_t* image, const VideoSample& s) { segment(image, s, 0xC4)[4 + 3] ^= 0x02; },
         &qx::PacketRepairCounters::jpegCountFixes},
        {"Motion JPEG: a quantisation segment's length", "mjpeg_pcm.avi", 10,
         [&](std::uint8_t* image, const VideoSample& s) { segment(image, s, 0xDB)[3] = 0x45; },
         &qx::PacketRepairCounters::jpegLengthFixes},
        {"VP8: a start code bit", "vp8_vorbis.webm", 0, [](std::uint8_t* frame, const VideoSample&) { frame[4] ^= 0x02; },
         &qx::PacketRepairCounters::vpSyncFixes},
        {"VP9: a key frame's frame marker", "vp9_opus.webm", 0,
         [](std::uint8_t* frame, const VideoSample&) { frame[0] ^= 0x40; }, &qx::PacketRepairCounters::vpSyncFixes},
        {"VP9: a key frame's sync code", "vp9_opus.webm", 0,
         [](std::uint8_t* frame, const VideoSample&) { frame[2] ^= 0x10; }, &qx::PacketRepairCounters::vpSyncFixes},
        {"VP9: a superframe's trailing marker", "vp9_superframes.webm", superframe,
         [](std::uint8_t* frame, const VideoSample& s) { frame[s.bytes.size() - 1] ^= 0x80; },
         &qx::PacketRepairCounters::vp9MarkerFixes},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::int64_t intact = playToTheEnd(brimlo::testing::fixturePath(row.fixture)).pictures;
        const Played played = playToTheEnd(damaged(row.fixture, {row.k}, row.edit));
        EXPECT_EQ(played.counters.*row.counter, 1);
        EXPECT_EQ(played.pictures, intact);
        EXPECT_TRUE(played.damage.empty());
    }
}

// A packet in the middle of a GOP zeroed in the file: nothing of it can be
// decoded, so it is freed, and the pictures after it in decode order refer
// to it: none of them is decoded (no garbled pictures) until the next key
// frame, from which every picture plays again.
TEST_F(PacketRepairSession, AZeroedPacketInsideAGopLeavesNoPictureUntilTheNextKeyFrame) {
    constexpr std::size_t k = 35;
    std::vector<VideoSample> samples;
    const auto path = damaged(
        "h264_aac_6s.mp4", {k}, [](std::uint8_t* packet, const VideoSample& s) { std::fill_n(packet, s.size, 0); },
        &samples);
    ASSERT_GT(samples.size(), k);
    ASSERT_FALSE(samples[k].key);
    std::size_t nextKey = k;
    while (nextKey < samples.size() && !samples[nextKey].key) ++nextKey;
    ASSERT_LT(nextKey, samples.size()) << "a key frame follows in the clip";
    const std::int64_t intact = playToTheEnd(brimlo::testing::fixturePath("h264_aac_6s.mp4"), true).pictures;
    ASSERT_EQ(intact, static_cast<std::int64_t>(samples.size()));
    const Played played = playToTheEnd(path, true);
    EXPECT_EQ(played.pictures, intact - static_cast<std::int64_t>(nextKey - k));
    ASSERT_FALSE(played.damage.empty());
    EXPECT_EQ(played.damage.front().cls, qx::damage::kDamaged);
    EXPECT_EQ(played.damage.front().fromUs, samples[k].ptsUs);
}

}  // namespace
}  // namespace coretest
