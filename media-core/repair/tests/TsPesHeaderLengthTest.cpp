// The transport stream video PES header repair: the Annex B plausibility
// check; the planner over forged streams (a flipped header length with and
// without stuffing or a DTS, two flipped bits, a payload of SEI and
// parameter sets only, a repeated packet, a PES ending exactly at the end of
// the file, a broken continuity), its smallest PTS and the 33-bit wrap; and
// the demuxer's steps on damaged copies of the transport stream fixtures: at
// open over the head of the file, and while reading past it once the hold
// after the open (or a seek) is over. The patches give back the recording's own bytes
// and the pictures decode clean; what plain FFmpeg makes of the damaged file
// is printed beside. The files are never written.
#include "repair/ContainerRepairs.hpp"
#include "repair/MpegPtsWrap.hpp"
#include "repair/TsPesHeaderLength.hpp"
#include "repair/TsPesWatch.hpp"

#include "PlainDecode.hpp"
#include "PlayThrough.hpp"
#include "TsLaneFiles.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "repair/TsRevalidation.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/TsForge.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
}

#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace ts = brimlo::testing::ts;
using qxtest::Bytes;

constexpr int kVideoPid = 0x100;
const std::map<std::int32_t, std::uint8_t> kVideo = {{kVideoPid, 0x1B}};

// H.264 units: access unit delimiter, SPS, PPS, SEI, IDR slice.
const Bytes kAud = {0x09}, kSps = {0x67}, kPps = {0x68}, kSei = {0x06}, kIdr = {0x65};

// The 5 bytes of a PTS (or DTS, prefix 1) of the given 33-bit value.
Bytes timeStamp(std::int64_t t, int prefix) {
    return {static_cast<std::uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1),
            static_cast<std::uint8_t>(t >> 22), static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1),
            static_cast<std::uint8_t>(t >> 7), static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1)};
}

struct PesShape {
    int stored = 5;       // PES_header_data_length as written
    int stuffing = 0;     // 0xFF bytes after the time stamps
    bool dts = false;
    std::int64_t pts = 900000;
};

// A video PES header of that shape followed by the elementary stream.
Bytes pes(const PesShape& s, const Bytes& elementary) {
    Bytes out = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, static_cast<std::uint8_t>(s.dts ? 0xC0 : 0x80),
                 static_cast<std::uint8_t>(s.stored)};
    const Bytes pts = timeStamp(s.pts, s.dts ? 3 : 2);
    out.insert(out.end(), pts.begin(), pts.end());
    if (s.dts) {
        const Bytes dts = timeStamp(s.pts - 3600, 1);
        out.insert(out.end(), dts.begin(), dts.end());
    }
    out.insert(out.end(), static_cast<std::size_t>(s.stuffing), 0xFF);
    out.insert(out.end(), elementary.begin(), elementary.end());
    return out;
}

// Options of a packet with the given counter (-1: the forge's next), a
// unit start behind adaptation stuffing when asked.
ts::PacketOptions options(int cc, bool unitStart) {
    ts::PacketOptions o;
    o.cc = cc;
    o.unitStart = unitStart;
    o.stuffInAdaptation = unitStart;
    return o;
}

// One picture's PES over packets of the video PID: the first packet holds
// the header and the start of the stream (at its end, behind adaptation
// stuffing), units of `unit` fill the `more` packets that follow.
void picture(ts::Forge& f, const PesShape& s, const Bytes& elementary, int more = 2, const Bytes& unit = kIdr) {
    const Bytes first = pes(s, elementary);
    f.packet(kVideoPid, first, options(-1, true));
    for (int i = 0; i < more; ++i) f.packet(kVideoPid, ts::annexB({unit}, 176), options(-1, false));
}

qxresil::RecoveryPlan planOver(const Bytes& bytes, std::int64_t* minPts = nullptr,
                               const qxresil::AbortTest* abort = nullptr) {
    qxresil::TsLaneSource source;
    source.window = bytes.data();
    source.windowLength = static_cast<std::int64_t>(bytes.size());
    std::map<std::int32_t, int> lastCc;
    const auto size = static_cast<std::int64_t>(bytes.size());
    return qxresil::planTsPesHeaderLength(source, 188, 0, size, 0, size, kVideo, lastCc, abort, minPts);
}

