// Length-prefixed NAL chain checks: framing from codec configuration records,
// the chain check of one sample, the anchor search after a break, the first
// slice test, and the RBSP reader they rest on. Samples are built by hand;
// one test walks every video sample of a real MP4.
#include "io/NalChainChecks.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One unit behind a length field of lengthSize bytes.
void addUnit(Bytes& out, int lengthSize, const Bytes& unit) {
    for (int i = lengthSize - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
    out.insert(out.end(), unit.begin(), unit.end());
}

Bytes join(int lengthSize, std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& u : units) addUnit(out, lengthSize, u);
    return out;
}

// H.264 units: an IDR first slice (first_mb 0, slice_type 7, pps 0), a
// non-first P slice (first_mb 1), an SEI and a PPS-like non-slice unit.
const Bytes kIdrFirst{0x65, 0x88, 0x84, 0x21, 0x43, 0x10};
const Bytes kSliceNotFirst{0x41, 0x40, 0x11, 0x22, 0x33};
const Bytes kSei{0x06, 0x05, 0x01, 0x80};
const Bytes kAud{0x09, 0xF0};

TEST(NalFraming, FromConfigurationRecordsAndStartCodes) {
    const Bytes avcc2{0x01, 0x64, 0x00, 0x1F, 0xFD, 0xE1, 0x00};        // lengthSizeMinusOne 1
    Bytes hvccShort{0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00};  // fewer than 23 bytes
    Bytes hvcc(23, 0);
    hvcc[0] = 1;
    hvcc[21] = 0xFC | 1;  // length size 2
    const Bytes annexB4{0x00, 0x00, 0x00, 0x01, 0x67};
    const Bytes annexB3{0x00, 0x00, 0x01, 0x67};
    const Bytes notAnnexB{0x00, 0x01, 0x67, 0x00};

    struct Row {
        const char* name;
        bool h264, hevc, av1;
        const Bytes* extra;
        int kind, lengthSize, tag;
    } rows[] = {
        {"AV1", false, false, true, nullptr, 3, 4, 0},
        {"other codec", false, false, false, &avcc2, 0, 4, 0},
        {"avcC, lengthSizeMinusOne 1", true, false, false, &avcc2, 1, 2, 3},
        {"hvcC shorter than 23 bytes", false, true, false, &hvccShort, 1, 4, 4},
        {"hvcC", false, true, false, &hvcc, 1, 2, 4},
        {"no extradata", true, false, false, nullptr, 2, 4, 3},
        {"00 00 00 01", true, false, false, &annexB4, 2, 4, 3},
        {"00 00 01", false, true, false, &annexB3, 2, 4, 4},
        {"00 01 (start code at index 1)", true, false, false, &notAnnexB, 0, 4, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto f = qx::nalFramingForCodec(r.h264, r.hevc, r.av1, r.extra ? r.extra->data() : nullptr,
                                              r.extra ? r.extra->size() : 0);
        EXPECT_EQ(f.kind, r.kind);
        EXPECT_EQ(f.lengthSize, r.lengthSize);
        EXPECT_EQ(f.codecTag, r.tag);
    }
}

TEST(NalChainCheck, CleanBrokenAndForbidden) {
    const Bytes single = join(4, {kIdrFirst});
    auto c = qx::checkNalLengthChain(single.data(), single.size(), 4, false);
    EXPECT_EQ(c.verdict, qx::kNalChainClean);
    EXPECT_EQ(c.walked, static_cast<std::int64_t>(single.size()));
    EXPECT_EQ(c.units, 1);
    EXPECT_TRUE(c.hasVcl);

    const Bytes two = join(2, {kSei, kIdrFirst});
    Bytes shortByOne(two.begin(), two.end() - 1);
    c = qx::checkNalLengthChain(shortByOne.data(), shortByOne.size(), 2, false);
    EXPECT_EQ(c.verdict, qx::kNalChainDamaged);
    EXPECT_TRUE(c.broken);
    EXPECT_EQ(c.units, 1);
    EXPECT_EQ(c.walked, static_cast<std::int64_t>(2 + kSei.size()));

    Bytes zeroLast = join(4, {kIdrFirst});
    zeroLast.insert(zeroLast.end(), {0, 0, 0, 0, 0x41, 0x00});
    c = qx::checkNalLengthChain(zeroLast.data(), zeroLast.size(), 4, false);
    EXPECT_EQ(c.verdict, qx::kNalChainDamaged);
    EXPECT_TRUE(c.broken);
    EXPECT_EQ(c.walked, static_cast<std::int64_t>(4 + kIdrFirst.size()));

    Bytes forbidden = kIdrFirst;
    forbidden[0] |= 0x80;
    const Bytes bad = join(4, {forbidden});
    c = qx::checkNalLengthChain(bad.data(), bad.size(), 4, false);
    EXPECT_EQ(c.verdict, qx::kNalChainDamaged);
    EXPECT_TRUE(c.forbiddenBit);
    EXPECT_FALSE(c.broken);

    EXPECT_EQ(qx::checkNalLengthChain(single.data(), single.size(), 5, false).verdict, qx::kNalChainNotChecked);
    EXPECT_EQ(qx::checkNalLengthChain(single.data(), 0, 4, false).verdict, qx::kNalChainDamaged);
}

TEST(NalAnchorSearch, OneChainAgreesTwoChainsAreAmbiguous) {
    // Garbage, then a chain of a non-first slice and one more slice: every
    // unit offset of that chain is an accepted candidate, and they agree.
    Bytes buf{0xFF, 0xFF, 0xFF};
    const Bytes chain = join(4, {kSliceNotFirst, kSliceNotFirst});
    buf.insert(buf.end(), chain.begin(), chain.end());
    bool picture = true;
    EXPECT_EQ(qx::scanNalChainAnchors(buf.data(), buf.size(), 0, 4, false, false, &picture), 3);
    EXPECT_FALSE(picture);

    // A single unit is an anchor only with picture starts allowed and 4-byte lengths.
    Bytes one{0xFF, 0xFF};
    const Bytes idr = join(4, {kIdrFirst});
    one.insert(one.end(), idr.begin(), idr.end());
    EXPECT_EQ(qx::scanNalChainAnchors(one.data(), one.size(), 0, 4, false, false, &picture), 0);
    EXPECT_EQ(qx::scanNalChainAnchors(one.data(), one.size(), 0, 4, false, true, &picture), 2);
    EXPECT_TRUE(picture);

    // 1-byte lengths after one byte that cannot start a unit (FF).
    // Three units "02 41 40": offsets 1 and 4 both close the chain; 4 is a
    // unit of the chain from 1, so they agree.
    const Bytes agree{0xFF, 0x02, 0x41, 0x40, 0x02, 0x41, 0x40, 0x02, 0x41, 0x40};
    EXPECT_EQ(qx::scanNalChainAnchors(agree.data(), agree.size(), 0, 1, false, false, &picture), 1);
    // "04 41 02 41 40" then "02 41 40": the chain from 1 is [1, 6]; from 3
    // the unit "02 41 40" ends at 6 as well, a second chain [3, 6]: no answer.
    const Bytes ambiguous{0xFF, 0x04, 0x41, 0x02, 0x41, 0x40, 0x02, 0x41, 0x40};
    EXPECT_EQ(qx::scanNalChainAnchors(ambiguous.data(), ambiguous.size(), 0, 1, false, false, &picture), 0);
    EXPECT_FALSE(picture);
}

TEST(NalAnchorSearch, BrokenChainFindsWhereTheCorrectSampleStarts) {
    // A sample whose first 5 bytes belong to the previous one: the chain
    // check breaks at once and the anchor is the start of the real chain.
    Bytes sample{0x00, 0x00, 0x00, 0x99, 0x07};  // the broken field, then an SPS-like header
    const Bytes real = join(4, {kAud, kSei, kIdrFirst, kSliceNotFirst});
    sample.insert(sample.end(), real.begin(), real.end());
    const auto c = qx::checkNalLengthChain(sample.data(), sample.size(), 4, false);
    EXPECT_EQ(c.verdict, qx::kNalChainDamaged);
    EXPECT_TRUE(c.broken);
    EXPECT_EQ(c.walked, 0);
    EXPECT_EQ(c.resyncOffset, 5);
    EXPECT_TRUE(c.resyncStartsPicture);  // after a parameter-set header picture starts count

    sample[4] = 0x01;  // a slice header instead: the IDR picture start is refused
    EXPECT_EQ(qx::checkNalLengthChain(sample.data(), sample.size(), 4, false).resyncOffset, 0);
}

TEST(NalAnchorSearch, StaysLinearOnAWindowFullOfChains) {
    // 256 KiB of 1-byte-length units "02 41 40": every third offset starts a
    // chain to the end; without memoised reachability this is quadratic.
    Bytes buf;
    while (buf.size() < 262144) buf.insert(buf.end(), {0x02, 0x41, 0x40});
    bool picture = false;
    std::int64_t examined = 0;
    EXPECT_EQ(qx::scanNalChainAnchors(buf.data(), buf.size(), 0, 1, false, false, &picture, &examined), 0)
        << "the answer is offset 0, which reads as none";
    // Each offset once, and the answer's own chain walked once more; a
    // search without memo reads about 11 billion unit headers here.
    const auto linear = static_cast<std::int64_t>(buf.size() + buf.size() / 3);
    EXPECT_GT(examined, 0);
    EXPECT_LE(examined, linear);
    EXPECT_EQ(qx::scanNalChainAnchors(buf.data(), buf.size(), 1, 1, false, false, &picture, &examined), 3);
    EXPECT_LE(examined, linear);
}

TEST(FirstSliceOfPicture, H264AndHevc) {
    EXPECT_TRUE(qx::isFirstSliceOfPicture(kIdrFirst.data(), kIdrFirst.size(), false));
    EXPECT_FALSE(qx::isFirstSliceOfPicture(kSliceNotFirst.data(), kSliceNotFirst.size(), false));
    EXPECT_FALSE(qx::isFirstSliceOfPicture(kIdrFirst.data(), 1, false));
    // HEVC IDR_W_RADL (19): first_slice_segment_in_pic_flag 1,
    // no_output_of_prior_pics 0, pps id 0 ('1').
    const Bytes hevcIdr{0x26, 0x01, 0xA0, 0x00};
    EXPECT_TRUE(qx::isFirstSliceOfPicture(hevcIdr.data(), hevcIdr.size(), true));
    const Bytes hevcNotFirst{0x02, 0x01, 0x40, 0x00};
    EXPECT_FALSE(qx::isFirstSliceOfPicture(hevcNotFirst.data(), hevcNotFirst.size(), true));
    EXPECT_FALSE(qx::isFirstSliceOfPicture(hevcIdr.data(), 2, true));
}

TEST(NalChainCheck, EveryVideoSampleOfARealMp4IsACleanChain) {
    const auto path = brimlo::testing::fixturePath("h264_aac.mp4").string();
    AVFormatContext* ctx = nullptr;
    ASSERT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(ctx, nullptr), 0);
    const int v = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(v, 0);
    const AVCodecParameters* par = ctx->streams[v]->codecpar;
    const auto f = qx::nalFramingForCodec(true, false, false, par->extradata, static_cast<std::size_t>(par->extradata_size));
    ASSERT_EQ(f.kind, 1);
    AVPacket* pkt = av_packet_alloc();
    int samples = 0, clean = 0, anchored = 0;
    while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == v) {
            ++samples;
            const auto c = qx::checkNalLengthChain(pkt->data, static_cast<std::size_t>(pkt->size), f.lengthSize, false);
            clean += c.verdict == qx::kNalChainClean;
            // The same sample behind 7 bytes of the previous one: the anchor
            // search finds where it starts.
            Bytes shifted{0x7F, 0xFF, 0xFF, 0xFF, 0x06, 0x02, 0x03};
            shifted.insert(shifted.end(), pkt->data, pkt->data + pkt->size);
            const auto d = qx::checkNalLengthChain(shifted.data(), shifted.size(), f.lengthSize, false);
            anchored += d.verdict == qx::kNalChainDamaged && d.resyncOffset == 7;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    ASSERT_GT(samples, 10);
    EXPECT_EQ(clean, samples);
    EXPECT_GE(anchored * 10, samples * 9);  // nearly every one: a few may read ambiguously
}

}  // namespace
