// The decoder on the real decompression session, fed with the corpus's
// packets as libavformat reads them: every picture comes out once, in
// presentation order, and is the picture libavcodec decodes for that time.
#include "brimlo/testing/Fixtures.hpp"
#include "decode/QXFFmpegDecoder.hpp"
#include "decode/QXVideoDecoder.hpp"

#include "VideoDecodeTestSupport.hpp"

#include "platform/PixelFormat.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <algorithm>

using namespace decodetest;
using namespace platform;

namespace {

constexpr int kClipFrames = 50;
constexpr std::int64_t kFrameUs = 40000;

// A hash of the luma samples (as their bit-depth values) of one picture.
std::uint64_t lumaHash(const std::uint8_t* base, std::size_t stride, int width, int height, int bytesPerSample,
                       int shift) {
    std::uint64_t h = 1469598103934665603ULL;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = base + y * stride;
        for (int x = 0; x < width; ++x) {
            unsigned v = bytesPerSample == 1 ? row[x] : (unsigned(row[2 * x]) | (unsigned(row[2 * x + 1]) << 8));
            v >>= shift;
            h = (h ^ v) * 1099511628211ULL;
        }
    }
    return h;
}

std::uint64_t lumaHash(PixelBuffer& pb) {
    pb.lockBaseAddress(kCVPixelBufferLock_ReadOnly);
    const OSType f = pb.pixelFormatType();
    const bool tenBit = f == kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ||
                        f == kCVPixelFormatType_420YpCbCr10BiPlanarFullRange;
    const std::uint64_t h = lumaHash(pb.baseAddressOfPlane(0), pb.bytesPerRowOfPlane(0), pb.width(), pb.height(),
                                     tenBit ? 2 : 1, tenBit ? 6 : 0);
    pb.unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
    return h;
}

// What plain libavcodec decodes, in its output (presentation) order: the
// luma hash of each picture.
std::vector<std::uint64_t> referencePictures(const Track& t) {
    std::vector<std::uint64_t> out;
    const AVCodec* codec = avcodec_find_decoder(t.params->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, t.params.get());
    ctx->pkt_timebase = t.timeBase;
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    AVFrame* frame = av_frame_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
            const int bytes = d->comp[0].depth > 8 ? 2 : 1;
            out.push_back(lumaHash(frame->data[0], frame->linesize[0], frame->width, frame->height, bytes, 0));
            av_frame_unref(frame);
        }
    };
    for (const auto& p : t.packets) {
        avcodec_send_packet(ctx, p.get());
        receive();
    }
    avcodec_send_packet(ctx, nullptr);
    receive();
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

struct Decoded {
    std::vector<std::int64_t> times;
    std::vector<std::uint64_t> hashes;
    std::vector<OSType> formats;
    std::vector<int> widths;
    int errors = 0;
    std::size_t beforeDrain = 0;  // pictures out before the end of the stream
};

void take(Decoded& d, QXDecodedVideoOutput o) {
    if (!o.pixelBuffer) return;
    d.times.push_back(o.ptsUs);
    d.hashes.push_back(lumaHash(*o.pixelBuffer));
    d.formats.push_back(o.pixelBuffer->pixelFormatType());
    d.widths.push_back(o.pixelBuffer->width());
}

Decoded decodeAll(QXVideoDecoder& decoder, const Track& t, std::size_t from = 0) {
    Decoded d;
    for (std::size_t i = from; i < t.packets.size(); ++i) {
        take(d, decoder.decodePacketOutput(t.packets[i].get()));
        if (decoder.lastError() != 0) ++d.errors;
    }
    d.beforeDrain = d.times.size();
    for (int i = 0; i < 64; ++i) {
        auto o = decoder.decodePacketOutput(nullptr);
        if (!o.pixelBuffer) break;
        take(d, std::move(o));
    }
    return d;
}

struct ClipCase {
    const char* fixture;
    bool tenBit;
};

class QXVideoDecoderClips : public ::testing::TestWithParam<ClipCase> {};

}  // namespace