TEST(TsPesHeaderLength, AnnexBPayloadsNeedWellFormedUnitsAndASlice) {
    const struct {
        const char* name;
        Bytes data;
        bool hevc;
        bool plausible;
    } cases[] = {
        {"parameter sets and a slice", ts::annexB({kAud, kSps, kPps, kIdr}), false, true},
        {"SEI and parameter sets only", ts::annexB({kSei, kSps, kPps}), false, false},
        {"3-byte start code", {0x00, 0x00, 0x01, 0x65, 0x88, 0x84}, false, true},
        {"no start code", {0x11, 0x00, 0x00, 0x01, 0x65, 0x88}, false, false},
        {"forbidden bit", ts::annexB({{0xE5}}), false, false},
        {"unit type 13", ts::annexB({{0x0D}, kIdr}), false, false},
        {"an empty unit", {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x65, 0x88}, false, false},
        {"HEVC slice", ts::annexB({{0x40, 0x01}, {0x26, 0x01}}), true, true},
        {"HEVC temporal id 0", ts::annexB({{0x26, 0x00}}), true, false},
        {"HEVC type 41", ts::annexB({{0x52, 0x01}}), true, false},
        {"too short", {0x00, 0x00, 0x01, 0x65}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qxresil::annexBPayloadPlausible(c.data.data(), c.data.size(), c.hevc), c.plausible);
    }
}

