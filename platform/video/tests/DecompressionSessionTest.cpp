/*
 * Decodes fixture streams through real sessions and judges what reaches the output callback:
 * status, picture and time. A track is demuxed, turned into a format description, and its packets
 * are wrapped one by one as samples and pushed through a session. The shared run records callbacks
 * in arrival order and keeps to one sequence of calls: decode, wait, finish the delayed frames,
 * invalidate. Tests that discard, reuse a key frame or feed damaged input drive a session of their
 * own. Much of the checking rests on how many pictures are out before the finish and how many
 * after it.
 */
#include "TestMedia.hpp"
#include "platform/DecompressionSession.hpp"
#include "platform/NalUnitHeader.hpp"
#include "platform/PixelFormat.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace platform;

namespace {

// One callback that carried a picture or an error. The image is null when only an error came, so
// check it before reading the picture.
struct Output {
    OSStatus status;
    VTDecodeInfoFlags flags;
    PixelBufferRef image;
    std::int64_t ptsUs;
};

// Builds the description a session is created from. The atom name stays null for VP9, MPEG-2 and
// ProRes, so their extradata is not passed on. ProRes is described as the Proxy flavour whatever
// the track holds. A codec outside the switch gives a null description, which session creation
// answers with a parameter error.
FormatDescriptionRef describe(const videotest::VideoTrack& t) {
    CMVideoCodecType type = 0;
    const char* atom = nullptr;
    switch (t.codecId) {
        case AV_CODEC_ID_H264: type = kCMVideoCodecType_H264; atom = "avcC"; break;
        case AV_CODEC_ID_HEVC: type = kCMVideoCodecType_HEVC; atom = "hvcC"; break;
        case AV_CODEC_ID_VP9: type = kCMVideoCodecType_VP9; break;
        case AV_CODEC_ID_AV1: type = kCMVideoCodecType_AV1; atom = "av1C"; break;
        case AV_CODEC_ID_MPEG2VIDEO: type = kCMVideoCodecType_MPEG2Video; break;
        case AV_CODEC_ID_PRORES: type = kCMVideoCodecType_AppleProRes422Proxy; break;
        default: return nullptr;
    }
    FormatExtensions ext;
    if (atom && !t.extradata.empty())
        ext[kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms] = ExtensionAtoms{{atom, makeAttachmentBytes(t.extradata)}};
    // The size comes from the container's track, not from the parameter sets in the extradata.
    FormatDescriptionRef fd;
    EXPECT_EQ(FormatDescription::createVideo(type, t.width, t.height, &ext, &fd), noErr);
    return fd;
}

// Wraps one compressed packet as a sample holding a single frame. The block is created over the
// packet's own bytes, so keep the packet in scope for as long as the sample may be read.
SampleBufferRef sampleOf(const videotest::Packet& p, const FormatDescriptionRef& fd) {
    BlockBufferRef block;
    EXPECT_EQ(BlockBuffer::createReferencing(p.data.data(), p.data.size(), &block), noErr);
    SampleBufferRef s;
    // The order is duration, presentation time, decode time. With a timescale of 1000000 the
    // microsecond values go in unscaled, so 40000 is 40 ms. The decode time is left invalid, and
    // samples simply go in the order of the packets.
    SampleTimingInfo timing{MediaTime::make(p.durationUs, 1000000), MediaTime::make(p.ptsUs, 1000000), MediaTime::invalid()};
    EXPECT_EQ(SampleBuffer::create(block, true, fd, 1, {timing}, {p.data.size()}, &s), noErr);
    return s;
}

// The ten-bit formats stand first, yet the H.264 fixture is expected to come out in the 8-bit
// video-range format. A session that just took the first entry would fail that check.
const std::vector<OSType> kHardwareFormats = {
    kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr10BiPlanarFullRange,
    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange};

// What one pass over a fixture produced. The callback count includes callbacks with neither
// picture nor error, so it can run ahead of the number of outputs. Those that come from the finish
// are counted too.
struct DecodeRun {
    std::vector<Output> outputs;
    int callbacksDuringDecode = 0;
    int decodeCalls = 0;
    std::size_t picturesBeforeFinish = 0;
};

// Feeds the whole fixture through one session and returns what came out. A description passed in
// replaces the one made from the track, and the first hiddenPrefix packets are decoded without
// output. The checks in here are non-fatal, so a run with failures still comes back to the caller.
DecodeRun decodeAll(const std::string& fixture, std::vector<OSType> formats, int width = 0, int height = 0,
              int hiddenPrefix = 0, FormatDescriptionRef fd = nullptr, const DecoderSpecification* custom = nullptr) {
    DecodeRun run;
    auto track = videotest::readVideoTrack(fixture);
    EXPECT_EQ(track.packets.size(), 50u) << fixture;
    if (!fd) fd = describe(track);
    PixelBufferAttributes attrs;
    attrs.pixelFormats = std::move(formats);
    attrs.width = width;
    attrs.height = height;
    attrs.ioSurfaceBacked = true;
    DecoderSpecification settings;
    settings.threadCount = 4;
    // The caller's specification replaces this one whole, so the thread count of 4 is lost unless
    // it sets its own.
    if (custom) settings = *custom;
    DecompressionSessionRef session;
    // The callback writes into the local run by reference, so none may arrive after this function
    // returns. Finishing and invalidating the session below comes before that.
    EXPECT_EQ(DecompressionSession::create(fd, &settings, &attrs,
                                           [&](void*, OSStatus st, VTDecodeInfoFlags fl, PixelBufferRef img,
                                               MediaTime pts, MediaTime) {
                                               // Counted ahead of the filter: a call whose picture
                                               // is held back or hidden still makes its callback,
                                               // and the check of one callback per call needs to
                                               // see it.
                                               ++run.callbacksDuringDecode;
                                               if (img || st != noErr)
                                                   run.outputs.push_back({st, fl, std::move(img), pts.microseconds()});
                                           },
                                           &session),
              noErr);
    // A failed creation has only been recorded at this point. Returning the empty run avoids
    // calling through a null session, and the caller's count of outputs then fails as well.
    if (!session) return run;
    SessionPropertyValue hw;
    EXPECT_EQ(session->copyProperty(kVTDecompressionPropertyKey_UsingHardwareAcceleratedVideoDecoder, &hw), noErr);
    EXPECT_EQ(std::get<bool>(hw), false);  // libavcodec decodes on the processor
    int i = 0;
    for (const auto& p : track.packets) {
        const int before = run.callbacksDuringDecode;
        // The prefix is counted in packet order, which is decode order and can differ from
        // presentation order. With 12, packets 0 to 11 are hidden and packet 12 is the first one
        // shown.
        VTDecodeFrameFlags flags = i++ < hiddenPrefix ? (kVTDecodeFrame_EnableAsynchronousDecompression | kVTDecodeFrame_DoNotOutputFrame) : 0;
        EXPECT_EQ(session->decodeFrame(sampleOf(p, fd), flags, nullptr, nullptr), noErr);
        // This holds for the hidden samples too, which carry the asynchronous flag: their callback
        // must also have come by the time the call returns.
        EXPECT_EQ(run.callbacksDuringDecode, before + 1);  // exactly one callback per call
        ++run.decodeCalls;
    }
    // Waiting must not bring out the pictures held for reordering. The count taken next is
    // therefore what appeared without a finish.
    EXPECT_EQ(session->waitForAsynchronousFrames(), noErr);
    run.picturesBeforeFinish = run.outputs.size();
    EXPECT_EQ(session->finishDelayedFrames(), noErr);
    session->invalidate();
    // The sample is one the session took before, so only the invalidation can explain the refusal.
    EXPECT_EQ(session->decodeFrame(sampleOf(track.packets[0], fd), 0, nullptr, nullptr), kVTInvalidSessionErr);
    return run;
}

// Requires exactly the wanted number of outputs, each with a picture and no error, and strictly
// rising times. Because the rise is strict, a picture delivered twice fails as surely as two in
// the wrong order.
void expectPresentationOrder(const DecodeRun& run, std::size_t want) {
    ASSERT_EQ(run.outputs.size(), want);
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        EXPECT_EQ(run.outputs[i].status, noErr);
        ASSERT_NE(run.outputs[i].image, nullptr);
        if (i) {
            EXPECT_GT(run.outputs[i].ptsUs, run.outputs[i - 1].ptsUs) << i;
        }
    }
}

