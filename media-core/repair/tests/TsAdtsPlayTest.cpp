// The ADTS lane as the demuxer runs it on damaged copies of the transport
// stream fixtures: a frame_length bit flipped in an ADTS frame whose length
// field straddles two audio packets is repaired at open (188- and 192-byte
// packets) and, past the open-time window, while reading, but only once the
// 300 ms hold after the open is over; the session's repairs stop at their
// limit. Every audio packet of the intact file is delivered after a repair;
// what plain FFmpeg makes of the damaged file is printed beside. The files
// are never written.
#include "repair/ContainerRepairs.hpp"

#include "PlainDecode.hpp"
#include "TsLaneFiles.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "repair/TsAdtsLength.hpp"
#include "repair/TsRevalidation.hpp"

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using brimlo::testing::ScratchDir;
using qxtest::Bytes;

struct Played {
    int result = 1;
    std::vector<std::uint64_t> packets;  // kept packets, each as a hash of its stream and bytes
    std::int64_t audioPackets = 0;
    std::vector<std::string> events;
};

std::uint64_t hashOf(const AVPacket& pkt) {
    std::uint64_t h = 1469598103934665603ULL ^ static_cast<std::uint64_t>(pkt.stream_index);
    for (int i = 0; i < pkt.size; ++i) h = (h ^ pkt.data[i]) * 1099511628211ULL;
    return h ^ static_cast<std::uint64_t>(pkt.size);
}

// Reads on until delivery passes `until` (-1: the end), as the player core does.
Played play(qx::Demuxer& demuxer, std::int64_t until = -1) {
    Played out;
    AVPacket* pkt = av_packet_alloc();
    for (int errors = 0;;) {
        out.result = demuxer.readPacket(pkt);
        if (out.result == 1) {
            const bool past = until >= 0 && pkt->pos > until;
            if (!demuxer.lastPacketDiscarded()) {
                out.packets.push_back(hashOf(*pkt));
                out.audioPackets += pkt->stream_index == demuxer.audioIndex();
            }
            av_packet_unref(pkt);
            if (past) break;
            continue;
        }
        if (out.result == 0 || out.result == AVERROR_EXIT || ++errors > 64) break;
    }
    av_packet_free(&pkt);
    for (const qx::RecoveryEvent& e : demuxer.takeRecoveryEvents()) out.events.push_back(e.text);
    return out;
}

std::size_t lost(std::vector<std::uint64_t> intact, std::vector<std::uint64_t> got) {
    std::sort(intact.begin(), intact.end());
    std::sort(got.begin(), got.end());
    std::vector<std::uint64_t> missing;
    std::set_difference(intact.begin(), intact.end(), got.begin(), got.end(), std::back_inserter(missing));
    return missing.size();
}

// Flips frame_length bit 10 of the first ADTS frame at or after file offset
// `from` whose length field straddles two packets; the file offset of the
// flipped byte (-1 none).
std::int64_t flipStraddlingLength(Bytes& file, const qxtest::Layout& l, std::int64_t from) {
    const qxtest::ElementaryStream es = qxtest::audioStreamOf(file, l, l.adtsPid);
    for (std::size_t f : qxtest::adtsFramesOf(es.bytes)) {
        if (f + 6 >= es.bytes.size() || es.fileOffsets[f] < from) continue;
        if (es.fileOffsets[f + 5] - es.fileOffsets[f + 3] == 2) continue;
        const std::int64_t at = es.fileOffsets[f + 4];
        file[static_cast<std::size_t>(at)] ^= 0x80;
        return at;
    }
    return -1;
}

class TsAdtsPlay : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

struct Case {
    const char* name;
    const char* fixture;
    bool m2ts;                 // as 192-byte packets
    std::int64_t damageFrom;   // the first straddling frame from here
    const char* openKind;      // "" none
    int readRepairs;           // while reading
    int presetRepairs = 0;     // the session's repairs counted before reading
};