TEST(TsPesHeaderLength, OneFlippedBitOfTheHeaderLengthIsPatchedBack) {
    const Bytes slice = ts::annexB({kAud, kSps, kPps, kIdr});
    const struct {
        const char* name;
        PesShape shape;
        Bytes elementary;
        Bytes unit;   // of the packets that follow
        int patched;  // the length written back, -1 none
    } cases[] = {
        {"PTS only, stored 13", {.stored = 13}, slice, kIdr, 5},
        {"PTS only, stored 6 (two bits)", {.stored = 6}, slice, kIdr, -1},
        {"two stuffing bytes, stored 3", {.stored = 3, .stuffing = 2}, slice, kIdr, 7},
        {"PTS and DTS, stored 14", {.stored = 14, .dts = true}, slice, kIdr, 10},
        {"intact", {.stored = 5}, slice, kIdr, -1},
        {"SEI and parameter sets only", {.stored = 13}, ts::annexB({kSei, kSps, kPps}), kSei, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Forge f;
        f.nulls(2);
        picture(f, {.stored = 5, .pts = 450000}, slice);
        picture(f, c.shape, c.elementary, 2, c.unit);
        const Bytes bytes = f.bytes();
        std::int64_t minPts = -2;
        const qxresil::RecoveryPlan plan = planOver(bytes, &minPts);
        if (c.patched < 0) {
            EXPECT_TRUE(plan.empty()) << plan.evidence;
            EXPECT_EQ(minPts, -1);
            continue;
        }
        ASSERT_EQ(plan.patches.size(), 1u);
        const std::int64_t header = 5 * 188 + 188 - static_cast<std::int64_t>(pes(c.shape, c.elementary).size());
        EXPECT_EQ(plan.patches[0].offset, header + 8);
        EXPECT_EQ(plan.patches[0].bytes, Bytes{static_cast<std::uint8_t>(c.patched)});
        EXPECT_EQ(plan.kind, "ts-pes-header-length");
        EXPECT_EQ(plan.evidence, "TS 视频 PES 可选头长度与时间字段 + 0xff 填充 + Annex-B 起点矛盾：1 个 PES 改回（核对 2 个 PES 起点）");
        EXPECT_EQ(plan.firstOffset, plan.patches[0].offset);
        EXPECT_EQ(plan.lastOffset, plan.patches[0].offset + 1);
        EXPECT_EQ(minPts, 900000);
    }
}

TEST(TsPesHeaderLength, PacketsThePlannerMustNotTrust) {
    const Bytes slice = ts::annexB({kAud, kSps, kPps, kIdr});
    const PesShape damaged{.stored = 13};
    // A repeated packet with its unit start is not looked at: its copy's
    // length damaged, nothing is planned, while the same bytes in a packet
    // of the next counter are repaired.
    for (const bool repeated : {true, false}) {
        ts::Forge f;
        const Bytes intact = pes({}, slice);
        f.packet(kVideoPid, intact, options(7, true));
        f.packet(kVideoPid, intact, options(repeated ? 7 : 8, true));
        f.packet(kVideoPid, ts::annexB({kIdr}, 176), options(repeated ? 8 : 9, false));
        Bytes bytes = f.bytes();
        bytes[static_cast<std::size_t>(2 * 188 - intact.size() + 8)] = 13;
        EXPECT_EQ(planOver(bytes).patches.size(), repeated ? 0u : 1u) << repeated;
    }
    // A continuation whose counter skips drops the candidate.
    {
        ts::Forge f;
        f.packet(kVideoPid, pes(damaged, slice), options(3, true));
        f.packet(kVideoPid, ts::annexB({kIdr}, 176), options(5, false));
        EXPECT_TRUE(planOver(f.bytes()).empty());
    }
    // A damaged PES in the last packets of the file.
    {
        ts::Forge f;
        f.nulls(3);
        picture(f, damaged, slice, 1);
        const Bytes bytes = f.bytes();
        const qxresil::RecoveryPlan plan = planOver(bytes);
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_GT(plan.patches[0].offset, static_cast<std::int64_t>(bytes.size()) - 2 * 188);
    }
    // Scrambled, in error, or behind a discontinuity: not looked at.
    for (int fault = 0; fault < 3; ++fault) {
        ts::PacketOptions o = options(-1, false);
        o.unitStart = true;
        o.transportError = fault == 0;
        o.scrambling = fault == 1 ? 2 : 0;
        o.discontinuity = fault == 2;
        ts::Forge f;
        f.packet(kVideoPid, pes(damaged, slice), o);
        f.packet(kVideoPid, ts::annexB({kIdr}, 176), options(-1, false));
        EXPECT_TRUE(planOver(f.bytes()).empty()) << fault;
    }
    // An abort gives nothing.
    ts::Forge f;
    picture(f, damaged, slice);
    const qxresil::AbortTest abort = [] { return true; };
    EXPECT_TRUE(planOver(f.bytes(), nullptr, &abort).empty());
}

TEST(TsPesHeaderLength, TheSmallestRepairedTimeStampIsTakenAcrossTheWrap) {
    const Bytes slice = ts::annexB({kAud, kSps, kPps, kIdr});
    constexpr std::int64_t kWrap = qxresil::kMpegPtsWrap;
    ts::Forge f;
    picture(f, {.stored = 13, .pts = kWrap - 9000}, slice);
    picture(f, {.stored = 13, .pts = 1800}, slice);
    std::int64_t minPts = -1;
    const qxresil::RecoveryPlan plan = planOver(f.bytes(), &minPts);
    ASSERT_EQ(plan.patches.size(), 2u);
    EXPECT_EQ(minPts, 1800);  // as stored: the wrapped one is smaller
    const struct {
        std::int64_t pts, first, expected;
    } unwraps[] = {
        {1800, kWrap - 90000, kWrap + 1800},  // after the wrap: beyond the range
        {kWrap - 9000, kWrap - 90000, kWrap - 9000},
        {900000, 90000, 900000},
        {1800, -1, 1800},  // no first time stamp known
        {-1, 90000, -1},
    };
    for (const auto& u : unwraps) EXPECT_EQ(qxresil::unwrapMpegPts(u.pts, u.first), u.expected) << u.pts;
}

// The watch over delivered bytes stops exactly where the planner would find
// a candidate, whatever the sizes of the deliveries (a packet gathered across
// several of them), in 188- and 192-byte packets; a repeated packet's copy is
// not judged; the planner run from the stop with the carried counters finds
// the repair; a clean stream is judged to its last whole packet.
TEST(TsPesHeaderLength, TheWatchStopsWhereThePlannerFindsACandidate) {
    const Bytes slice = ts::annexB({kAud, kSps, kPps, kIdr});
    enum Damage { none, flipped, inARepeatedPacket };
    for (const Damage damage : {none, flipped, inARepeatedPacket}) {
        ts::Forge f;
        f.nulls(2);
        picture(f, {.stored = 5, .pts = 450000}, slice);
        const Bytes intact = pes({.pts = 900000}, slice);
        const Bytes broken = pes({.stored = 13, .pts = 900000}, slice);
        // Counters 0-2 went to the first picture: this PES starts at 3.
        f.packet(kVideoPid, damage == flipped ? broken : intact, options(-1, true));
        if (damage == inARepeatedPacket) f.packet(kVideoPid, broken, options(3, true));
        f.packet(kVideoPid, ts::annexB({kIdr}, 176), options(-1, false));
        const std::int64_t stopPacket = 5;  // two nulls, three packets of the first picture
        picture(f, {.stored = 5, .pts = 1350000}, slice);
        for (const bool m2ts : {false, true}) {
            const Bytes bytes = m2ts ? qxtest::as192(f.bytes()) : f.bytes();
            const qxresil::TsGeometry g{m2ts ? 192 : 188, m2ts ? 4 : 0};
            const auto size = static_cast<std::int64_t>(bytes.size());
            for (const std::int64_t chunk : {std::int64_t{1}, std::int64_t{100}, std::int64_t{g.packetSize},
                                             std::int64_t{1000}, size}) {
                SCOPED_TRACE(::testing::Message() << "damage " << damage << ", packet " << g.packetSize << ", chunk "
                                                  << chunk);
                qxresil::TsRecoveryLaneState s;
                s.videoPids = kVideo;
                s.hasVideo = true;
                qxresil::armTsPesWatch(s, g);
                for (std::int64_t at = 0; at < size; at += chunk)
                    qxresil::watchTsDeliveredPes(s, at, bytes.data() + at, std::min(chunk, size - at));
                if (damage != flipped) {
                    EXPECT_EQ(s.pesCheckedTo, size);
                    EXPECT_TRUE(qxresil::tsPesWatchCurrent(s, size));
                    continue;
                }
                EXPECT_TRUE(s.pesWatch.suspect);
                EXPECT_EQ(s.pesCheckedTo, stopPacket * g.packetSize);
                EXPECT_FALSE(qxresil::tsPesWatchCurrent(s, size));
                qxresil::TsLaneSource source;
                source.window = bytes.data();
                source.windowLength = size;
                const qxresil::RecoveryPlan plan = qxresil::planTsPesHeaderLength(
                    source, g.packetSize, g.syncOffset, size, s.pesCheckedTo, size - s.pesCheckedTo, kVideo,
                    s.pesLastCc, nullptr, nullptr);
                ASSERT_EQ(plan.patches.size(), 1u);
                EXPECT_EQ(plan.patches[0].bytes, Bytes{5});
            }
        }
    }
}

// The offset of the header length byte of the first video PES at or after
// from whose length is `stored` (-1 none).
std::int64_t headerLengthAt(const Bytes& file, const qxtest::Layout& l, std::int64_t from, int stored) {
    for (std::int64_t at = (from + l.packetSize - 1) / l.packetSize * l.packetSize;
         at + l.packetSize <= static_cast<std::int64_t>(file.size()); at += l.packetSize) {
        const std::uint8_t* p = file.data() + at + l.syncOffset;
        if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != l.videoPid || !(p[1] & 0x40)) continue;
        const int t = (p[3] & 0x20) ? 5 + p[4] : 4;
        if (t + 9 > 188 || p[t] != 0 || p[t + 1] != 0 || p[t + 2] != 1 || p[t + 8] != stored) continue;
        return at + l.syncOffset + t + 8;
    }
    return -1;
}