TEST_P(QXVideoDecoderClips, DecodesEveryPictureInPresentationOrder) {
    const ClipCase c = GetParam();
    const Track t = readFixture(c.fixture);
    ASSERT_TRUE(t.params);
    QXVideoDecoder decoder;
    decoder.setDecoderThreads(2);
    ASSERT_EQ(decoder.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    // The session decodes with libavcodec: it does not claim hardware.
    EXPECT_FALSE(decoder.isHardwareDecoding());
    EXPECT_EQ(decoder.decodingBackend(), kQXDecodingBackendVideoToolbox);

    const Decoded d = decodeAll(decoder, t);
    EXPECT_EQ(d.errors, 0);
    ASSERT_EQ(d.times.size(), static_cast<std::size_t>(kClipFrames));
    // The session hands its pictures out in presentation order, so the
    // decoder holds none back of its own: only the session's two threads and
    // the stream's reordering keep pictures until the end.
    EXPECT_GE(d.beforeDrain, static_cast<std::size_t>(kClipFrames - 3));
    // Increasing times one frame apart: the pictures come out in the order of
    // the frame numbers drawn into them.
    for (std::size_t i = 1; i < d.times.size(); ++i) EXPECT_NEAR(d.times[i] - d.times[i - 1], kFrameUs, 1000) << i;

    // The pictures are libavcodec's, in its order.
    EXPECT_EQ(d.hashes, referencePictures(t));
    // 8-bit pictures keep libavcodec's three planes (no copy); 10-bit ones
    // move into two planes while no one registered the 16-bit planar layout.
    const OSType expected = c.tenBit ? kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange
                                     : kCVPixelFormatType_420YpCbCr8Planar;
    for (OSType f : d.formats) EXPECT_EQ(f, expected);

    // Once drained, a decoder holds nothing.
    EXPECT_FALSE(decoder.decodePacketOutput(nullptr).pixelBuffer);
}

INSTANTIATE_TEST_SUITE_P(Corpus, QXVideoDecoderClips,
                         ::testing::Values(ClipCase{"h264_aac.mp4", false}, ClipCase{"h264.h264", false},
                                           ClipCase{"h264_aac.ts", false}, ClipCase{"hevc_aac.mp4", false},
                                           ClipCase{"hevc_aac.ts", false}, ClipCase{"hevc10_eac3.mkv", true},
                                           ClipCase{"mpeg2_mp2.mpg", false}, ClipCase{"mpeg4_mp3.avi", false},
                                           ClipCase{"vp9_opus.webm", false}),
                         [](const auto& info) {
                             std::string n = info.param.fixture;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(QXVideoDecoderClip, SeekCatchUpSkipsToTheTargetAndDropsNonReferencePictures) {
    const Track t = readFixture("h264_aac.mp4");
    ASSERT_TRUE(t.params);
    QXVideoDecoder decoder;
    ASSERT_EQ(decoder.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    // Play a few pictures, then seek: flush, catch up to 1.6 s from the key
    // packet at 1 s.
    for (int i = 0; i < 8; ++i) decoder.decodePacketOutput(t.packets[i].get());
    std::size_t key = 0;
    for (std::size_t i = 1; i < t.packets.size(); ++i)
        if (t.packets[i]->flags & AV_PKT_FLAG_KEY) key = i;
    ASSERT_GT(key, 0u);
    decoder.flush();
    const std::int64_t target = 1600000;
    decoder.setCatchUpTargetUs(target);
    const Decoded d = decodeAll(decoder, t, key);
    decoder.setCatchUpTargetUs(0);
    EXPECT_EQ(d.errors, 0);
    ASSERT_FALSE(d.times.empty());
    EXPECT_GE(d.times.front(), target - QXVideoDecoder::kCatchUpMarginUs);  // nothing from before the flush
    for (std::size_t i = 1; i < d.times.size(); ++i) EXPECT_GT(d.times[i], d.times[i - 1]);
    EXPECT_EQ(d.times.back(), 1960000);
    EXPECT_GT(decoder.nonReferenceDropped(), 0);  // the clip's B-frames that nothing refers to

    // Pictures shown after the catch-up are the last ones of the clip.
    const auto reference = referencePictures(t);
    ASSERT_LE(d.hashes.size(), reference.size());
    EXPECT_TRUE(std::equal(d.hashes.begin(), d.hashes.end(), reference.end() - d.hashes.size()));
}

TEST(QXVideoDecoderClip, ParameterSetsChangingMidStream) {
    const std::string clip = brimlo::testing::fixturePath("paramchange.h264").string();
    const Track t = readTrack(clip);
    ASSERT_TRUE(t.params);
    ASSERT_EQ(t.packets.size(), static_cast<std::size_t>(kClipFrames));
    QXVideoDecoder decoder;
    ASSERT_EQ(decoder.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    EXPECT_TRUE(decoder.annexBBitstream());
    const Decoded d = decodeAll(decoder, t);
    EXPECT_EQ(d.errors, 0);
    ASSERT_EQ(d.times.size(), static_cast<std::size_t>(kClipFrames));
    for (std::size_t i = 1; i < d.times.size(); ++i) EXPECT_GT(d.times[i], d.times[i - 1]);
    EXPECT_EQ(d.hashes.front(), referencePictures(t).front());
    EXPECT_EQ(d.widths.back(), 320);  // the second part is scaled to the stream's size

    // A seek into the second part: its key packet carries other parameter
    // sets, so it is decoded on the synchronous path, and the pictures after
    // the target still come out. A raw stream has no times: the second
    // part's packets (no B-frames there) get theirs, as a container would
    // give them, so the seek has a time line to land on.
    Track timed = readTrack(clip);
    const std::int64_t frameTicks = av_rescale_q(kFrameUs, AVRational{1, 1000000}, timed.timeBase);
    for (std::size_t i = kClipFrames / 2; i < timed.packets.size(); ++i)
        timed.packets[i]->pts = timed.packets[i]->dts = static_cast<std::int64_t>(i) * frameTicks;
    decoder.flush();
    std::size_t secondKey = 0;
    for (std::size_t i = 1; i < timed.packets.size(); ++i)
        if (timed.packets[i]->flags & AV_PKT_FLAG_KEY) secondKey = i;
    ASSERT_EQ(secondKey, static_cast<std::size_t>(kClipFrames / 2));
    decoder.setCatchUpTargetUs(1800000);
    const Decoded after = decodeAll(decoder, timed, secondKey);
    EXPECT_EQ(after.errors, 0);
    // The switching key picture itself may show (its decode is meant to
    // surface errors); every picture from the target's margin on shows, in
    // order.
    for (std::size_t i = 1; i < after.times.size(); ++i) EXPECT_GT(after.times[i], after.times[i - 1]);
    std::vector<std::int64_t> nearTarget;
    for (auto us : after.times)
        if (us >= 1800000 - QXVideoDecoder::kCatchUpMarginUs) nearTarget.push_back(us);
    std::vector<std::int64_t> expected;
    for (std::int64_t us = 1720000; us <= 1960000; us += kFrameUs) expected.push_back(us);
    EXPECT_EQ(nearTarget, expected);
}

TEST(QXVideoDecoderClip, MediaInformationNamesTheDecoderInUse) {
    // Both decode in software here; the session says so, and the media
    // information names both the software decoder they are.
    const Track t = readFixture("h264_aac.mp4");
    ASSERT_TRUE(t.params);
    QXVideoDecoder session;
    ASSERT_EQ(session.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    QXFFmpegDecoder software;
    ASSERT_EQ(software.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    EXPECT_FALSE(session.isHardwareDecoding());
    EXPECT_FALSE(software.isHardwareDecoding());
    EXPECT_FALSE(session.decoderName().empty());
    EXPECT_EQ(session.decoderName(), software.decoderName());
}

TEST(QXVideoDecoderClip, AnEmptyPacketMidStreamDoesNotDrainTheSession) {
    // A packet without payload between two pictures (Ogg marks a dropped
    // frame with one) carries no picture: only the demuxer's end drains, so
    // every picture comes out as libavcodec decodes the stream without it.
    for (const char* fixture : {"h264_aac.mp4", "hevc_aac.ts", "mpeg4_mp3.avi"}) {
        SCOPED_TRACE(fixture);
        Track t = readFixture(fixture);
        ASSERT_TRUE(t.params);
        const auto reference = referencePictures(t);
        Packet empty(av_packet_alloc());
        av_new_packet(empty.get(), 0);
        t.packets.insert(t.packets.begin() + 12, std::move(empty));
        QXVideoDecoder decoder;
        ASSERT_EQ(decoder.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
        const Decoded d = decodeAll(decoder, t);
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.times.size(), static_cast<std::size_t>(kClipFrames));
        EXPECT_EQ(d.hashes, reference);
    }
}

TEST(QXVideoDecoderClip, DamagedPacketsGiveErrorsNotCrashes) {
    // Cut, scrambled and garbage packets through every path (Annex B
    // conversion, length-prefixed walks, catch-up dropping): the decoder
    // reports errors or gives nothing, then decodes the clean stream again.
    for (const char* fixture : {"h264_aac.ts", "hevc_aac.mp4", "hevc_aac.ts", "h264_aac.mp4"}) {
        SCOPED_TRACE(fixture);
        const Track t = readFixture(fixture);
        ASSERT_TRUE(t.params);
        QXVideoDecoder decoder;
        ASSERT_EQ(decoder.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
        std::uint32_t seed = 12345;
        auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
        for (int catchUp = 0; catchUp < 2; ++catchUp) {
            decoder.setCatchUpTargetUs(catchUp ? 10000000 : 0);
            for (std::size_t i = 0; i < t.packets.size(); ++i) {
                const AVPacket* src = t.packets[i].get();
                ByteVec bytes(src->data, src->data + src->size);
                switch (i % 4) {
                    case 0: bytes.resize(next() % (bytes.size() + 1)); break;              // cut
                    case 1: for (int k = 0; k < 8; ++k) bytes[next() % bytes.size()] ^= 0xFF; break;  // scrambled
                    case 2: for (auto& b : bytes) b = static_cast<std::uint8_t>(next()); break;     // garbage
                    default: bytes[0] = bytes[1] = bytes[2] = 0xFF; break;              // a length past the end
                }
                auto pkt = makePacket(bytes, src->pts, src->dts, src->flags & AV_PKT_FLAG_KEY);
                decoder.decodePacketOutput(pkt.get());
            }
            for (int k = 0; k < 64 && decoder.decodePacketOutput(nullptr).pixelBuffer; ++k) {
            }
            decoder.flush();
        }
        decoder.setCatchUpTargetUs(0);
        const Decoded d = decodeAll(decoder, t);
        EXPECT_EQ(d.times.size(), static_cast<std::size_t>(kClipFrames));
    }
}
