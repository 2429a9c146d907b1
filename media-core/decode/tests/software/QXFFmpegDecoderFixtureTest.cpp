// The software decoder on the corpus: every picture of each clip comes out
// once, in presentation order, in the pool format its depth and range call
// for, and is the picture plain libavcodec decodes for that time. Catch-up
// and damaged packets on real streams.
#include "SoftwareDecodeTestSupport.hpp"

#include "decode/Av1FrameBudget.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace swtest;
using namespace platform;

namespace {

constexpr int kClipFrames = 50;
constexpr std::int64_t kFrameUs = 40000;

struct ClipCase {
    const char* file;
    OSType format;
};

class SoftwareFixtureTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(SoftwareFixtureTest, EveryPictureInOrderAsLibavcodecDecodesIt) {
    const ClipCase c = GetParam();
    Track t = readFixture(c.file);
    ASSERT_TRUE(t.params) << c.file;
    const auto ref = referencePictures(t);
    ASSERT_EQ(ref.size(), std::size_t(kClipFrames)) << c.file;

    QXFFmpegDecoder d;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0) << c.file;
    EXPECT_FALSE(d.isHardwareDecoding());
    EXPECT_EQ(d.decodingBackend(), kQXDecodingBackendSoftware);
    const auto pics = decodeAll(d, packetsOf(t));
    ASSERT_EQ(pics.size(), std::size_t(kClipFrames)) << c.file;
    for (std::size_t i = 0; i < pics.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << c.file << " picture " << i);
        EXPECT_EQ(pics[i].pb->pixelFormatType(), c.format) << fourCCString(pics[i].pb->pixelFormatType());
        EXPECT_EQ(pics[i].pb->width(), 320);
        EXPECT_EQ(pics[i].pb->height(), 240);
        // A picture without a time stamp continues the previous one's time line.
        if (ref[i].first != AV_NOPTS_VALUE) {
            EXPECT_EQ(pics[i].ptsUs, ref[i].first);
        }
        EXPECT_EQ(lumaHash(*pics[i].pb), ref[i].second);
        if (i > 0) {
            EXPECT_EQ(pics[i].ptsUs - pics[i - 1].ptsUs, kFrameUs);
        }
    }
    EXPECT_EQ(d.lastError(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, SoftwareFixtureTest,
    ::testing::Values(ClipCase{"h264_aac.mp4", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{"hevc_aac.mp4", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{"hevc10_eac3.mkv", kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange},
                      ClipCase{"av1_opus.webm", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{"vp9_opus.webm", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{"mpeg2_mp2.mpg", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{"mpeg4_mp3.avi", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      // 4:2:2 10-bit becomes bi-planar 4:2:0 10-bit.
                      ClipCase{"prores_pcm.mov", kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange},
                      // "yuvj" sources are full range.
                      ClipCase{"mjpeg_pcm.avi", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
                      ClipCase{"wmv2_wmav2.asf", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{"rv20_ac3.rm", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{"theora_vorbis.ogg", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange}),
    [](const auto& info) {
        std::string n = info.param.file;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(SoftwareDecoder, CatchUpReturnsOnlyPicturesNearTheTarget) {
    Track t = readFixture("h264_aac.mp4");
    ASSERT_TRUE(t.params);
    const auto ref = referencePictures(t);
    QXFFmpegDecoder d;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    const std::int64_t target = 1000000;
    d.setCatchUpTargetUs(target);
    bool skippedEarly = false;
    std::vector<Picture> pics;
    for (const auto& p : t.packets) {
        QXDecodedVideoOutput o = d.decodePacketOutput(p.get());
        const std::int64_t pktUs = av_rescale_q(p->pts, t.timeBase, AVRational{1, 1000000});
        // Packets well before the target skip non-reference pictures; those near it do not.
        if (pktUs + QXFFmpegDecoder::kSkipMarginUs < target) skippedEarly |= d.skipModeOn();
        else EXPECT_FALSE(d.skipModeOn()) << pktUs;
        if (o.pixelBuffer) pics.push_back({o.pixelBuffer, o.ptsUs});
    }
    for (QXDecodedVideoOutput o; (o = d.decodePacketOutput(nullptr)).pixelBuffer;) pics.push_back({o.pixelBuffer, o.ptsUs});
    EXPECT_TRUE(skippedEarly);
    // Pictures more than 40 ms before the target are not returned: 0.96 s to 1.96 s remain.
    ASSERT_EQ(pics.size(), 26u);
    EXPECT_EQ(pics.front().ptsUs, target - QXFFmpegDecoder::kDropMarginUs);
    for (std::size_t i = 0; i < pics.size(); ++i) {
        const std::size_t r = 24 + i;
        EXPECT_EQ(pics[i].ptsUs, ref[r].first);
        EXPECT_EQ(lumaHash(*pics[i].pb), ref[r].second) << "picture at " << pics[i].ptsUs;
    }
    // Turning catch-up off returns every picture again after a flush.
    d.setCatchUpTargetUs(0);
    d.flush();
    EXPECT_EQ(decodeAll(d, packetsOf(t)).size(), std::size_t(kClipFrames));
}

TEST(SoftwareDecoder, DrainEndsWithEmptyResultsAndNoError) {
    Track t = readFixture("hevc_aac.mp4");
    ASSERT_TRUE(t.params);
    QXFFmpegDecoder d;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    int got = 0;
    for (const auto& p : t.packets) got += d.decodePacketOutput(p.get()).pixelBuffer != nullptr;
    // The drain hands out what is held one picture per call, then empty results.
    while (d.decodePacketOutput(nullptr).pixelBuffer) ++got;
    EXPECT_EQ(got, kClipFrames);
    QXDecodedVideoOutput again = d.decodePacketOutput(nullptr);
    EXPECT_FALSE(again.pixelBuffer);
    EXPECT_EQ(again.ptsUs, AV_NOPTS_VALUE);
    EXPECT_EQ(d.lastError(), 0);
    // An empty packet after the drain gives nothing either.
    Packet empty(av_packet_alloc());
    EXPECT_FALSE(d.decodePacketOutput(empty.get()).pixelBuffer);
    // After a flush the same decoder decodes the clip again from the start.
    d.flush();
    EXPECT_EQ(decodeAll(d, packetsOf(t)).size(), std::size_t(kClipFrames));
}

// Damage kinds applied to packets 5 to 9 (the first GOP; the next key frame is at 25).
enum class Damage { Garbage, Zeroed, Truncated, Empty };

class DamagedPacketTest : public ::testing::TestWithParam<std::tuple<const char*, Damage>> {};

TEST_P(DamagedPacketTest, DecodingGoesOnAndRecoversAtTheNextKeyFrame) {
    const auto [file, damage] = GetParam();
    Track t = readFixture(file);
    ASSERT_TRUE(t.params);
    const auto ref = referencePictures(t);
    for (std::size_t i = 5; i < 10 && i < t.packets.size(); ++i) {
        AVPacket* p = t.packets[i].get();
        ASSERT_EQ(av_packet_make_writable(p), 0);
        switch (damage) {
            case Damage::Garbage:
                for (int b = 0; b < p->size; ++b) p->data[b] = std::uint8_t(b * 131 + i * 7);
                break;
            case Damage::Zeroed: std::memset(p->data, 0, p->size); break;
            case Damage::Truncated: p->size = std::min(p->size, 7); break;
            case Damage::Empty: p->size = 0; break;
        }
    }
    // dav1d running several frames at once loses a few more pictures after
    // damage than a single-frame decode (plain libavcodec with the same frame
    // delay loses the same ones): judge AV1 recovery at low delay.
    std::optional<ScopedEnv> lowDelay;
    if (t.params->codec_id == AV_CODEC_ID_AV1) lowDelay.emplace("QX_SW_LOWDELAY", "1");
    QXFFmpegDecoder d;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    const auto pics = decodeAll(d, packetsOf(t));
    std::string got;
    for (const auto& pic : pics) got += std::to_string(pic.ptsUs / 1000) + " ";
    ASSERT_GE(pics.size(), 25u) << got;
    for (std::size_t i = 1; i < pics.size(); ++i) EXPECT_GT(pics[i].ptsUs, pics[i - 1].ptsUs);
    // From the second key frame on, pictures are intact again.
    std::size_t checked = 0;
    for (const auto& pic : pics) {
        if (pic.ptsUs < 25 * kFrameUs) continue;
        const auto it = std::find_if(ref.begin(), ref.end(), [&](const auto& r) { return r.first == pic.ptsUs; });
        ASSERT_NE(it, ref.end());
        EXPECT_EQ(lumaHash(*pic.pb), it->second) << pic.ptsUs;
        ++checked;
    }
    EXPECT_EQ(checked, 25u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedPacketTest,
                         ::testing::Combine(::testing::Values("h264_aac.mp4", "hevc_aac.mp4", "av1_opus.webm"),
                                            ::testing::Values(Damage::Garbage, Damage::Zeroed, Damage::Truncated,
                                                              Damage::Empty)));

// Pictures of `pics` that are the picture plain libavcodec decodes from the
// undamaged stream for the same time (a reference picture without a time
// stamp matches its own picture at any time).
std::size_t intactPictures(const std::vector<std::pair<std::int64_t, std::uint64_t>>& clean,
                           const std::vector<std::pair<std::int64_t, std::uint64_t>>& pics) {
    std::size_t n = 0;
    for (const auto& pic : pics)
        n += std::any_of(clean.begin(), clean.end(), [&](const auto& r) {
            return r.second == pic.second && (r.first == pic.first || r.first == AV_NOPTS_VALUE);
        });
    return n;
}

std::vector<std::pair<std::int64_t, std::uint64_t>> hashed(const std::vector<Picture>& pics) {
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    for (const auto& pic : pics) out.emplace_back(pic.ptsUs, lumaHash(*pic.pb));
    return out;
}

// A payload-less packet as a demuxer delivers it (Ogg marks a dropped Theora
// frame with one): its data points at padding, its size is 0.
Packet emptyPacket() {
    Packet p(av_packet_alloc());
    av_new_packet(p.get(), 0);
    return p;
}

class OneEmptyPacketTest : public ::testing::TestWithParam<const char*> {};

// One empty packet between two pictures carries no picture: it must not end
// the stream, so every picture comes out as plain libavcodec decodes it.
TEST_P(OneEmptyPacketTest, BetweenTwoPicturesLosesNothing) {
    const char* file = GetParam();
    Track t = readFixture(file);
    ASSERT_TRUE(t.params);
    const auto clean = referencePictures(t);
    ASSERT_EQ(clean.size(), std::size_t(kClipFrames));
    std::optional<ScopedEnv> lowDelay;
    if (t.params->codec_id == AV_CODEC_ID_AV1) lowDelay.emplace("QX_SW_LOWDELAY", "1");
    // Wherever it falls: whether the decoder holds pictures at that moment
    // must not matter.
    Packet empty = emptyPacket();
    for (std::size_t at : {std::size_t(1), std::size_t(6), std::size_t(12), std::size_t(27), std::size_t(40)}) {
        SCOPED_TRACE(::testing::Message() << "empty packet before packet " << at);
        auto packets = packetsOf(t);
        packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(at), empty.get());
        QXFFmpegDecoder d;
        ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
        const auto pics = hashed(decodeAll(d, packets));
        EXPECT_EQ(pics.size(), std::size_t(kClipFrames));
        EXPECT_EQ(intactPictures(clean, pics), std::size_t(kClipFrames));
    }
}

// One packet of the first GOP emptied: the pictures lost are the ones that
// needed it, no more than plain libavcodec loses on the same stream. (The
// five-packet damage cases cannot tell a drain from a skip.)
TEST_P(OneEmptyPacketTest, InPlaceOfAPictureLosesNoMoreThanLibavcodec) {
    const char* file = GetParam();
    Track t = readFixture(file);
    ASSERT_TRUE(t.params);
    const auto clean = referencePictures(t);
    av_packet_unref(t.packets[12].get());
    t.packets[12] = emptyPacket();
    std::optional<ScopedEnv> lowDelay;
    if (t.params->codec_id == AV_CODEC_ID_AV1) lowDelay.emplace("QX_SW_LOWDELAY", "1");
    const std::size_t libav = intactPictures(clean, referencePictures(t));
    QXFFmpegDecoder d;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    const auto pics = hashed(decodeAll(d, packetsOf(t)));
    EXPECT_GE(intactPictures(clean, pics), libav) << "libavcodec keeps " << libav;
    EXPECT_GE(libav, std::size_t(25));
}

INSTANTIATE_TEST_SUITE_P(Clips, OneEmptyPacketTest,
                         ::testing::Values("theora_vorbis.ogg", "h264_aac.mp4", "hevc_aac.mp4", "av1_opus.webm",
                                           "mpeg4_mp3.avi"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(SoftwareDecoder, Av1TakesExtraFrameContextsWithinTheBudgetAndReturnsThem) {
    Track t = readFixture("av1_opus.webm");
    ASSERT_TRUE(t.params);
    const std::int64_t before = qx::av1ClaimedBytes();
    {
        QXFFmpegDecoder d;
        ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
        // 320 x 240 costs far less than any wall: three extra contexts.
        EXPECT_EQ(d.av1FrameDelay(), 4);
        EXPECT_EQ(d.av1ClaimBytes(), 3 * qx::av1FrameContextBytes(320, 240, false));
        EXPECT_EQ(qx::av1ClaimedBytes(), before + d.av1ClaimBytes());
        // A new setup returns the old claim before taking one.
        ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
        EXPECT_EQ(qx::av1ClaimedBytes(), before + d.av1ClaimBytes());
        EXPECT_EQ(decodeAll(d, packetsOf(t)).size(), std::size_t(kClipFrames));
    }
    EXPECT_EQ(qx::av1ClaimedBytes(), before);
    // Single-frame decoders take nothing and stay at low delay.
    QXFFmpegDecoder thumb;
    thumb.singleFrameMode = true;
    ASSERT_EQ(thumb.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    EXPECT_EQ(thumb.av1FrameDelay(), 1);
    EXPECT_EQ(thumb.av1ClaimBytes(), 0);
}

}  // namespace

namespace {

TEST(SoftwareDecoder, Av1CatchUpKeepsThePicturesNearTheTargetIntact) {
    Track t = readFixture("av1_opus.webm");
    ASSERT_TRUE(t.params);
    const auto ref = referencePictures(t);
    QXFFmpegDecoder d;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    EXPECT_TRUE(d.av1SkipArmed());
    const std::int64_t target = ref[30].first;
    d.setCatchUpTargetUs(target);
    const auto pics = decodeAll(d, packetsOf(t));
    // The clip's first key packet passes the self-check, so skipping stays on.
    EXPECT_TRUE(d.av1SkipArmed());
    ASSERT_EQ(pics.size(), 21u);  // pictures 29 to 49: 40 ms before the target and later
    for (std::size_t i = 0; i < pics.size(); ++i) {
        EXPECT_EQ(pics[i].ptsUs, ref[29 + i].first);
        EXPECT_EQ(lumaHash(*pics[i].pb), ref[29 + i].second) << pics[i].ptsUs;
    }
    d.setCatchUpTargetUs(-1);
    EXPECT_EQ(d.av1DroppedFrames(), 0);
}

TEST(SoftwareDecoder, Av1SkippingNeedsAFullDecodeAndAKeyFrameItUnderstands) {
    Track t = readFixture("av1_opus.webm");
    ASSERT_TRUE(t.params);
    {
        QXFFmpegDecoder thumb;
        thumb.singleFrameMode = true;
        ASSERT_EQ(thumb.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
        EXPECT_FALSE(thumb.av1SkipArmed());
    }
    // A first key packet whose key frame cannot be parsed turns skipping off.
    QXFFmpegDecoder d;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    d.setCatchUpTargetUs(1500000);
    Packet junk = makePacket({0x12, 0x00, 0x32, 0x03, 0xFF, 0xFF, 0xFF}, 0, 0, true);
    d.decodePacketOutput(junk.get());
    EXPECT_FALSE(d.av1SkipArmed());
    // Other codecs never arm it.
    Track h = readFixture("h264_aac.mp4");
    ASSERT_EQ(d.setupWithCodecParameters(h.params.get(), h.timeBase.num, h.timeBase.den), 0);
    EXPECT_FALSE(d.av1SkipArmed());
}

}  // namespace