class TsPesHeaderPlay : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

TEST_F(TsPesHeaderPlay, AFlippedHeaderLengthIsRepairedAtOpenAndWhileReading) {
    const struct {
        const char* fixture;
        std::int64_t from;  // where the damaged header is looked for
        bool atOpen;
    } cases[] = {{"h264_aac.ts", 40000, true}, {"h264_aac_30s.ts", 1100000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath(c.fixture));
        const qxtest::Layout l = qxtest::layoutOf(intact);
        ASSERT_GT(l.videoPid, 0);
        // The recordings carry a PTS and a DTS: 10 bytes, flipped to 26 (the
        // pictures then lose their first 16 bytes).
        const std::int64_t at = headerLengthAt(intact, l, c.from, 10);
        ASSERT_GT(at, 0);
        Bytes damaged = intact;
        damaged[static_cast<std::size_t>(at)] = 26;
        brimlo::testing::ScratchDir dir;
        const auto intactPath = dir.path() / "intact.ts";
        const auto path = dir.path() / "damaged.ts";
        brimlo::testing::writeFile(intactPath, intact);
        brimlo::testing::writeFile(path, damaged);

        qxtest::DemuxDriver clean;
        ASSERT_EQ(clean.open(intactPath.string()).result, 0);
        const qxtest::PlayResult whole = qxtest::playThrough(clean.demuxer());

        qxtest::HeldClock clock;
        qxtest::DemuxDriver driver;
        const qxtest::OpenOutcome opened = driver.open(path.string());
        ASSERT_EQ(opened.result, 0);
        const std::string text =
            "TS 视频 PES 可选头长度与时间字段 / 填充 / 起始码矛盾，候选恢复 ts-pes-header-length：TS 视频 PES "
            "可选头长度与时间字段 + 0xff 填充 + Annex-B 起点矛盾：1 个 PES 改回";
        std::vector<std::string> events;
        for (const auto& e : opened.events) events.push_back(e.text);
        EXPECT_EQ(driver.demuxer().openRecoveryKind(), c.atOpen ? "ts-pes-header-length" : "");
        clock.advance(1000000);
        const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
        events.insert(events.end(), played.events.begin(), played.events.end());
        EXPECT_EQ(qxtest::countContaining(events, text), 1) << ::testing::PrintToString(events);
        EXPECT_EQ(qxtest::viewBytes(driver.demuxer()), intact);
        EXPECT_EQ(played.videoFrames, whole.videoFrames);
        EXPECT_EQ(played.damagedFrames, 0);
        EXPECT_EQ(driver.demuxer().readRecoveryForTesting().tsPs.lanes.pesRepairCount, 1);
        const qxtest::PlainDecodeResult plain = qxtest::decodePlain(qxresil::tspsi_detail::memoryReader(damaged),
                                                                    static_cast<std::int64_t>(damaged.size()));
        std::cout << "[ts-pes-header-length] " << c.fixture << ", length 10 → 26 at " << at << ": intact "
                  << whole.videoFrames << " pictures; repaired " << played.videoFrames << " pictures, "
                  << played.damagedFrames << " damaged; plain FFmpeg " << plain.frames << " frames, "
                  << plain.decodeErrors << " decode errors\n";
        EXPECT_EQ(brimlo::testing::readFile(path), damaged);
    }
}

