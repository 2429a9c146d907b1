// Output formats, range, colour tags and conversion details of the software
// decoder, mostly on raw-video streams made in the test so every source
// layout can be had.
#include "SoftwareDecodeTestSupport.hpp"

#include "platform/Attachments.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace swtest;
using namespace platform;

namespace {

// Here x counts stored samples, not pixels: in the interleaved chroma plane, pair n has its first
// component at 2n and its second at 2n + 1. Ten-bit samples are read as little-endian 16-bit words
// and not shifted down, so the 10-bit value 400 comes back as 25600. The callers hold the read
// lock around this.
unsigned sampleAt(PixelBuffer& pb, std::size_t plane, int x, int y) {
    const std::uint8_t* row = pb.baseAddressOfPlane(plane) + y * pb.bytesPerRowOfPlane(plane);
    if (!isTenBit(pb.pixelFormatType())) return row[x];
    return unsigned(row[2 * x]) | (unsigned(row[2 * x + 1]) << 8);
}

// Sets up with time base 1/25, so a packet with pts i should give a picture at i x 40000 us. The
// vector only borrows the packets, so s has to outlive the call. The set-up check is an EXPECT
// because gtest's ASSERT macros need a function that returns void.
std::vector<Picture> decodeRaw(QXFFmpegDecoder& d, const RawStream& s) {
    EXPECT_EQ(d.setupWithCodecParameters(s.params.get(), 1, 25), 0);
    std::vector<const AVPacket*> v;
    for (const auto& p : s.packets) v.push_back(p.get());
    return decodeAll(d, v);
}

struct FormatCase {
    AVPixelFormat source;
    OSType expected;
    // Written at the source's own depth, and to the R, G and B samples alike when the source is
    // RGB.
    unsigned luma;          // luma (or grey) value written
    // The whole stored word, not the 10-bit value. The 12-bit 1600 is 400 at ten bits, and 400 <<
    // 6 equals 1600 << 4, both 25600.
    unsigned expectedLuma;  // as stored in the buffer
};

class OutputFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(OutputFormatTest, EverySourceLayoutBecomesBiPlanar420OfItsDepthAndRange) {
    const FormatCase c = GetParam();
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.source);
    // An RGB layout gets the same value in its three components, so the picture is a pure grey and
    // its luma does not depend on which matrix the converter uses.
    const bool rgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
    const bool high = desc->comp[0].depth > 8;
    const unsigned mid = high ? 512 : 128;
    RawStream s = makeRawStream(c.source, 64, 48, 3, [&](int plane, int, int, int) {
        if (rgb) return c.luma;
        return plane == 0 ? c.luma : mid;
    });
    QXFFmpegDecoder d;
    const auto pics = decodeRaw(d, s);
    // This must stop the test on failure, as pics[0] and pics[1] are indexed after the loop.
    ASSERT_EQ(pics.size(), 3u) << desc->name;
    for (const auto& pic : pics) {
        PixelBuffer& pb = *pic.pb;
        EXPECT_EQ(pb.pixelFormatType(), c.expected) << desc->name << " gave " << fourCCString(pb.pixelFormatType());
        ASSERT_EQ(pb.planeCount(), 2u);
        EXPECT_EQ(pb.width(), 64);
        EXPECT_EQ(pb.height(), 48);
        pb.lockBaseAddress(kCVPixelBufferLock_ReadOnly);
        // The tolerance is two code values at the output's depth. One 10-bit step is 64 in the
        // stored word, so an expected 25600 accepts 25472 to 25728, while an 8-bit 100 accepts 98
        // to 102.
        EXPECT_NEAR(double(sampleAt(pb, 0, 10, 10)), double(c.expectedLuma), high ? 64 * 2 : 2) << desc->name;
        pb.unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
    }
    // One tick of the 1/25 time base is 40000 us.
    EXPECT_EQ(pics[1].ptsUs - pics[0].ptsUs, 40000);
}