TEST_F(TsAdtsPlay, DamagedFrameLengthsPlayThroughTheirRepair) {
    const Case cases[] = {
        {"at open", "h264_aac.ts", false, 40000, "ts-adts-length", 0},
        {"at open, 192-byte packets", "h264_aac.ts", true, 40000, "ts-adts-length", 0},
        {"while reading", "h264_aac_30s.ts", false, 1100000, "", 1},
        {"while reading, 192-byte packets", "h264_aac_30s.ts", true, 1100000, "", 1},
        {"the eighth repair", "h264_aac_30s.ts", false, 1100000, "", 1, qxresil::kTsAdtsMaxRepairs - 1},
        {"no ninth repair", "h264_aac_30s.ts", false, 1100000, "", 0, qxresil::kTsAdtsMaxRepairs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes fixture = brimlo::testing::readFile(brimlo::testing::fixturePath(c.fixture));
        const Bytes intact = c.m2ts ? qxtest::as192(fixture) : fixture;
        const qxtest::Layout l = qxtest::layoutOf(intact);
        ASSERT_GE(l.adtsPid, 0);
        Bytes damaged = intact;
        const std::int64_t at = flipStraddlingLength(damaged, l, c.damageFrom);
        ASSERT_GT(at, 0);
        ScratchDir dir;
        const std::string ext = c.m2ts ? ".m2ts" : ".ts";
        const auto intactPath = dir.path() / ("intact" + ext);
        const auto damagedPath = dir.path() / ("damaged" + ext);
        brimlo::testing::writeFile(intactPath, intact);
        brimlo::testing::writeFile(damagedPath, damaged);

        qxtest::HeldClock clock;
        qxtest::DemuxDriver intactDriver;
        ASSERT_EQ(intactDriver.open(intactPath.string()).result, 0);
        clock.advance(1000000);
        const Played whole = play(intactDriver.demuxer());

        qxtest::DemuxDriver driver;
        const qxtest::OpenOutcome opened = driver.open(damagedPath.string());
        ASSERT_EQ(opened.result, 0);
        EXPECT_EQ(driver.demuxer().openRecoveryKind(), c.openKind);
        qxresil::TsRecoveryLaneState& lanes = driver.demuxer().readRecoveryForTesting().tsPs.lanes;
        EXPECT_EQ(lanes.adtsPid, l.adtsPid);
        lanes.adtsRepairCount += c.presetRepairs;
        clock.advance(1000000);
        const Played played = play(driver.demuxer());
        const std::size_t playedLost = lost(whole.packets, played.packets);
        const qxtest::PlainDecodeResult plain = qxtest::decodePlain(qxresil::tspsi_detail::memoryReader(damaged),
                                                                    static_cast<std::int64_t>(damaged.size()));
        const qxtest::PlainDecodeResult plainIntact = qxtest::decodePlain(
            qxresil::tspsi_detail::memoryReader(intact), static_cast<std::int64_t>(intact.size()));
        std::cout << "[ts-adts] " << c.fixture << (c.m2ts ? " as 192-byte packets" : "") << ", length bit flipped at "
                  << at << " (" << c.name << "): " << whole.audioPackets << " audio packets intact, "
                  << played.audioPackets << " delivered, " << playedLost << " packets lost; plain FFmpeg "
                  << plain.frames << " frames (intact " << plainIntact.frames << "), " << plain.decodeErrors
                  << " decode errors\n";

        EXPECT_EQ(qxtest::countContaining(played.events, "TS 音频 ADTS 帧长与后继帧头矛盾，候选恢复 ts-adts-length：TS 音频 PID 0x"),
                  c.readRepairs)
            << ::testing::PrintToString(played.events);
        EXPECT_EQ(lanes.adtsRepairCount, c.presetRepairs + (*c.openKind ? 1 : 0) + c.readRepairs);
        EXPECT_EQ(played.result, 0);
        if (*c.openKind || c.readRepairs) {
            EXPECT_EQ(playedLost, 0u);
            EXPECT_EQ(played.audioPackets, whole.audioPackets);
            EXPECT_EQ(qxtest::viewBytes(driver.demuxer()), intact);
        } else {
            EXPECT_GT(playedLost, 0u);
        }
        EXPECT_EQ(brimlo::testing::readFile(damagedPath), damaged);
    }
}

// Within the hold after an open nothing is attempted, however far delivery
// goes past the damage; once it is over, the stretch is walked and repaired.
TEST_F(TsAdtsPlay, NoAttemptWithinTheHoldAfterTheOpen) {
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac_30s.ts"));
    const qxtest::Layout l = qxtest::layoutOf(intact);
    Bytes damaged = intact;
    const std::int64_t at = flipStraddlingLength(damaged, l, 1100000);
    ASSERT_GT(at, 0);
    ScratchDir dir;
    const auto path = dir.path() / "damaged.ts";
    brimlo::testing::writeFile(path, damaged);

    qxtest::HeldClock clock;
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string()).result, 0);
    const Played held = play(driver.demuxer(), at + (32 << 10));
    EXPECT_TRUE(held.events.empty()) << ::testing::PrintToString(held.events);
    EXPECT_LT(driver.demuxer().readRecoveryForTesting().tsPs.lanes.adtsCheckedTo, at);
    EXPECT_EQ(driver.demuxer().readRecoveryForTesting().tsPs.lanes.adtsRepairCount, 0);
    clock.advance(1000000);
    const Played after = play(driver.demuxer());
    EXPECT_EQ(qxtest::countContaining(after.events, "候选恢复 ts-adts-length"), 1);
    EXPECT_EQ(driver.demuxer().readRecoveryForTesting().tsPs.lanes.adtsRepairCount, 1);
    EXPECT_EQ(qxtest::viewBytes(driver.demuxer()), intact);
}

// The lane's PID: the selected audio stream's, only when its PMT entry is
// ADTS (stream type 0x0F) and it decodes as AAC; a recording whose sound is
// AC-3 has none, and the lane stays off.
TEST_F(TsAdtsPlay, TheLaneTakesOnlyAnAdtsAudioPid) {
    const struct {
        const char* fixture;
        bool adts;
    } cases[] = {{"h264_aac.ts", true}, {"h264_ac3.m2ts", false}, {"h264_eac3_dvb.ts", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(brimlo::testing::fixturePath(c.fixture).string()).result, 0);
        qx::Demuxer& d = driver.demuxer();
        ASSERT_GE(d.audioIndex(), 0);
        const std::int32_t pid = qxresil::resolveTsAdtsPid(d);
        if (c.adts) {
            EXPECT_EQ(pid, d.formatContext()->streams[d.audioIndex()]->id);
        } else {
            EXPECT_EQ(pid, -1);
        }
        EXPECT_TRUE(d.readRecoveryForTesting().tsPs.lanes.adtsPidResolved);
        EXPECT_EQ(qxresil::resolveTsAdtsPid(d), pid);
    }
}

}  // namespace