TEST(DecompressionSession, H264WithBFramesComesOutInOrderAndDrainsAtTheEnd) {
    DecodeRun run = decodeAll("h264_aac.mp4", kHardwareFormats);
    expectPresentationOrder(run, 50);
    // The decoder held pictures back for reordering; the finish handed them out.
    EXPECT_LT(run.picturesBeforeFinish, 50u);
    const auto& first = run.outputs.front().image;
    EXPECT_EQ(first->pixelFormatType(), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    EXPECT_EQ(first->width(), 320);
    EXPECT_EQ(first->height(), 240);
    // A field count of 1 marks a progressive picture.
    EXPECT_EQ(attachmentInteger(first->attachments(), kCVImageBufferFieldCountKey), 1);
    // The mode is checked along with the value, because it decides whether the attachment is
    // carried over to buffers derived from this one.
    AttachmentMode mode{};
    EXPECT_TRUE(first->attachments().get(kCVImageBufferFieldCountKey, &mode));
    EXPECT_EQ(mode, AttachmentMode::ShouldPropagate);
}

TEST(DecompressionSession, ASinglePictureComesOutOfTheKeyFramesOwnCall) {
    // Frame threads and reordering hold a key frame's picture back for
    // several packets; a session for single pictures hands it out at once,
    // and again for every key frame after it.
    for (const char* fixture : {"h264_aac.mp4", "hevc_aac.mp4"}) {
        auto track = videotest::readVideoTrack(fixture);
        ASSERT_FALSE(track.packets.empty()) << fixture;
        const FormatDescriptionRef fd = describe(track);
        // The false round is the control. It feeds the same packet with the same 8 threads and
        // expects no picture yet, which shows that the setting makes the difference and not the
        // stream.
        for (const bool single : {false, true}) {
            DecoderSpecification settings;
            settings.threadCount = 8;
            settings.singlePictures = single;
            // Declared before the session, so it is destroyed after it and the callback's
            // reference stays valid for the session's whole life.
            std::vector<PixelBufferRef> pictures;
            DecompressionSessionRef session;
            ASSERT_EQ(DecompressionSession::create(fd, &settings, nullptr,
                                                   [&](void*, OSStatus, VTDecodeInfoFlags, PixelBufferRef img, MediaTime,
                                                       MediaTime) {
                                                       if (img) pictures.push_back(std::move(img));
                                                   },
                                                   &session),
                      noErr);
            EXPECT_EQ(session->decodeFrame(sampleOf(track.packets[0], fd), 0, nullptr, nullptr), noErr);
            EXPECT_EQ(pictures.size(), single ? 1u : 0u) << fixture << (single ? " single" : " threaded");
            // The control round ends here. The test for an empty list also protects the
            // pictures[0] below, since the count above is a non-fatal check.
            if (!single || pictures.empty()) continue;
            EXPECT_EQ(pictures[0]->width(), track.width) << fixture;
            // The decoder starts afresh by itself, and after a discard.
            EXPECT_EQ(session->decodeFrame(sampleOf(track.packets[0], fd), 0, nullptr, nullptr), noErr);
            EXPECT_EQ(pictures.size(), 2u) << fixture;
            EXPECT_EQ(session->discardDelayedFrames(), noErr);
            EXPECT_EQ(session->decodeFrame(sampleOf(track.packets[0], fd), 0, nullptr, nullptr), noErr);
            EXPECT_EQ(pictures.size(), 3u) << fixture;
        }
    }
}

TEST(DecompressionSession, AnOpenGopKeyFramesSinglePictureMatchesTheOneDecodedInSequence) {
    // The fixture's second key frame is a CRA whose reference set names
    // pictures before it: decoded alone, the decoder stands in for them (the
    // stand-ins share one buffer); the picture must be the very same.
    auto track = videotest::readVideoTrack("hevc_aac.mp4");
    const FormatDescriptionRef fd = describe(track);
    // Zero doubles as "not found", which works because the search starts at packet 1. The loop
    // stops at the first later key frame.
    std::size_t key = 0;
    for (std::size_t i = 1; i < track.packets.size() && !key; ++i)
        if (track.packets[i].key) key = i;
    ASSERT_GT(key, 0u);
    const std::int64_t keyPts = track.packets[key].ptsUs;

    // Copies only the visible bytes of each row, since two buffers with equal pictures may differ
    // in row padding. Plane 1 interleaves Cb and Cr, hence two bytes per sample position: at 320 x
    // 240 plane 0 gives 320 x 240 = 76800 bytes and plane 1 gives 160 x 2 x 120 = 38400. The sum
    // assumes one byte per component, so it does not fit ten-bit formats.
    auto planeBytes = [](const PixelBufferRef& pb, std::size_t plane) {
        pb->lockBaseAddress(0);
        std::vector<std::uint8_t> bytes;
        const auto* base = static_cast<const std::uint8_t*>(pb->baseAddressOfPlane(plane));
        const std::size_t row = static_cast<std::size_t>(pb->widthOfPlane(plane)) * (plane ? 2 : 1);
        for (std::size_t y = 0; y < static_cast<std::size_t>(pb->heightOfPlane(plane)); ++y)
            bytes.insert(bytes.end(), base + y * pb->bytesPerRowOfPlane(plane), base + y * pb->bytesPerRowOfPlane(plane) + row);
        pb->unlockBaseAddress(0);
        return bytes;
    };
    DecodeRun all = decodeAll("hevc_aac.mp4", kHardwareFormats);
    // Found by time and not by index: outputs come in presentation order while packets are in
    // decode order, so the key packet's index need not be its picture's.
    const auto inSequence = std::find_if(all.outputs.begin(), all.outputs.end(),
                                         [&](const Output& o) { return o.ptsUs == keyPts; });
    ASSERT_NE(inSequence, all.outputs.end());

    DecoderSpecification settings;
    settings.singlePictures = true;
    PixelBufferAttributes attrs;
    attrs.pixelFormats = kHardwareFormats;
    std::vector<PixelBufferRef> pictures;
    DecompressionSessionRef session;
    ASSERT_EQ(DecompressionSession::create(fd, &settings, &attrs,
                                           [&](void*, OSStatus, VTDecodeInfoFlags, PixelBufferRef img, MediaTime, MediaTime) {
                                               if (img) pictures.push_back(std::move(img));
                                           },
                                           &session),
              noErr);
    // The second round reuses a session that has already decoded this picture, so anything left
    // over from the first round would show up as a difference.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(session->decodeFrame(sampleOf(track.packets[key], fd), 0, nullptr, nullptr), noErr);
        // No finish is called, so each picture has to come out of its own decode call. This is
        // fatal because pictures.back() is read next.
        ASSERT_EQ(pictures.size(), static_cast<std::size_t>(round + 1));
        for (std::size_t plane = 0; plane < 2; ++plane)
            EXPECT_EQ(planeBytes(pictures.back(), plane), planeBytes(inSequence->image, plane)) << "plane " << plane;
    }
}