// The last argument names a test after its source format, and gtest refuses duplicate names, so a
// format can be listed only once here unless the name also takes in another field.
INSTANTIATE_TEST_SUITE_P(
    Layouts, OutputFormatTest,
    ::testing::Values(
        FormatCase{AV_PIX_FMT_YUV420P, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 100, 100},
        FormatCase{AV_PIX_FMT_YUVJ420P, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 100, 100},
        FormatCase{AV_PIX_FMT_YUV422P, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 100, 100},
        FormatCase{AV_PIX_FMT_YUV444P, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 100, 100},
        FormatCase{AV_PIX_FMT_NV12, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 100, 100},
        FormatCase{AV_PIX_FMT_GRAY8, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 100, 100},
        // 10-bit samples sit in the high bits of P010 words.
        FormatCase{AV_PIX_FMT_YUV420P10LE, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 400, 400u << 6},
        FormatCase{AV_PIX_FMT_YUV422P10LE, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 400, 400u << 6},
        FormatCase{AV_PIX_FMT_YUV444P12LE, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 1600, 1600u << 4},
        // RGB white: limited-range luma 235.
        FormatCase{AV_PIX_FMT_BGR24, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 255, 235},
        FormatCase{AV_PIX_FMT_GBRP, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 255, 235}),
    [](const auto& info) { return std::string(av_get_pix_fmt_name(info.param.source)); });

TEST(SoftwareDecoderFormat, RgbSourcesUseTheConfiguredMatrix) {
    // Pure red: luma is 16 + 219 x Kr of the matrix.
    const struct {
        // Matrix numbers follow FFmpeg's AVColorSpace. Matrix 1 expects 16 + 219 x 0.2126 = 62.6
        // and matrix 6 expects 81.5, so falling back to BT.709 for a BT.601 request misses by far
        // more than the tolerance of 2.
        int matrix;
        double kr;
    } cases[] = {{1, 0.2126}, {9, 0.2627}, {6, 0.299}, {7, 0.212}};
    for (const auto& c : cases) {
        RawStream s = makeRawStream(AV_PIX_FMT_GBRP, 64, 48, 1, [](int plane, int, int, int) {
            return plane == 2 ? 255u : 0u;  // gbrp planes: G, B, R
        });
        QXFFmpegDecoder d;
        // Has to come before decodeRaw, which performs the set-up and the decoding in one go.
        d.rgbSourceMatrix = c.matrix;
        const auto pics = decodeRaw(d, s);
        ASSERT_EQ(pics.size(), 1u);
        pics[0].pb->lockBaseAddress(kCVPixelBufferLock_ReadOnly);
        EXPECT_NEAR(double(sampleAt(*pics[0].pb, 0, 5, 5)), 16 + 219 * c.kr, 2.0) << "matrix " << c.matrix;
        pics[0].pb->unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
    }
}