// Reads on until a packet from beyond `until` is delivered (-1: the end).
std::vector<std::string> readOn(qx::Demuxer& demuxer, std::int64_t until = -1) {
    AVPacket* pkt = av_packet_alloc();
    for (int errors = 0;;) {
        const int r = demuxer.readPacket(pkt);
        if (r == 1) {
            const bool past = until >= 0 && pkt->pos > until;
            av_packet_unref(pkt);
            if (past) break;
            continue;
        }
        if (r == 0 || r == AVERROR_EXIT || ++errors > 64) break;
    }
    av_packet_free(&pkt);
    std::vector<std::string> events;
    for (const qx::RecoveryEvent& e : demuxer.takeRecoveryEvents()) events.push_back(e.text);
    return events;
}

// After a seek the read-time check waits 300 ms (on the engine's clock, held
// still here): the watch over the delivered bytes stops at the damaged
// header, but nothing is planned or repaired however far delivery goes past
// it until the hold is over; then the stretch is planned and repaired.
TEST_F(TsPesHeaderPlay, NoUnforcedCheckWithinTheHoldAfterASeek) {
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac_30s.ts"));
    const qxtest::Layout l = qxtest::layoutOf(intact);
    ASSERT_GT(l.videoPid, 0);
    const std::int64_t at = headerLengthAt(intact, l, 1100000, 10);
    ASSERT_GT(at, 0);
    Bytes damaged = intact;
    damaged[static_cast<std::size_t>(at)] = 26;
    brimlo::testing::ScratchDir dir;
    const auto path = dir.path() / "damaged.ts";
    brimlo::testing::writeFile(path, damaged);

    qxtest::HeldClock clock;
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string()).result, 0);
    qx::Demuxer& demuxer = driver.demuxer();
    clock.advance(1000000);  // the hold after the open is over
    EXPECT_TRUE(readOn(demuxer, 600000).empty());
    ASSERT_GE(demuxer.seekToUs(0, false), 0);
    const auto checked = [&] { return demuxer.readRecoveryForTesting().tsPs.lanes.pesCheckedTo; };
    const std::vector<std::string> held = readOn(demuxer, at + (64 << 10));
    EXPECT_TRUE(held.empty()) << ::testing::PrintToString(held);
    EXPECT_LE(checked(), at);
    EXPECT_EQ(demuxer.readRecoveryForTesting().tsPs.lanes.pesRepairCount, 0);
    clock.advance(299000);
    EXPECT_TRUE(readOn(demuxer, at + (128 << 10)).empty());
    EXPECT_EQ(demuxer.readRecoveryForTesting().tsPs.lanes.pesRepairCount, 0);
    clock.advance(2000);
    const std::vector<std::string> after = readOn(demuxer);
    EXPECT_EQ(qxtest::countContaining(after, "候选恢复 ts-pes-header-length"), 1) << ::testing::PrintToString(after);
    EXPECT_EQ(demuxer.readRecoveryForTesting().tsPs.lanes.pesRepairCount, 1);
    EXPECT_EQ(qxtest::viewBytes(demuxer), intact);
}

}  // namespace