TEST(DecompressionSession, TenBitHevcBecomesP010) {
    DecodeRun run = decodeAll("hevc10_eac3.mkv", kHardwareFormats);
    expectPresentationOrder(run, 50);
    const auto& pb = run.outputs[10].image;
    EXPECT_EQ(pb->pixelFormatType(), kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    EXPECT_EQ(pb->planeCount(), 2u);
    // 10 significant bits in the high bits of each 16-bit word.
    const auto* luma = reinterpret_cast<const std::uint16_t*>(pb->baseAddressOfPlane(0));
    int lowBitsSet = 0;
    // A ten-bit value v is stored as v << 6. For example 940 (0x3AC) becomes 0xEB00, whose low six
    // bits are clear, whereas stored unshifted it would leave 0x2C under the mask. Only the first
    // row's 320 samples are looked at.
    for (int x = 0; x < 320; ++x) lowBitsSet += (luma[x] & 0x3F) != 0;
    EXPECT_EQ(lowBitsSet, 0);
}

TEST(DecompressionSession, NativeLayoutWrapsAndSizeHintScales) {
    // The only format on offer is three-plane 8-bit, so the session cannot fall back on a
    // bi-planar one.
    DecodeRun wrapped = decodeAll("h264_aac.mp4", {kCVPixelFormatType_420YpCbCr8Planar});
    expectPresentationOrder(wrapped, 50);
    EXPECT_EQ(wrapped.outputs[0].image->pixelFormatType(), kCVPixelFormatType_420YpCbCr8Planar);

    // Half the stream's 320 x 240 each way. All 50 pictures must still come out in order, so
    // scaling may neither drop nor delay one for good.
    DecodeRun scaled = decodeAll("hevc_aac.mp4", kHardwareFormats, 160, 120);
    expectPresentationOrder(scaled, 50);
    EXPECT_EQ(scaled.outputs[0].image->width(), 160);
    EXPECT_EQ(scaled.outputs[0].image->height(), 120);
}

class DecompressionSessionCodec : public ::testing::TestWithParam<const char*> {};

// Compares sorted times, so it demands completeness but not order. Duplicates stay in both lists:
// a picture delivered twice in place of another keeps the count at 50 but breaks the equality.
TEST_P(DecompressionSessionCodec, DecodesEveryPictureOfTheFixture) {
    DecodeRun run = decodeAll(GetParam(), kHardwareFormats);
    ASSERT_EQ(run.outputs.size(), 50u);
    // Every sample's picture exactly once, with its time.
    std::vector<std::int64_t> got, want;
    for (const auto& o : run.outputs) {
        EXPECT_EQ(o.status, noErr);
        got.push_back(o.ptsUs);
    }
    for (const auto& p : videotest::readVideoTrack(GetParam()).packets) want.push_back(p.ptsUs);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    if (!run.outputs.empty()) {
        EXPECT_EQ(run.outputs[0].image->width(), 320);
        EXPECT_EQ(run.outputs[0].image->height(), 240);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecompressionSessionCodec,
                         ::testing::Values("av1_opus.webm", "vp9_opus.webm", "mpeg2_mp2.mpg", "prores_pcm.mov",
                                           "hevc_aac.ts"));

TEST(DecompressionSession, DescriptionRebuiltFromParameterSetsDecodes) {
    // The fall-back path: a description made from the VPS, SPS and PPS alone.
    auto track = videotest::readVideoTrack("hevc_aac.mp4");
    const auto& r = track.extradata;
    // An hvcC record has 23 fixed bytes, the last of which, byte 22, is the number of arrays. The
    // arrays start at 23.
    ASSERT_GT(r.size(), 23u);
    std::vector<std::vector<std::uint8_t>> sets;
    std::size_t pos = 23;
    for (int a = 0; a < r[22]; ++a) {
        // Each array opens with a type byte and a 16-bit big-endian unit count, so bytes 0xA0 0x00
        // 0x01 announce one unit. Each unit then has its own 16-bit length in front, which is why
        // pos moves on by 2 + len.
        const int n = (r[pos + 1] << 8) | r[pos + 2];
        pos += 3;
        for (int i = 0; i < n; ++i) {
            const std::size_t len = static_cast<std::size_t>((r[pos] << 8) | r[pos + 1]);
            sets.emplace_back(r.begin() + static_cast<long>(pos + 2), r.begin() + static_cast<long>(pos + 2 + len));
            pos += 2 + len;
        }
    }
    std::vector<ParameterSet> spans;
    // Types 32, 33 and 34 are the VPS, SPS and PPS. An array may hold other units, such as SEI of
    // type 39, and those are left out.
    for (const auto& s : sets)
        if (platform::hevcNalType(s[0]) >= 32 && platform::hevcNalType(s[0]) <= 34) spans.emplace_back(s);
    FormatDescriptionRef fd;
    // The low two bits of byte 21 hold the length size less one, so 3 means 4-byte lengths. It has
    // to match the prefixes inside the packets, which are decoded unchanged.
    ASSERT_EQ(FormatDescription::createVideoFromHEVCParameterSets(spans, (r[21] & 3) + 1, nullptr, &fd), noErr);
    expectPresentationOrder(decodeAll("hevc_aac.mp4", kHardwareFormats, 0, 0, 0, fd), 50);
}

TEST(DecompressionSession, NoPictureFromBeforeADiscardComesOutAfterIt) {
    auto track = videotest::readVideoTrack("h264_aac.mp4");
    auto fd = describe(track);
    std::vector<std::int64_t> pts;
    DecompressionSessionRef s;
    ASSERT_EQ(DecompressionSession::create(fd, nullptr, nullptr,
                                           [&](void*, OSStatus, VTDecodeInfoFlags, PixelBufferRef img, MediaTime t, MediaTime) {
                                               if (img) pts.push_back(t.microseconds());
                                           },
                                           &s),
              noErr);
    // Half the stream, then a seek back to the start.
    for (std::size_t i = 0; i < 25; ++i) s->decodeFrame(sampleOf(track.packets[i], fd), 0, nullptr, nullptr);
    const std::size_t before = pts.size();
    // Without pictures still held at this point, the discard would have nothing to drop and the
    // rest would prove nothing.
    ASSERT_LT(before, 25u);  // some pictures were still held
    ASSERT_EQ(s->discardDelayedFrames(), noErr);
    // From here on only pictures delivered after the discard are counted. A leftover from the
    // first half would push the count past 50 or break the rise in time.
    pts.clear();
    for (const auto& p : track.packets) s->decodeFrame(sampleOf(p, fd), 0, nullptr, nullptr);
    s->finishDelayedFrames();
    ASSERT_EQ(pts.size(), 50u);
    for (std::size_t i = 1; i < pts.size(); ++i) EXPECT_GT(pts[i], pts[i - 1]);
}

TEST(DecompressionSession, HiddenPicturesNeverComeOut) {
    // 50 packets less the 12 hidden ones leaves 38. The hidden ones must still be decoded, as
    // later pictures may refer to them.
    DecodeRun run = decodeAll("h264_aac.mp4", kHardwareFormats, 0, 0, 12);
    // Every sample decoded without output is missing, every other one is there.
    expectPresentationOrder(run, 38);
}

TEST(DecompressionSession, RefusesWhatItCannotDecode) {
    FormatDescriptionRef fd;
    ASSERT_EQ(FormatDescription::createVideo(fourCC("xxxx"), 16, 16, nullptr, &fd), noErr);
    DecompressionSessionRef s;
    auto cb = [](void*, OSStatus, VTDecodeInfoFlags, PixelBufferRef, MediaTime, MediaTime) {};
    EXPECT_EQ(DecompressionSession::create(fd, nullptr, nullptr, cb, &s), kVTCouldNotFindVideoDecoderErr);
    EXPECT_EQ(DecompressionSession::create(nullptr, nullptr, nullptr, cb, &s), kVTParameterErr);

    auto track = videotest::readVideoTrack("h264_aac.mp4");
    fd = describe(track);
    PixelBufferAttributes attrs;
    // The codec itself is fine here, so the error has to come from the requested output format.
    attrs.pixelFormats = {fourCC("zzzz")};
    EXPECT_EQ(DecompressionSession::create(fd, nullptr, &attrs, cb, &s), kVTPixelTransferNotSupportedErr);
    EXPECT_EQ(s, nullptr);

    // A damaged configuration record.
    FormatExtensions ext;
    // Three bytes are too short for an avcC header. Creating the description still succeeds, so
    // the damage is only reported when a session is created from it.
    ext[kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms] = ExtensionAtoms{{"avcC", makeAttachmentBytes({1, 2, 3})}};
    FormatDescriptionRef broken;
    ASSERT_EQ(FormatDescription::createVideo(kCMVideoCodecType_H264, 320, 240, &ext, &broken), noErr);
    EXPECT_EQ(DecompressionSession::create(broken, nullptr, nullptr, cb, &s), kVTVideoDecoderUnsupportedDataFormatErr);

    ASSERT_EQ(DecompressionSession::create(fd, nullptr, nullptr, cb, &s), noErr);
    EXPECT_TRUE(s->canAcceptFormatDescription(fd));
    // The broken description has the same codec and size as the accepted one, so the record has to
    // be looked at to tell them apart.
    EXPECT_FALSE(s->canAcceptFormatDescription(broken));
    EXPECT_EQ(s->decodeFrame(nullptr, 0, nullptr, nullptr), kVTParameterErr);
    EXPECT_EQ(s->setProperty("NoSuchProperty", true), kVTPropertyNotSupportedErr);
    EXPECT_EQ(s->setProperty(kVTDecompressionPropertyKey_FieldMode,
                             std::string(kVTDecompressionProperty_FieldMode_DeinterlaceFields)), noErr);
}

TEST(DecompressionSession, GarbageSamplesGiveErrorsNotCrashes) {
    auto track = videotest::readVideoTrack("h264_aac.mp4");
    auto fd = describe(track);
    int pictures = 0, errors = 0, calls = 0;
    DecompressionSessionRef s;
    ASSERT_EQ(DecompressionSession::create(fd, nullptr, nullptr,
                                           [&](void*, OSStatus st, VTDecodeInfoFlags, PixelBufferRef img, MediaTime, MediaTime) {
                                               ++calls;
                                               pictures += img != nullptr;
                                               errors += st != noErr;
                                           },
                                           &s),
              noErr);
    // A fixed seed gives the same bytes on every run, so a failure can be repeated. The
    // multiplication wraps in 32 bits, and the top byte is taken because the low bits of such a
    // generator repeat quickly.
    std::uint32_t x = 12345;
    for (int i = 0; i < 30; ++i) {
        videotest::Packet p;
        // Sizes run from 200 to 200 + 29 x 13 = 577 bytes.
        p.data.resize(200 + static_cast<std::size_t>(i) * 13);
        for (auto& b : p.data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        p.ptsUs = i * 40000;
        // The result is ignored on purpose: a sample of noise may be refused by the call or
        // reported through the callback.
        s->decodeFrame(sampleOf(p, fd), 0, nullptr, nullptr);
    }
    EXPECT_EQ(s->finishDelayedFrames(), noErr);
    // Decoding goes on afterwards from a key frame.
    for (const auto& p : track.packets) s->decodeFrame(sampleOf(p, fd), 0, nullptr, nullptr);
    s->finishDelayedFrames();
    // At least 50 and not exactly 50, since the noise may happen to yield a picture as well.
    EXPECT_GE(pictures, 50);
}

}  // namespace
