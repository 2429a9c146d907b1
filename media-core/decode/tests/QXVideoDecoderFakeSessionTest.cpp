// The decoder's own rules (reorder buffer, catch-up, dropping, errors, the
// HEVC retry) against the scripted fake session.
#include "decode/QXVideoDecoder.hpp"

#include "VideoDecodeTestSupport.hpp"

#include "platform/FakeDecompressionSession.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace decodetest;
using namespace platform;

namespace {

// Installs a session factory for one test and restores the real one after.
class SessionFactoryScope {
public:
    // The factory is global to the process, so it must be in place before a decoder's setup
    // creates its session. Scopes must not be nested: the inner one's destructor would also remove
    // the outer one's factory.
    explicit SessionFactoryScope(DecompressionSession::Factory f) { DecompressionSession::setFactoryForTesting(std::move(f)); }
    ~SessionFactoryScope() { DecompressionSession::setFactoryForTesting({}); }
};

// Records every fake session it makes so tests can read their counters.
struct FakeSessions {
    std::vector<FakeDecodeStep> script;
    // Holds only sessions that were really created, while descriptions also records refused
    // attempts. The size of descriptions is therefore the number of creation attempts.
    std::vector<std::shared_ptr<FakeDecompressionSession>> made;
    std::vector<FormatDescriptionRef> descriptions;
    int failFirst = 0;  // creations to refuse before succeeding
    OSStatus failStatus = kVTVideoDecoderUnsupportedDataFormatErr;

    DecompressionSession::Factory factory() {
        // The lambda keeps a pointer to this struct, so the struct must stay in place and outlive
        // the installed factory. Every session gets its own copy of the script as it stands at
        // creation, so a test has to fill script before setup.
        return [this](FormatDescriptionRef fd, const DecoderSpecification*, const PixelBufferAttributes*,
                      DecompressionOutputCallback cb, std::shared_ptr<DecompressionSession>* out) {
            descriptions.push_back(fd);
            if (failFirst > 0) {
                // Counts down per attempt: with failFirst 1 the first creation fails and the
                // second succeeds, which is what the HEVC retry needs. A value of 100 makes every
                // attempt in a test fail.
                --failFirst;
                return failStatus;
            }
            auto s = std::make_shared<FakeDecompressionSession>(fd, std::move(cb), script);
            made.push_back(s);
            *out = s;
            return noErr;
        };
    }
};

// The fake session attaches a sample number to its pictures, which lets tests follow a picture
// even when its time was changed or its output delayed. The picture must not be null; -1 means it
// carries no number.
std::int64_t sampleIndex(const PixelBufferRef& pb) {
    auto v = attachmentInteger(pb->attachments(), kFakeSessionSampleIndexKey);
    return v ? *v : -1;
}

// H.264 units: an IDR picture, a reference picture, a non-reference picture.
const ByteVec kIdr = {0x65, 0x88, 0x84};
const ByteVec kRefP = {0x41, 0x9A, 0x02};
// The catch-up tests rely on this unit being one the decoder may drop, while kRefP must always be
// decoded because later pictures may depend on it.
const ByteVec kNonRefB = {0x01, 0x9E, 0x03};

// Member order matters. The factory points into sessions, so sessions comes first, and destruction
// runs backwards: the decoder goes first, then the factory is removed, then the records are freed.
struct Fixture {
    FakeSessions sessions;
    SessionFactoryScope scope{sessions.factory()};
    QXVideoDecoder decoder;