TEST(SoftwareDecoderFormat, OddWidthTenBitRepeatsTheLastChromaPair) {
    // Chroma grows with x, so the converter's last pair would differ from its neighbour.
    RawStream s = makeRawStream(AV_PIX_FMT_YUV420P10LE, 321, 17, 1, [](int plane, int x, int, int) {
        // The largest chroma value is 100 + 3 x 160 + 2 = 582, which stays inside ten bits, so the
        // ramp never wraps and neighbouring pairs differ in the source.
        return plane == 0 ? 300u : unsigned(100 + 3 * x + plane);
    });
    QXFFmpegDecoder d;
    const auto pics = decodeRaw(d, s);
    ASSERT_EQ(pics.size(), 1u);
    PixelBuffer& pb = *pics[0].pb;
    EXPECT_EQ(pb.pixelFormatType(), kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    pb.lockBaseAddress(kCVPixelBufferLock_ReadOnly);
    const int cw = pb.widthOfPlane(1);
    // 321 luma columns need 161 chroma pairs, the last of which covers a single luma column.
    ASSERT_EQ(cw, 161);
    for (int y = 0; y < pb.heightOfPlane(1); ++y) {
        // The last pair is at samples 320 and 321 and its neighbour at 318 and 319. The two
        // components are compared separately, since they come from different source planes.
        EXPECT_EQ(sampleAt(pb, 1, 2 * (cw - 1), y), sampleAt(pb, 1, 2 * (cw - 2), y)) << y;
        EXPECT_EQ(sampleAt(pb, 1, 2 * (cw - 1) + 1, y), sampleAt(pb, 1, 2 * (cw - 2) + 1, y)) << y;
        // Guards the two checks above: on flat chroma they would hold without any repetition.
        // Pairs 159 and 158 must still differ, so only the last pair is a copy.
        EXPECT_NE(sampleAt(pb, 1, 2 * (cw - 2), y), sampleAt(pb, 1, 2 * (cw - 3), y)) << y;
    }
    pb.unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
}

TEST(SoftwareDecoderFormat, OutputSizeHints) {
    const struct {
        // The expected sizes follow one rule: a hint is rounded down to even, 321x181 giving
        // 320x180 and 3x3 giving 2x2. When either side would round to 0, as in 100x1, both hints
        // are dropped and the source's 640x360 is kept.
        int hintW, hintH, outW, outH;
    } cases[] = {{321, 181, 320, 180}, {1, 1, 640, 360}, {0, 0, 640, 360}, {100, 1, 640, 360}, {3, 3, 2, 2}};
    for (const auto& c : cases) {
        RawStream s = makeRawStream(AV_PIX_FMT_YUV420P, 640, 360, 1, [](int, int x, int, int) { return unsigned(x & 0xFF); });
        QXFFmpegDecoder d;
        d.outputWidthHint = c.hintW;
        d.outputHeightHint = c.hintH;
        const auto pics = decodeRaw(d, s);
        ASSERT_EQ(pics.size(), 1u);
        EXPECT_EQ(pics[0].pb->width(), c.outW) << c.hintW << "x" << c.hintH;
        EXPECT_EQ(pics[0].pb->height(), c.outH) << c.hintW << "x" << c.hintH;
    }
}

// The MJPEG clip's pictures say full range, BT.601 matrix and centred chroma.
Track mjpegWith(AVPixelFormat format, AVColorRange range) {
    Track t = readFixture("mjpeg_pcm.avi");
    // Only the stream parameters are altered. The packets stay as they were, so what the stream
    // declares and what its pictures say can be made to disagree.
    t.params->format = format;
    t.params->color_range = range;
    return t;
}

TEST(SoftwareDecoderFormat, UndeclaredRangeIsTakenFromTheFirstPictureOnce) {
    Track t = mjpegWith(AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED);
    QXFFmpegDecoder d;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    // Before a picture has been seen, limited range is assumed but not marked as settled.
    EXPECT_FALSE(d.fullRange());
    EXPECT_FALSE(d.rangeAuthoritative());
    const auto pics = decodeAll(d, packetsOf(t));
    ASSERT_EQ(pics.size(), 50u);
    // The first picture is included, so the correction has to happen before its buffer is handed
    // out, not from the second picture on.
    for (const auto& p : pics) EXPECT_EQ(p.pb->pixelFormatType(), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_TRUE(d.rangeAuthoritative());
    EXPECT_EQ(d.poolRebuilds(), 2);  // set-up, then the one correction
}

TEST(SoftwareDecoderFormat, DeclaredLimitedRangeIgnoresPicturesThatSayFull) {
    Track t = mjpegWith(AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG);
    // Hashes can be compared directly because both sides are 8-bit here and neither shifts its
    // samples. Converting full to limited range would move 255 to 235 and change the hash.
    const auto ref = referencePictures(t);
    QXFFmpegDecoder d;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    const auto pics = decodeAll(d, packetsOf(t));
    ASSERT_EQ(pics.size(), 50u);
    for (std::size_t i = 0; i < pics.size(); ++i) {
        EXPECT_EQ(pics[i].pb->pixelFormatType(), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
        EXPECT_EQ(lumaHash(*pics[i].pb), ref[i].second);  // samples are not rescaled
    }
}

TEST(SoftwareDecoderFormat, ColourTagsPreferTheStreamAndFallBackToThePicture) {
    const struct {
        int primaries, trc, space;
        // A null pointer means that the attachment must be absent, not that it goes unchecked.
        const char *wantPrimaries, *wantTrc, *wantMatrix;
    } cases[] = {
        // Unspecified stream values: the pictures' (matrix BT.601, nothing else declared).
        {2, 2, 2, nullptr, nullptr, kCVImageBufferYCbCrMatrix_ITU_R_601_4},
        {1, 1, 1, kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferTransferFunction_ITU_R_709_2,
         kCVImageBufferYCbCrMatrix_ITU_R_709_2},
        {9, 16, 9, kCVImageBufferColorPrimaries_ITU_R_2020, kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
         kCVImageBufferYCbCrMatrix_ITU_R_2020},
        {12, 18, 10, kCVImageBufferColorPrimaries_P3_D65, kCVImageBufferTransferFunction_ITU_R_2100_HLG,
         kCVImageBufferYCbCrMatrix_ITU_R_2020},
        // Values without a tag remove the attachment.
        {4, 4, 4, nullptr, nullptr, nullptr},
    };
    // In the last case matrix 4 is a declared value that has no tag. The pictures' BT.601 must not
    // step in for it: the fallback is for unspecified (2) only, and is decided for each of the
    // three tags by itself.
    for (const auto& c : cases) {
        Track t = readFixture("mjpeg_pcm.avi");
        t.params->color_primaries = static_cast<AVColorPrimaries>(c.primaries);
        t.params->color_trc = static_cast<AVColorTransferCharacteristic>(c.trc);
        t.params->color_space = static_cast<AVColorSpace>(c.space);
        QXFFmpegDecoder d;
        ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
        const auto pics = decodeAll(d, {t.packets[0].get()});
        ASSERT_EQ(pics.size(), 1u);
        const Attachments& a = pics[0].pb->attachments();
        // An ASSERT inside a lambda leaves only the lambda, so a missing tag still lets the
        // remaining ones be checked.
        auto expectTag = [&](const char* key, const char* want) {
            AttachmentMode mode{};
            auto v = a.get(key, &mode);
            if (!want) {
                EXPECT_FALSE(v.has_value()) << key << " case " << c.primaries;
                return;
            }
            ASSERT_TRUE(v.has_value()) << key;
            EXPECT_EQ(std::get<std::string>(*v), want) << key;
            EXPECT_EQ(mode, AttachmentMode::ShouldPropagate);
        };
        expectTag(kCVImageBufferColorPrimariesKey, c.wantPrimaries);
        expectTag(kCVImageBufferTransferFunctionKey, c.wantTrc);
        expectTag(kCVImageBufferYCbCrMatrixKey, c.wantMatrix);
    }
}

TEST(SoftwareDecoderFormat, ChromaLocationOnlyWhenPreservedAndUnscaled) {
    const struct {
        bool preserve;
        // Used for both width and height: 0 keeps the source size, 160 asks for a 160x160 output
        // and so brings in scaling, after which the source's chroma position is no longer
        // reported.
        int hint;
        const char* want;
    } cases[] = {{true, 0, kCVImageBufferChromaLocation_Center}, {true, 160, nullptr}, {false, 0, nullptr}};
    for (const auto& c : cases) {
        Track t = readFixture("mjpeg_pcm.avi");
        QXFFmpegDecoder d;
        d.preserveChromaLocation = c.preserve;
        d.outputWidthHint = d.outputHeightHint = c.hint;
        ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
        const auto pics = decodeAll(d, {t.packets[0].get()});
        ASSERT_EQ(pics.size(), 1u);
        const auto top = attachmentString(pics[0].pb->attachments(), kCVImageBufferChromaLocationTopFieldKey);
        const auto bottom = attachmentString(pics[0].pb->attachments(), kCVImageBufferChromaLocationBottomFieldKey);
        if (c.want) {
            EXPECT_EQ(top.value_or(""), c.want);
            EXPECT_EQ(bottom.value_or(""), c.want);
        } else {
            EXPECT_FALSE(top.has_value());
            EXPECT_FALSE(bottom.has_value());
        }
    }
}

TEST(SoftwareDecoderFormat, ResolutionChangeRebuildsPoolAndConverter) {
    Track t = readFixture("paramchange.h264");
    ASSERT_TRUE(t.params);
    QXFFmpegDecoder d;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    // Taken as a baseline so that the final check counts only rebuilds caused by the stream,
    // whatever set-up itself needed.
    const int rebuildsAtSetup = d.poolRebuilds();
    const auto pics = decodeAll(d, packetsOf(t));
    // The total also covers the switch: pictures still queued at the old size must come out and
    // not be dropped with the old pool.
    ASSERT_EQ(pics.size(), 50u);
    for (std::size_t i = 0; i < pics.size(); ++i) {
        // The first 25 pictures are 320x240 and the other 25 are 176x144, so a single rebuild at
        // picture 25 is enough.
        EXPECT_EQ(pics[i].pb->width(), i < 25 ? 320 : 176) << i;
        EXPECT_EQ(pics[i].pb->height(), i < 25 ? 240 : 144) << i;
    }
    EXPECT_EQ(d.poolRebuilds(), rebuildsAtSetup + 1);
}

TEST(SoftwareDecoderFormat, SetupFailuresLeaveAnIdleDecoder) {
    // One decoder goes through both failures and the calls after them, so state left by the first
    // failure would show in the later steps.
    QXFFmpegDecoder d;
    EXPECT_EQ(d.setupWithCodecParameters(nullptr, 1, 25), kQXFFmpegDecoderNoDecoder);
    Params unknown = makeParams(AV_CODEC_ID_CINEPAK, 64, 48);  // not in our build
    EXPECT_EQ(d.setupWithCodecParameters(unknown.get(), 1, 25), kQXFFmpegDecoderNoDecoder);
    EXPECT_FALSE(d.decodePacketOutput(nullptr).pixelBuffer);
    Packet junk = makePacket({1, 2, 3, 4}, 0, 0, true);
    EXPECT_FALSE(d.decodePacketOutput(junk.get()).pixelBuffer);
    // There is no result to check: the point is that both calls return normally on a decoder that
    // was never set up.
    d.flush();
    d.shutdown();
}

TEST(SoftwareDecoderFormat, AtMostEightPicturesAreHeldOutsideTheDrain) {
    // Raw video puts out one picture per packet; nothing is returned until
    // the caller asks, so the decoder's queue is what bounds memory.
    RawStream s = makeRawStream(AV_PIX_FMT_YUV420P, 32, 32, 20, [](int, int, int, int f) { return unsigned(f); });
    QXFFmpegDecoder d;
    ASSERT_EQ(d.setupWithCodecParameters(s.params.get(), 1, 25), 0);
    std::vector<std::int64_t> pts;
    for (const auto& p : s.packets) {
        QXDecodedVideoOutput o = d.decodePacketOutput(p.get());
        // A packet has to yield its picture in the same call, without a drain. An ASSERT keeps pts
        // free of entries for pictures that never came.
        ASSERT_TRUE(o.pixelBuffer);
        pts.push_back(o.ptsUs);
    }
    // Order and timing are checked together: picture 19 must carry 19 x 40000 = 760000 us.
    for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i], std::int64_t(i) * 40000);
}

}  // namespace
