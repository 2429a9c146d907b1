// The hardware-path decoder's interpolation scan on the real decompression
// session: each picture carries the verdict of the packet it was coded in
// (interlaced, progressive and proven for this picture, or unknown), through
// the session's own delay and reordering, in the cases that decide it: field
// order in the parameters or in the pictures, the first key packet, parameter
// sets that conflict, flushes, HEVC profile flags and repeated HEVC PPS.
#include "decode/QXVideoDecoder.hpp"

#include "VideoDecodeTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

using namespace decodetest;
namespace vps = qx::vps;

namespace {

// What a picture carries, as one value: (0, no), (1, yes), (2, no); any
// other combination is never right.
enum Mark : unsigned { kUnknown = 1, kProven = 2, kInterlaced = 4, kWrong = 8 };

Mark markOf(const QXDecodedVideoOutput& o) {
    if (o.scanVerdict == 0 && !o.scanCovered) return kUnknown;
    if (o.scanVerdict == 1 && o.scanCovered) return kProven;
    if (o.scanVerdict == 2 && !o.scanCovered) return kInterlaced;
    return kWrong;
}

// The parameter-set units of a record or an Annex B list.
std::vector<ByteVec> unitsOf(const ByteVec& data, bool hevc) {
    const auto list = vps::extractParameterSets(data, hevc, vps::ExtractMode::Record, 4);
    std::vector<ByteVec> units;
    vps::forEachAnnexBUnit(list.bytes, [&](vps::Bytes u) {
        units.emplace_back(u.begin(), u.end());
        return true;
    });
    return units;
}

ByteVec unitOfType(const ByteVec& record, bool hevc, int type) {
    for (const auto& u : unitsOf(record, hevc))
        if (vps::nalType(hevc, u) == type) return u;
    return {};
}

ByteVec extradataOf(const Track& t) { return ByteVec(t.params->extradata, t.params->extradata + t.params->extradata_size); }

// Marks the HEVC SPS found inside bytes as coded from an interlaced source
// (general_progressive_source_flag off, general_interlaced_source_flag on):
// the profile flags are the sixth byte of the SPS after its header, counted
// without emulation-prevention bytes. The pictures decode as before.
bool markHevcSpsInterlaced(std::uint8_t* bytes, std::size_t size, const ByteVec& sps) {
    std::uint8_t* at = std::search(bytes, bytes + size, sps.begin(), sps.end());
    if (at == bytes + size) return false;
    int zeros = 0;
    int payload = 0;
    for (std::size_t i = 2; i < sps.size(); ++i) {
        if (zeros >= 2 && at[i] == 3) {
            zeros = 0;
            continue;
        }
        if (payload == 6) {
            at[i] = static_cast<std::uint8_t>((at[i] | 0x40) & ~0x80);
            return true;
        }
        zeros = at[i] == 0 ? zeros + 1 : 0;
        ++payload;
    }
    return false;
}

void replacePayload(Packet& p, const ByteVec& bytes) {
    Packet fresh = makePacket(bytes, p->pts, p->dts, (p->flags & AV_PKT_FLAG_KEY) != 0);
    fresh->duration = p->duration;
    av_packet_copy_props(fresh.get(), p.get());
    p = std::move(fresh);
}

struct ScanCase {
    const char* name;
    const char* fixture;
    // Changes the clip before the decoder sees it (parameters or packets).
    std::function<void(Track&)> prepare;
    int enableAt = 0;    // the scan goes on before this packet (-1: never)
    int disableAt = -1;  // and off again before this one
    int flushAt = -1;    // a flush before this packet; decoding goes on from resumeAt
    int resumeAt = -1;
    // The marks a picture may carry, by the index of its packet (-1 for a
    // picture whose packet had no time of its own, which no time maps back).
    std::function<unsigned(int packet)> allowed;
    int deinterlaceRequests = 0;
    // A picture that must carry its own progressive proof (-1: none).
    int provenPacket = -1;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

unsigned before(int packet, int first, unsigned early, unsigned late) { return packet < first ? early : late; }

const ScanCase kCases[] = {
    {"Mpeg2FieldOrderInTheParameters", "mpeg2_mp2.mpg",
     [](Track& t) { t.params->field_order = AV_FIELD_TT; }, 0, -1, -1, -1,
     [](int) { return unsigned(kInterlaced); }, 1},
    {"Mpeg2FieldPicturesInTheStream", "mpeg2_interlaced.mpg",
     [](Track& t) { t.params->field_order = AV_FIELD_UNKNOWN; }, 0, -1, -1, -1,
     [](int) { return unsigned(kInterlaced); }, 1},
    // A packet without a time proves nothing: its picture stays unknown.
    {"Mpeg2ProgressiveFromTheFirstKeyPacket", "mpeg2_mp2.mpg", nullptr, 3, -1, -1, -1,
     [](int p) { return p < 0 ? unsigned(kUnknown) : before(p, 10, kUnknown, kProven); }, 0, 10},
    {"H264ProgressiveFromTheFirstKeyPacket", "h264_aac.ts", nullptr, 5, -1, -1, -1,
     [](int p) { return before(p, 25, kUnknown, kProven); }, 0, 25},
    {"H264ScanOffCarriesNoVerdict", "h264_aac.ts", nullptr, -1, -1, -1, -1,
     [](int) { return unsigned(kUnknown); }},
    {"H264SwitchedOffForgetsWaitingVerdicts", "h264_aac.ts", nullptr, 0, 30, -1, -1,
     [](int p) { return before(p, 30, kProven | kUnknown, kUnknown); }, 0, 0},
    // Packet 10 carries the stream's own SPS and a new-extradata record
    // with another one: unknown until the next key packet.
    {"H264ConflictingSideDataUntilTheNextKeyPacket", "h264_aac.ts",
     [](Track& t) {
         Packet& p = t.packets[10];
         const ByteVec sps = unitOfType(extradataOf(t), false, 7);
         replacePayload(p, cat({kStartCode, sps, ByteVec(p->data, p->data + p->size)}));
         const ByteVec record = avcC(4);
         std::uint8_t* side = av_packet_new_side_data(p.get(), AV_PKT_DATA_NEW_EXTRADATA, record.size());
         std::copy(record.begin(), record.end(), side);
     },
     0, -1, -1, -1,
     [](int p) { return p < 10 ? unsigned(kProven) : before(p, 25, kUnknown, kProven); }, 0, 25},
    // After a flush the scan waits for a key packet again: the pictures
    // from packet 25 on (its key flag taken off) stay unknown.
    {"H264FlushWaitsForAKeyPacket", "h264_aac.ts", [](Track& t) { t.packets[25]->flags &= ~AV_PKT_FLAG_KEY; }, 0,
     -1, 12, 25, [](int p) { return before(p, 12, kProven, kUnknown); }, 0, 0},
    {"Av1FlushKeepsTheVerdict", "av1.ivf", [](Track& t) { t.packets[25]->flags &= ~AV_PKT_FLAG_KEY; }, 0, -1, 12, 25,
     [](int) { return unsigned(kProven); }, 0, 30},
    {"HevcInterlacedSpsInTheSampleDescription", "hevc_aac.mp4",
     [](Track& t) {
         const ByteVec sps = unitOfType(extradataOf(t), true, 33);
         ASSERT_TRUE(markHevcSpsInterlaced(t.params->extradata, static_cast<std::size_t>(t.params->extradata_size), sps));
     },
     0, -1, -1, -1, [](int) { return unsigned(kInterlaced); }, 1},
    // The clip repeats its parameter sets at each key packet; the second
    // key packet's SPS says interlaced.
    {"HevcInterlacedSpsInBand", "carve_hevc.mp4",
     [](Track& t) {
         const ByteVec sps = unitOfType(extradataOf(t), true, 33);
         ASSERT_EQ(av_packet_make_writable(t.packets[25].get()), 0);
         ASSERT_TRUE(markHevcSpsInterlaced(t.packets[25]->data, static_cast<std::size_t>(t.packets[25]->size), sps));
     },
     0, -1, -1, -1, [](int p) { return before(p, 25, kProven | kInterlaced, kInterlaced); }, 1, 0},
    // Every packet carries the PPS of the sample description again.
    {"HevcRepeatedPpsKeepsTheVerdict", "hevc_aac.mp4",
     [](Track& t) {
         const ByteVec pps = unitOfType(extradataOf(t), true, 34);
         ASSERT_FALSE(pps.empty());
         for (auto& p : t.packets) replacePayload(p, cat({lengthPrefixed(pps), ByteVec(p->data, p->data + p->size)}));
     },
     0, -1, -1, -1, [](int) { return unsigned(kProven); }, 0, 30},
};

class InterpolationScan : public ::testing::TestWithParam<ScanCase> {};

}  // namespace

TEST_P(InterpolationScan, EachPictureCarriesItsPacketsVerdict) {
    const ScanCase& c = GetParam();
    Track t = readFixture(c.fixture);
    ASSERT_TRUE(t.params) << c.fixture;
    ASSERT_GE(t.packets.size(), 40u);
    if (c.prepare) c.prepare(t);
    if (HasFatalFailure()) return;

    std::map<std::int64_t, int> packetAt;  // presentation time in µs -> packet
    for (std::size_t i = 0; i < t.packets.size(); ++i)
        if (t.packets[i]->pts != AV_NOPTS_VALUE) packetAt[av_rescale_q(t.packets[i]->pts, t.timeBase, AVRational{1, 1000000})] = static_cast<int>(i);

    QXVideoDecoder decoder;
    decoder.setDecoderThreads(2);  // the session holds pictures back
    ASSERT_EQ(decoder.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);

    int pictures = 0;
    int unmapped = 0;
    bool provenSeen = false;
    bool interlacedSeen = false;
    auto check = [&](const QXDecodedVideoOutput& o) {
        if (!o.pixelBuffer) return;
        ++pictures;
        const auto it = packetAt.find(o.ptsUs);
        const int packet = it != packetAt.end() ? it->second : -1;
        if (packet < 0) ++unmapped;
        const Mark m = markOf(o);
        EXPECT_TRUE(c.allowed(packet) & m) << "packet " << packet << " at " << o.ptsUs << " verdict "
                                           << int(o.scanVerdict) << " covered " << o.scanCovered;
        if (m == kProven && packet >= c.provenPacket) provenSeen = true;
        // Interlaced is final.
        EXPECT_TRUE(!interlacedSeen || m == kInterlaced) << "packet " << packet;
        interlacedSeen = interlacedSeen || m == kInterlaced;
    };
    for (int i = 0; i < static_cast<int>(t.packets.size()); ++i) {
        if (i == c.enableAt) decoder.setInterpolationScanEnabled(true, t.params.get());
        if (i == c.disableAt) decoder.setInterpolationScanEnabled(false, nullptr);
        if (i == c.flushAt) {
            decoder.flush();
            i = c.resumeAt;
        }
        check(decoder.decodePacketOutput(t.packets[i].get()));
        EXPECT_EQ(decoder.lastError(), 0) << "packet " << i;
    }
    for (;;) {
        const auto o = decoder.decodePacketOutput(nullptr);
        if (!o.pixelBuffer) break;
        check(o);
    }
    const int fed = static_cast<int>(t.packets.size()) - (c.flushAt >= 0 ? c.resumeAt - c.flushAt : 0);
    EXPECT_GE(pictures, fed - 8);
    EXPECT_LE(unmapped, 8);
    EXPECT_TRUE(c.provenPacket < 0 || provenSeen);
    EXPECT_EQ(decoder.frameLocalDeinterlacingRequests(), c.deinterlaceRequests);
}

INSTANTIATE_TEST_SUITE_P(Cases, InterpolationScan, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Switching the scan on while it is on keeps what it proved; off drops the
// parser and every verdict, those of pictures still held included.
TEST(InterpolationScanSwitch, OnTwiceKeepsTheProofAndOffForgetsIt) {
    Track t = readFixture("h264_aac.ts");
    ASSERT_TRUE(t.params);
    QXVideoDecoder decoder;
    decoder.setDecoderThreads(1);
    ASSERT_EQ(decoder.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    decoder.setInterpolationScanEnabled(true, t.params.get());
    EXPECT_TRUE(decoder.interpolationScanHasParser());
    std::size_t next = 0;
    auto decodeUntilPicture = [&] {
        while (next < t.packets.size()) {
            auto o = decoder.decodePacketOutput(t.packets[next++].get());
            if (o.pixelBuffer) return o;
        }
        return QXDecodedVideoOutput::empty();
    };
    EXPECT_EQ(markOf(decodeUntilPicture()), kProven);
    decoder.setInterpolationScanEnabled(true, t.params.get());  // no second start: packet 0's proof holds
    for (int i = 0; i < 4; ++i) EXPECT_EQ(markOf(decodeUntilPicture()), kProven) << i;
    decoder.setInterpolationScanEnabled(false, nullptr);
    EXPECT_FALSE(decoder.interpolationScanHasParser());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(markOf(decodeUntilPicture()), kUnknown) << i;
}