    int setupH264(int videoDelay = 0) {
        auto p = makeParams(AV_CODEC_ID_H264, 128, 96, avcC(4));
        p->video_delay = videoDelay;
        // With a time base of 1/1000000 packet times equal output times in microseconds, so 40000
        // in a test is one 40 ms frame.
        return decoder.setupWithCodecParameters(p.get(), 1, 1000000);  // microsecond ticks
    }
    // One packet in gives at most one picture out, and because of reordering or late delivery that
    // picture may belong to an earlier packet.
    QXDecodedVideoOutput decode(const ByteVec& unit, std::int64_t pts, std::int64_t dts, bool key = false) {
        auto pkt = makePacket(lengthPrefixed(unit), pts, dts, key);
        return decoder.decodePacketOutput(pkt.get());
    }
    std::vector<QXDecodedVideoOutput> drain() {
        std::vector<QXDecodedVideoOutput> out;
        // A null packet asks for one waiting picture at a time, and an empty answer ends the
        // drain. The limit of 100 calls keeps a decoder that never runs empty from hanging the
        // test.
        for (int i = 0; i < 100; ++i) {
            auto o = decoder.decodePacketOutput(nullptr);
            if (!o.pixelBuffer) break;
            out.push_back(std::move(o));
        }
        return out;
    }
};

}  // namespace

TEST(QXVideoDecoderFake, LatePicturesGrowTheReorderDepthAndEverythingComesOutOnce) {
    Fixture f;
    // Sample 1 arrives two calls late, after sample 2 was already shown.
    f.sessions.script = {FakeDecodeStep::picture(), FakeDecodeStep::late(2)};
    ASSERT_EQ(f.setupH264(), 0);
    // With a video delay of 0 the depth starts at 4 and reordering is off, so pictures pass
    // straight through until the late one shows that order is needed.
    EXPECT_EQ(f.decoder.reorderDepth(), 4);
    std::vector<std::int64_t> shown;
    std::vector<std::int64_t> samples;
    for (int i = 0; i < 12; ++i) {
        auto o = f.decode(i == 0 ? kIdr : kRefP, i * 40000, i * 40000, i == 0);
        EXPECT_EQ(f.decoder.lastError(), 0);
        if (o.pixelBuffer) {
            shown.push_back(o.ptsUs);
            samples.push_back(sampleIndex(o.pixelBuffer));
        }
    }
    for (auto& o : f.drain()) {
        shown.push_back(o.ptsUs);
        samples.push_back(sampleIndex(o.pixelBuffer));
    }
    // The 40 ms picture arrives behind the 80 ms one already shown; that single step back raises
    // the depth from 4 to 5.
    EXPECT_EQ(f.decoder.reorderDepth(), 5);
    ASSERT_EQ(shown.size(), 12u);
    // 0 and 80 ms went out before the late 40 ms picture arrived; from then on
    // the buffer keeps presentation order.
    EXPECT_EQ(shown[0], 0);
    EXPECT_EQ(shown[1], 80000);
    EXPECT_EQ(shown[2], 40000);
    for (std::size_t i = 3; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]);
    // Output order is checked through the times above. Sorting the sample numbers and comparing
    // them with 0 to 11 then shows that no picture was lost or handed out twice.
    std::sort(samples.begin(), samples.end());
    for (int i = 0; i < 12; ++i) EXPECT_EQ(samples[i], i);  // each picture exactly once
}

TEST(QXVideoDecoderFake, ReorderedStreamComesOutInPresentationOrder) {
    Fixture f;
    ASSERT_EQ(f.setupH264(2), 0);
    // Decode order I0 P3 B1 B2 P6 B4 B5 (times in frames of 40 ms), dts increasing.
    const int order[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};
    std::vector<std::int64_t> shown;
    for (int i = 0; i < 10; ++i) {
        // Decode times start two frames early, at -80000, so that none lies after its own
        // presentation time: the picture shown at frame 1 is submitted third, with decode time 0.
        auto o = f.decode(i == 0 ? kIdr : kRefP, order[i] * 40000, (i - 2) * 40000, i == 0);
        if (o.pixelBuffer) shown.push_back(o.ptsUs / 40000);
    }
    for (auto& o : f.drain()) shown.push_back(o.ptsUs / 40000);
    EXPECT_EQ(shown, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // A delay of 2 already gives depth 4, which covers this pattern. A depth above 4 would mean
    // some picture had been treated as late.
    EXPECT_EQ(f.decoder.reorderDepth(), 4);
}

TEST(QXVideoDecoderFake, FlushDropsEverythingSubmittedBefore) {
    Fixture f;
    // Sample 1 is held back for five calls but only four packets precede the flush, so its picture
    // is still outstanding then and would turn up among the new ones.
    f.sessions.script = {FakeDecodeStep::picture(), FakeDecodeStep::late(5), FakeDecodeStep::picture()};
    ASSERT_EQ(f.setupH264(2), 0);
    for (int i = 0; i < 4; ++i) f.decode(i == 0 ? kIdr : kRefP, i * 40000, i * 40000, i == 0);
    f.decoder.flush();
    std::vector<std::int64_t> samples;
    auto o = f.decode(kIdr, 2000000, 2000000, true);
    ASSERT_TRUE(o.pixelBuffer);  // first after a flush: at once, even while reordering
    EXPECT_EQ(o.ptsUs, 2000000);
    samples.push_back(sampleIndex(o.pixelBuffer));
    for (int i = 1; i < 8; ++i) {
        auto p = f.decode(kRefP, 2000000 + i * 40000, 2000000 + i * 40000);
        if (p.pixelBuffer) samples.push_back(sampleIndex(p.pixelBuffer));
    }
    for (auto& d : f.drain()) samples.push_back(sampleIndex(d.pixelBuffer));
    // Samples 0 to 3 were submitted before the flush and 4 to 11 after it. Eight pictures, all
    // numbered 4 or higher, mean that the old ones vanished and no new one was lost with them.
    EXPECT_EQ(samples.size(), 8u);
    for (auto s : samples) EXPECT_GE(s, 4) << "a picture from before the flush came out";
}

TEST(QXVideoDecoderFake, DrainOnAnEmptyDecoderIsEmptyAtOnce) {
    Fixture f;
    ASSERT_EQ(f.setupH264(), 0);
    auto o = f.decoder.decodePacketOutput(nullptr);
    EXPECT_FALSE(o.pixelBuffer);
    EXPECT_EQ(o.ptsUs, AV_NOPTS_VALUE);
    // A packet without data gives no picture either, just like the null packet that asks for a
    // drain.
    auto emptyPacket = makePacket({}, 0, 0);
    EXPECT_FALSE(f.decoder.decodePacketOutput(emptyPacket.get()).pixelBuffer);
}

TEST(QXVideoDecoderFake, DecodeErrorsAreReportedAndClearedOnTheNextCall) {
    Fixture f;
    // The two failures take different routes: the first is returned by the decode call itself, the
    // second arrives through the output callback. Both must end up in lastError of the call that
    // submitted the packet.
    f.sessions.script = {FakeDecodeStep::callError(kVTVideoDecoderBadDataErr),
                         FakeDecodeStep::callbackError(kVTVideoDecoderReferenceMissingErr), FakeDecodeStep::picture()};
    ASSERT_EQ(f.setupH264(), 0);
    EXPECT_FALSE(f.decode(kIdr, 0, 0, true).pixelBuffer);
    EXPECT_EQ(f.decoder.lastError(), kVTVideoDecoderBadDataErr);
    EXPECT_FALSE(f.decode(kRefP, 40000, 40000).pixelBuffer);
    EXPECT_EQ(f.decoder.lastError(), kVTVideoDecoderReferenceMissingErr);
    // The error belongs to one call only. The next good packet gives its picture and sets
    // lastError back to 0, without a flush or a new setup.
    EXPECT_TRUE(f.decode(kRefP, 80000, 80000).pixelBuffer);
    EXPECT_EQ(f.decoder.lastError(), 0);
}

TEST(QXVideoDecoderFake, SetupFailuresAndDecodingWithoutSetup) {
    {
        FakeSessions sessions;
        sessions.failFirst = 100;
        SessionFactoryScope scope(sessions.factory());
        // Declared after the scope and the records so that it is destroyed before them; the
        // factory it was set up with points into sessions.
        QXVideoDecoder d;
        auto p = makeParams(AV_CODEC_ID_H264, 128, 96, avcC(4));
        EXPECT_EQ(d.setupWithCodecParameters(p.get(), 1, 25), kQXVideoDecoderSessionCreationFailed);
        EXPECT_EQ(sessions.descriptions.size(), 1u);  // no retry for H.264
        auto pkt = makePacket(lengthPrefixed(kIdr), 0, 0, true);
        EXPECT_FALSE(d.decodePacketOutput(pkt.get()).pixelBuffer);  // no crash, an error instead
        EXPECT_NE(d.lastError(), 0);
        // Shutting down must also work when setup never got a session.
        d.shutdown();
    }
    // The same decoder goes through four failing setups in a row, and each must report its own
    // reason rather than one left from the attempt before. Missing parameters count as an
    // unsupported codec.
    QXVideoDecoder d;
    auto theora = makeParams(AV_CODEC_ID_THEORA, 320, 240);
    EXPECT_EQ(d.setupWithCodecParameters(theora.get(), 1, 25), kQXVideoDecoderUnsupportedCodec);
    EXPECT_EQ(d.setupWithCodecParameters(nullptr, 1, 25), kQXVideoDecoderUnsupportedCodec);
    auto noSize = makeParams(AV_CODEC_ID_MPEG2VIDEO, 0, 0);
    EXPECT_EQ(d.setupWithCodecParameters(noSize.get(), 1, 25), kQXVideoDecoderNoFormatDescription);
    // The size is 0 by 0 here as well, so nothing but the damaged record could supply the
    // dimensions, and setup stops before it tries to create a session.
    auto badAvcC = makeParams(AV_CODEC_ID_H264, 0, 0, ByteVec{1, 0x42, 0, 0x0A, 0xFF, 0xE1, 0x00, 0x40, 0x67});
    EXPECT_EQ(d.setupWithCodecParameters(badAvcC.get(), 1, 25), kQXVideoDecoderNoFormatDescription);
    auto pkt = makePacket(lengthPrefixed(kIdr), 0, 0, true);
    EXPECT_FALSE(d.decodePacketOutput(pkt.get()).pixelBuffer);
    // Decoding after a failed setup reports an error of its own through lastError, which differs
    // from the constants that setup returns.
    EXPECT_EQ(d.lastError(), kQXVideoDecoderErrorNoFormatDescription);
}

TEST(QXVideoDecoderFake, HevcSessionCreationRetriesFromTheParameterSets) {
    const std::vector<ParameterSet> sets = {ParameterSet(kHevcVps), ParameterSet(kHevcSps), ParameterSet(kHevcPps)};
    const ByteVec hvcC = *buildHvcC(sets, 4);
    {
        FakeSessions sessions;
        sessions.failFirst = 1;
        SessionFactoryScope scope(sessions.factory());
        QXVideoDecoder d;
        auto p = makeParams(AV_CODEC_ID_HEVC, 1920, 1080, hvcC);
        // Colour values are set only so that the two attempts can be told apart: the first
        // description carries them as tags, the one rebuilt for the retry does not.
        p->color_primaries = AVCOL_PRI_BT709;
        p->color_trc = AVCOL_TRC_BT709;
        p->color_space = AVCOL_SPC_BT709;
        EXPECT_EQ(d.setupWithCodecParameters(p.get(), 1, 90000), 0);
        ASSERT_EQ(sessions.descriptions.size(), 2u);
        EXPECT_TRUE(sessions.descriptions[0]->extension(kCVImageBufferColorPrimariesKey));
        // The retry's description comes from the bare sets: no colour tags.
        EXPECT_FALSE(sessions.descriptions[1]->extension(kCVImageBufferColorPrimariesKey));
        EXPECT_TRUE(sessions.descriptions[1]->atom("hvcC"));
        EXPECT_TRUE(QXVideoToolboxDriverLoaded());
    }
    {
        // A record that gives no sets: the first packet's sets are the last resort.
        FakeSessions sessions;
        sessions.failFirst = 1;
        SessionFactoryScope scope(sessions.factory());
        QXVideoDecoder d;
        // The hint must be given before setup, since the retry happens inside it. It holds the
        // three parameter sets followed by a picture unit, each with its length in front.
        d.setFirstPacketHint(cat({lengthPrefixed(kHevcVps), lengthPrefixed(kHevcSps), lengthPrefixed(kHevcPps),
                                  lengthPrefixed({0x26, 0x01, 0xAF})}));
        auto p = makeParams(AV_CODEC_ID_HEVC, 1920, 1080, ByteVec(30, 0x00));
        EXPECT_EQ(d.setupWithCodecParameters(p.get(), 1, 90000), 0);
        d.setFirstPacketHint(std::nullopt);
        // One refused attempt with the useless record, then one built from the hint. The block
        // below repeats this without a hint and must stop after the first attempt.
        EXPECT_EQ(sessions.descriptions.size(), 2u);
    }
    {
        FakeSessions sessions;
        sessions.failFirst = 1;
        SessionFactoryScope scope(sessions.factory());
        QXVideoDecoder d;
        auto p = makeParams(AV_CODEC_ID_HEVC, 1920, 1080, ByteVec(30, 0x00));
        EXPECT_EQ(d.setupWithCodecParameters(p.get(), 1, 90000), kQXVideoDecoderSessionCreationFailed);
        EXPECT_EQ(sessions.descriptions.size(), 1u);  // nothing to retry with
    }
}

TEST(QXVideoDecoderFake, CatchUpDropsNonReferencePicturesAndDecodesTheRestWithoutOutput) {
    Fixture f;
    ASSERT_EQ(f.setupH264(), 0);
    // Packets run from 0 to 760 ms, all more than 80 ms before the target at 1 s, so each one is
    // handled as catch-up.
    f.decoder.setCatchUpTargetUs(1000000);
    int nonRef = 0;
    for (int i = 0; i < 20; ++i) {
        const bool dropIt = i % 2 == 1;
        // Adds 1 for each odd packet, 10 of the 20 in the end. The session should therefore see 10
        // decode calls, all asynchronous.
        nonRef += dropIt;
        auto o = f.decode(i == 0 ? kIdr : dropIt ? kNonRefB : kRefP, i * 40000, i * 40000, i == 0);
        EXPECT_FALSE(o.pixelBuffer) << "catch-up packets give no picture";
        EXPECT_EQ(f.decoder.lastError(), 0);
    }
    ASSERT_EQ(f.sessions.made.size(), 1u);
    auto& s = *f.sessions.made[0];
    EXPECT_EQ(f.decoder.nonReferenceDropped(), nonRef);
    EXPECT_EQ(s.decodeCalls(), 20 - nonRef);  // dropped packets never reach the session
    EXPECT_EQ(s.asynchronousCalls(), 20 - nonRef);
    // Within 80 ms of the target pictures come out again, on the synchronous path.
    auto o = f.decode(kNonRefB, 930000, 930000);
    EXPECT_TRUE(o.pixelBuffer);
    EXPECT_EQ(s.asynchronousCalls(), 20 - nonRef);
    // A target of 0 switches catch-up off.
    f.decoder.setCatchUpTargetUs(0);
    EXPECT_TRUE(f.decode(kNonRefB, 970000, 970000).pixelBuffer);
}

TEST(QXVideoDecoderFake, CatchUpSendsKeyPacketsWithNewExtradataThroughTheSynchronousPath) {
    Fixture f;
    ASSERT_EQ(f.setupH264(), 0);
    f.decoder.setCatchUpTargetUs(5000000);
    auto pkt = makePacket(lengthPrefixed(kIdr), 0, 0, true);
    const ByteVec record = avcC(4);
    // The side data belongs to the packet and is freed with it, so the record is copied into the
    // buffer FFmpeg returns instead of being passed by pointer.
    std::uint8_t* side = av_packet_new_side_data(pkt.get(), AV_PKT_DATA_NEW_EXTRADATA, record.size());
    std::memcpy(side, record.data(), record.size());
    auto o = f.decoder.decodePacketOutput(pkt.get());
    // The packet is 5 s behind the target and would normally be decoded without output. Getting a
    // picture shows that new extradata on a key packet forces the synchronous path, even though
    // this record equals the one from setup.
    EXPECT_TRUE(o.pixelBuffer);
    EXPECT_EQ(f.sessions.made[0]->asynchronousCalls(), 0);

    // A damaged record is tolerated: the picture still decodes.
    auto bad = makePacket(lengthPrefixed(kRefP), 40000, 40000, true);
    const ByteVec broken = {1, 0x42, 0, 0x0A, 0xFF, 0xE1, 0x7F, 0x7F, 0x67};
    side = av_packet_new_side_data(bad.get(), AV_PKT_DATA_NEW_EXTRADATA, broken.size());
    std::memcpy(side, broken.data(), broken.size());
    // Catch-up is turned off first, so this last check is only about surviving the broken record
    // and not about which path is chosen.
    f.decoder.setCatchUpTargetUs(0);
    EXPECT_TRUE(f.decoder.decodePacketOutput(bad.get()).pixelBuffer);
}

TEST(QXVideoDecoderFake, AnnexBParameterSetSwitchDuringCatchUpIsDecodedSynchronously) {
    FakeSessions sessions;
    SessionFactoryScope scope(sessions.factory());
    QXVideoDecoder d;
    // Extradata made of start codes instead of an avcC record is what puts the decoder in Annex B
    // mode. The sets in it give the fingerprint that later in-band sets are compared with.
    auto p = makeParams(AV_CODEC_ID_H264, 128, 96, cat({kStartCode, kH264Sps, kStartCode, kH264Pps}));
    ASSERT_EQ(d.setupWithCodecParameters(p.get(), 1, 1000000), 0);
    EXPECT_TRUE(d.annexBBitstream());
    EXPECT_NE(d.paramSetFingerprint(), 0u);
    d.setCatchUpTargetUs(5000000);
    // Same sets in-band: asynchronous. Different PPS: synchronous.
    auto same = makePacket(cat({kStartCode, kH264Sps, kStartCode, kH264Pps, kStartCode, kIdr}), 0, 0, true);
    // Repeated but unchanged sets are no reason to leave the fast path: the packet is decoded
    // asynchronously and gives no picture. Only the changed PPS in the next packet brings one out,
    // and the asynchronous count stays at 1.
    EXPECT_FALSE(d.decodePacketOutput(same.get()).pixelBuffer);
    EXPECT_EQ(sessions.made[0]->asynchronousCalls(), 1);
    auto other =
        makePacket(cat({kStartCode, kH264Sps, kStartCode, {0x68, 0xCE, 0x3C, 0x80}, kStartCode, kIdr}), 40000, 40000, true);
    EXPECT_TRUE(d.decodePacketOutput(other.get()).pixelBuffer);
    EXPECT_EQ(sessions.made[0]->asynchronousCalls(), 1);
}

// A 1080p HEVC decoder far behind its catch-up target, so non-reference
// pictures are candidates for dropping.
void setUpHevcCatchingUp(QXVideoDecoder& d) {
    const std::vector<ParameterSet> sets = {ParameterSet(kHevcVps), ParameterSet(kHevcSps), ParameterSet(kHevcPps)};
    auto p = makeParams(AV_CODEC_ID_HEVC, 1920, 1080, *buildHvcC(sets, 4));
    // ASSERT_EQ only returns from this helper, not from the test that called it. That is why
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE and would otherwise go on with a decoder
    // that has no session.
    ASSERT_EQ(d.setupWithCodecParameters(p.get(), 1, 1000000), 0);
    // The target is 100 s and the tests send packets only up to 1.56 s, so the margin near the
    // target never comes into play.
    d.setCatchUpTargetUs(100000000);
}

TEST(QXVideoDecoderFake, HevcNonReferencePicturesDropOnlyAfterThirtyPackets) {
    FakeSessions sessions;
    SessionFactoryScope scope(sessions.factory());
    QXVideoDecoder d;
    ASSERT_NO_FATAL_FAILURE(setUpHevcCatchingUp(d));
    const ByteVec trailN = {0x00, 0x01, 0xAF};  // TRAIL_N, temporal id 0
    const ByteVec trailR = {0x02, 0x01, 0xAF};  // TRAIL_R
    for (int i = 0; i < 40; ++i) {
        // Odd packets are the non-reference ones. All 40 use temporal id 0, which makes that layer
        // the highest seen, so the packet count alone decides when dropping starts.
        auto pkt = makePacket(lengthPrefixed(i % 2 ? trailN : trailR), i * 40000, i * 40000);
        d.decodePacketOutput(pkt.get());
    }
    // Each packet counts itself before the check: the non-reference packets
    // from the 30th on (29, 31 ... 39) drop, the earlier ones are decoded.
    EXPECT_EQ(d.nonReferenceDropped(), 6);
    EXPECT_EQ(sessions.made[0]->decodeCalls(), 34);
}

TEST(QXVideoDecoderFake, HevcDropsOnlyTheHighestTemporalLayer) {
    FakeSessions sessions;
    SessionFactoryScope scope(sessions.factory());
    QXVideoDecoder d;
    ASSERT_NO_FATAL_FAILURE(setUpHevcCatchingUp(d));
    const ByteVec layer0N = {0x00, 0x01, 0xAF};  // TRAIL_N, temporal id 0
    // The second header byte holds the temporal id plus one, so 0x02 stands for layer 1 and 0x01
    // for layer 0.
    const ByteVec layer1N = {0x00, 0x02, 0xAF};  // TRAIL_N, temporal id 1
    for (int i = 0; i < 40; ++i) {
        // Every fourth packet is in layer 1, the first at index 3, so the higher layer is known
        // long before 30 packets are counted. The others are non-reference too, but a picture in
        // layer 1 may still need them.
        auto pkt = makePacket(lengthPrefixed(i % 4 == 3 ? layer1N : layer0N), i * 40000, i * 40000);
        d.decodePacketOutput(pkt.get());
    }
    // Layer 1 is the highest seen: its pictures drop once 30 packets were
    // counted (packets 31, 35, 39); layer-0 ones are decoded.
    EXPECT_EQ(d.nonReferenceDropped(), 3);
}

TEST(QXVideoDecoderFake, TimesWithoutPtsAreSynthesised) {
    Fixture f;
    auto p = makeParams(AV_CODEC_ID_H264, 128, 96, avcC(4));
    ASSERT_EQ(f.decoder.setupWithCodecParameters(p.get(), 1, 90000), 0);
    auto first = makePacket(lengthPrefixed(kIdr), 9000, 9000, true);
    first->duration = 3600;
    // 9000 ticks at 90000 per second are 100000 microseconds. The duration of 3600 ticks is 40000,
    // which puts the next picture without a time at 140000.
    EXPECT_EQ(f.decoder.decodePacketOutput(first.get()).ptsUs, 100000);
    auto untimed = makePacket(lengthPrefixed(kRefP), AV_NOPTS_VALUE, AV_NOPTS_VALUE);
    EXPECT_EQ(f.decoder.decodePacketOutput(untimed.get()).ptsUs, 140000);  // one packet duration later
    auto untimed2 = makePacket(lengthPrefixed(kRefP), AV_NOPTS_VALUE, AV_NOPTS_VALUE);
    // The previous packet had no duration to add, so the step falls back to 40000 microseconds,
    // giving 180000.
    EXPECT_EQ(f.decoder.decodePacketOutput(untimed2.get()).ptsUs, 180000);  // one 25 fps frame later
}

namespace {

// A session that answers like the fake but cannot tell whether it uses
// hardware.
class NoPropertySession final : public DecompressionSession {
public:
    explicit NoPropertySession(std::shared_ptr<FakeDecompressionSession> inner) : inner_(std::move(inner)) {}
    OSStatus decodeFrame(const SampleBufferRef& s, VTDecodeFrameFlags f, void* r, VTDecodeInfoFlags* i) override {
        return inner_->decodeFrame(s, f, r, i);
    }
    OSStatus finishDelayedFrames() override { return inner_->finishDelayedFrames(); }
    OSStatus discardDelayedFrames() override { return inner_->discardDelayedFrames(); }
    OSStatus waitForAsynchronousFrames() override { return inner_->waitForAsynchronousFrames(); }
    void invalidate() override { inner_->invalidate(); }
    bool canAcceptFormatDescription(const FormatDescriptionRef& fd) const override {
        return inner_->canAcceptFormatDescription(fd);
    }
    OSStatus setProperty(const std::string& k, const SessionPropertyValue& v) override { return inner_->setProperty(k, v); }
    OSStatus copyProperty(const std::string&, SessionPropertyValue*) const override { return kVTPropertyNotSupportedErr; }

private:
    std::shared_ptr<FakeDecompressionSession> inner_;
};

}  // namespace

TEST(QXVideoDecoderFake, HardwareFlagAndName) {
    auto setupWith = [](DecompressionSession::Factory f) {
        // The factory is needed only while setup creates the session. It is removed when the
        // lambda returns, and the decoder lives on with the session it already has.
        SessionFactoryScope scope(std::move(f));
        auto d = std::make_unique<QXVideoDecoder>();
        auto p = makeParams(AV_CODEC_ID_H264, 128, 96, avcC(4));
        EXPECT_EQ(d->setupWithCodecParameters(p.get(), 1, 25), 0);
        return d;
    };
    auto software = setupWith([](FormatDescriptionRef fd, const DecoderSpecification*, const PixelBufferAttributes*,
                                 DecompressionOutputCallback cb, std::shared_ptr<DecompressionSession>* out) {
        *out = std::make_shared<FakeDecompressionSession>(fd, std::move(cb), std::vector<FakeDecodeStep>{}, false);
        return noErr;
    });
    EXPECT_FALSE(software->isHardwareDecoding());
    EXPECT_EQ(software->decoderName(), QXLocalizedDecoderName("renderer.decoder.ffmpegSW"))
        << "a session decoding on the processor is named the software decoder";
    // The backend names the interface in use, not the processor: it stays VideoToolbox even though
    // the session reports software decoding.
    EXPECT_EQ(software->decodingBackend(), kQXDecodingBackendVideoToolbox);

    auto unknown = setupWith([](FormatDescriptionRef fd, const DecoderSpecification*, const PixelBufferAttributes*,
                                DecompressionOutputCallback cb, std::shared_ptr<DecompressionSession>* out) {
        *out = std::make_shared<NoPropertySession>(
            std::make_shared<FakeDecompressionSession>(fd, std::move(cb), std::vector<FakeDecodeStep>{}));
        return noErr;
    });
    EXPECT_TRUE(unknown->isHardwareDecoding());  // an unreadable property counts as hardware
    EXPECT_NE(unknown->decoderName(), "renderer.decoder.vtHW");  // a missing text is never the key
}

TEST(QXVideoDecoderFakeDeathTest, NoNonReferenceDropSwitchKeepsEveryPacket) {
    // The threadsafe style starts the test program anew for the child, so the switch is set before
    // anything there has read it. The child sends ten packets, five of them non-reference and all
    // far behind the target, and exits with 0 only if all ten were decoded asynchronously, with 1
    // if the counts differ and with 2 if setup failed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The switch is read once per process: the check runs in a fresh child.
    EXPECT_EXIT(
        {
            setenv("QX_NO_NRDROP", "", 1);
            Fixture f;
            if (f.setupH264() != 0) std::exit(2);
            f.decoder.setCatchUpTargetUs(1000000);
            for (int i = 0; i < 10; ++i) f.decode(i % 2 ? kNonRefB : kRefP, i * 40000, i * 40000);
            const bool ok = f.decoder.nonReferenceDropped() == 0 && f.sessions.made[0]->decodeCalls() == 10 &&
                            f.sessions.made[0]->asynchronousCalls() == 10;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
