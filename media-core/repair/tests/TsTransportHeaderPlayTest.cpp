// The transport header repair as the demuxer runs it on damaged copies of
// the transport stream fixtures: a video PES start whose PUSI bit was
// cleared, or whose adaptation field length stops 10 bytes short of it in
// the stuffing, is repaired at open (188- and 192-byte packets); a PUSI set
// on a packet in the middle of a picture is repaired while reading, past the
// open-time window, in both layouts, and only once the 300 ms hold after the
// open is over (the headers are judged in the bytes delivered meanwhile).
// The patches give back the recording's own bytes, and what plain FFmpeg
// makes of the damaged file is printed beside. The files are never written.
#include "repair/ContainerRepairs.hpp"

#include "PlainDecode.hpp"
#include "PlayThrough.hpp"
#include "TsLaneFiles.hpp"
#include "demux/VolumeKind.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "io/ReadUpTo.hpp"
#include "platform/Clock.hpp"
#include "repair/TsPsiWalker.hpp"
#include "repair/TsRevalidation.hpp"
#include "repair/TsTransportHeaderRepair.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/TsForge.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace {

using brimlo::testing::ScratchDir;
using qxtest::as192;
using qxtest::Bytes;
using qxtest::countContaining;
using qxtest::HeldClock;
using qxtest::Layout;
using qxtest::layoutOf;
using qxtest::viewBytes;

enum class Damage { clearPusi, misplacedPusi };

// Damages the first video packet at or after `from` that suits the damage;
// returns the sync byte's offset (-1 none).
std::int64_t damage(Bytes& file, const Layout& l, std::int64_t from, Damage kind) {
    for (std::int64_t at = from / l.packetSize * l.packetSize;
         at + l.packetSize <= static_cast<std::int64_t>(file.size()); at += l.packetSize) {
        std::uint8_t* p = file.data() + at + l.syncOffset;
        if (at < from || p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != l.videoPid) continue;
        const bool pusi = p[1] & 0x40;
        if (kind == Damage::clearPusi && pusi && (p[3] & 0x30) == 0x10 &&
            qxresil::tsVideoPesStartAt(p, 4, l.videoType)) {
            p[1] &= 0xBF;
            return at + l.syncOffset;
        }
        if (kind == Damage::misplacedPusi && !pusi && (p[3] & 0x30) == 0x10 && p[4] != 0x00 && p[5] != 0x00) {
            p[1] |= 0x40;
            return at + l.syncOffset;
        }
    }
    return -1;
}

std::int32_t pidOf(const std::uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }

// Moves the start of the first suitable video PES at or after `from` behind
// `stuffing` bytes of adaptation-field stuffing, as a muxer may lay it out:
// the PES bytes move on through its packets and its last packet gives up as
// much of its own stuffing, so the stream is as sound as before. Returns the
// sync byte's offset of the PES's first packet (-1 none).
std::int64_t stuffPesStart(Bytes& file, const Layout& l, std::int64_t from, int stuffing) {
    const auto size = static_cast<std::int64_t>(file.size());
    for (std::int64_t at = from / l.packetSize * l.packetSize; at + l.packetSize <= size; at += l.packetSize) {
        std::uint8_t* first = file.data() + at + l.syncOffset;
        if (first[0] != 0x47 || pidOf(first) != l.videoPid || !(first[1] & 0x40) || (first[3] & 0x30) != 0x10) continue;
        // The PES's packets up to the next unit start of the PID: all plain
        // but the last, whose adaptation field is stuffing only.
        std::vector<std::uint8_t*> run = {first};
        for (std::int64_t next = at + l.packetSize; next + l.packetSize <= size; next += l.packetSize) {
            std::uint8_t* p = file.data() + next + l.syncOffset;
            if (pidOf(p) != l.videoPid) continue;
            if (p[1] & 0x40) break;
            run.push_back(p);
        }
        std::uint8_t* last = run.back();
        const bool plainMiddle =
            std::all_of(run.begin() + 1, run.end() - 1, [](const std::uint8_t* p) { return (p[3] & 0x30) == 0x10; });
        if (run.size() < 3 || !plainMiddle || (last[3] & 0x30) != 0x30 || last[4] < stuffing + 2 || last[5] != 0)
            continue;
        Bytes payload;
        for (std::uint8_t* p : run) {
            const int start = (p[3] & 0x20) ? 5 + p[4] : 4;
            payload.insert(payload.end(), p + start, p + 188);
        }
        std::size_t taken = 0;
        for (std::size_t i = 0; i < run.size(); ++i) {
            std::uint8_t* p = run[i];
            const std::size_t room = i == 0 ? 183 - 1 - static_cast<std::size_t>(stuffing) : 184;
            const std::size_t n = std::min(room, payload.size() - taken);
            const int adaptation = i == 0 ? 1 + stuffing : (n < 184 ? static_cast<int>(183 - n) : -1);
            p[3] = static_cast<std::uint8_t>((p[3] & 0xCF) | (adaptation >= 0 ? 0x30 : 0x10));
            int at = 4;
            if (adaptation >= 0) {
                p[4] = static_cast<std::uint8_t>(adaptation);
                if (adaptation > 0) p[5] = 0x00;
                std::fill(p + 6, p + 5 + adaptation, 0xFF);
                at = 5 + adaptation;
            }
            std::copy(payload.begin() + static_cast<std::ptrdiff_t>(taken),
                      payload.begin() + static_cast<std::ptrdiff_t>(taken + n), p + at);
            taken += n;
        }
        if (taken == payload.size()) return at + l.syncOffset;
        ADD_FAILURE() << "the PES did not fit";
        return -1;
    }
    return -1;
}

class TsTransportHeaderPlay : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

TEST_F(TsTransportHeaderPlay, DamagedHeadersAreRepairedAtOpen) {
    struct Case {
        const char* fixture;
        bool adaptation;  // else a cleared PUSI
        const char* evidence;
    };
    const Case cases[] = {
        {"h264_aac.ts", false, "补回 PUSI ×1 "},
        {"h264_ac3.m2ts", false, "补回 PUSI ×1 "},
        {"h264_aac.ts", true, "adaptation 长度 ×1 "},
        {"h264_ac3.m2ts", true, "adaptation 长度 ×1 "},
        // A DVB descriptor beside the sound stream.
        {"h264_eac3_dvb.ts", false, "补回 PUSI ×1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.adaptation ? ", adaptation length 10 short" : ", PUSI cleared"));
        Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath(c.fixture));
        const Layout l = layoutOf(intact);
        ASSERT_GT(l.videoPid, 0);
        const auto middle = static_cast<std::int64_t>(intact.size() / 2);
        Bytes damaged;
        std::int64_t at = -1;
        if (c.adaptation) {
            // The stream as a muxer may write it, a PES start behind 30 bytes
            // of stuffing, then the length 10 bytes short of it.
            at = stuffPesStart(intact, l, middle, 30);
            ASSERT_GT(at, 0);
            damaged = intact;
            damaged[static_cast<std::size_t>(at + 4)] -= 10;
        } else {
            damaged = intact;
            at = damage(damaged, l, middle, Damage::clearPusi);
        }
        ASSERT_GT(at, 0);
        ScratchDir dir;
        const std::string ext = l.packetSize == 192 ? ".m2ts" : ".ts";
        const auto intactPath = dir.path() / ("intact" + ext);
        const auto damagedPath = dir.path() / ("damaged" + ext);
        brimlo::testing::writeFile(intactPath, intact);
        brimlo::testing::writeFile(damagedPath, damaged);

        qxtest::DemuxDriver clean;
        ASSERT_EQ(clean.open(intactPath.string()).result, 0);
        const qxtest::PlayResult whole = qxtest::playThrough(clean.demuxer());

        qxtest::DemuxDriver driver;
        const qxtest::OpenOutcome opened = driver.open(damagedPath.string());
        ASSERT_EQ(opened.result, 0);
        EXPECT_EQ(driver.demuxer().openRecoveryKind(), "ts-hdr");
        ASSERT_EQ(opened.events.size(), 1u);
        EXPECT_EQ(opened.events[0].text,
                  std::string("TS 传输头与载荷结构矛盾，候选恢复 ts-hdr：TS 传输头与载荷结构矛盾：") + c.evidence +
                      "（1 字节）");
        EXPECT_EQ(viewBytes(driver.demuxer()), intact);
        const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
        const qxtest::PlainDecodeResult plain = qxtest::decodePlain(qxresil::tspsi_detail::memoryReader(damaged),
                                                                    static_cast<std::int64_t>(damaged.size()));
        const qxtest::PlainDecodeResult plainIntact =
            qxtest::decodePlain(qxresil::tspsi_detail::memoryReader(intact), static_cast<std::int64_t>(intact.size()));
        std::cout << "[ts-hdr] " << c.fixture << ", damaged at " << at << ": intact " << whole.videoFrames
                  << " pictures; repaired " << played.videoFrames << " pictures, " << played.damagedFrames
                  << " damaged; plain FFmpeg " << plain.frames << " frames (all streams; intact " << plainIntact.frames
                  << "), " << plain.decodeErrors << " decode errors, " << plain.packets << " packets (intact "
                  << plainIntact.packets << ")\n";
        EXPECT_EQ(played.videoFrames, whole.videoFrames);
        EXPECT_EQ(played.damagedFrames, 0);
        EXPECT_EQ(played.packets, whole.packets);
        EXPECT_EQ(brimlo::testing::readFile(damagedPath), damaged);
    }
}

TEST_F(TsTransportHeaderPlay, MisplacedPusiIsRepairedWhileReadingOnceTheHoldIsOver) {
    const Bytes longer = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac_30s.ts"));
    ASSERT_GT(longer.size(), 1000000u);
    for (const bool m2ts : {false, true}) {
        SCOPED_TRACE(m2ts ? "192-byte packets" : "188-byte packets");
        const Bytes intact = m2ts ? as192(longer) : longer;
        const Layout l = layoutOf(intact);
        ASSERT_EQ(l.packetSize, m2ts ? 192 : 188);
        Bytes damaged = intact;
        // Past the open-time window, and again in a later stretch.
        const std::int64_t first = damage(damaged, l, 700 << 10, Damage::misplacedPusi);
        const std::int64_t second = damage(damaged, l, 1000 << 10, Damage::misplacedPusi);
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        ScratchDir dir;
        const auto path = dir.path() / (m2ts ? "damaged.m2ts" : "damaged.ts");
        brimlo::testing::writeFile(path, damaged);

        HeldClock clock;
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(path.string()).result, 0);
        EXPECT_EQ(driver.demuxer().openRecoveryKind(), "");
        // Within the hold nothing is repaired, however far delivery goes: the
        // watch over the delivered bytes stops at the damaged packet.
        AVPacket* pkt = av_packet_alloc();
        std::int64_t pos = 0;
        while (pos < first + (64 << 10) && driver.demuxer().readPacket(pkt) == 1) {
            pos = std::max<std::int64_t>(pos, pkt->pos);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        ASSERT_GT(pos, first);
        EXPECT_TRUE(driver.demuxer().takeRecoveryEvents().empty());
        EXPECT_LE(driver.demuxer().readRecoveryForTesting().tsPs.lanes.hdrCheckedTo, first - l.syncOffset);

        clock.advance(1000000);
        const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
        // One repair each, or both in one when the bytes delivered by then
        // already reach the second.
        const int single = countContaining(played.events, "候选恢复 ts-hdr：TS 传输头与载荷结构矛盾：清除误置 PUSI ×1 ");
        const int both = countContaining(played.events, "候选恢复 ts-hdr：TS 传输头与载荷结构矛盾：清除误置 PUSI ×2 ");
        EXPECT_EQ(single + 2 * both, 2) << ::testing::PrintToString(played.events);
        EXPECT_EQ(driver.demuxer().readRecoveryForTesting().tsPs.lanes.hdrRepairCount, single + both);
        EXPECT_EQ(viewBytes(driver.demuxer()), intact);
        const qxtest::PlainDecodeResult plain = qxtest::decodePlain(qxresil::tspsi_detail::memoryReader(damaged),
                                                                    static_cast<std::int64_t>(damaged.size()));
        std::cout << "[ts-hdr] h264_aac_30s" << (m2ts ? " as 192-byte packets" : "") << ", PUSI set at " << first
                  << " and " << second << ": repaired while reading, " << played.videoFrames << " pictures, "
                  << played.damagedFrames << " damaged; plain FFmpeg " << plain.frames << " frames, "
                  << plain.decodeErrors << " decode errors\n";
    }
}

// A recording as a DVB broadcast signals its sound (E-AC-3 as private data,
// with the DVB E-AC-3 descriptor beside a language descriptor), opened as
// the player does: the strict walker takes its program map, so the lanes are
// on and their plans are revalidated.
TEST_F(TsTransportHeaderPlay, ABroadcastRecordingKeepsItsLanesOn) {
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(brimlo::testing::fixturePath("h264_eac3_dvb.ts").string(), false).result, 0);
    ASSERT_EQ(driver.demuxer().analyzeStreams(), 0);
    const qxresil::TsRecoveryLaneState& lanes = driver.demuxer().readRecoveryForTesting().tsPs.lanes;
    EXPECT_TRUE(lanes.psiWalkerLane);
    EXPECT_TRUE(lanes.psiValid);
    EXPECT_TRUE(lanes.psiMap.pmtValid);
    EXPECT_TRUE(lanes.hasVideo);
    EXPECT_LT(lanes.hdrRepairCount, qxresil::kTsHdrMaxRepairs);
    // The DVB E-AC-3 descriptor (tag 0x7A, one byte) is in the map taken.
    const Bytes& pmt = lanes.psiMap.pmtSection;
    const Bytes eac3 = {0x7A, 0x01};
    EXPECT_NE(std::search(pmt.begin(), pmt.end(), eac3.begin(), eac3.end()), pmt.end());
}

// A null packet (PID 0x1FFF), as a broadcast multiplex pads with.
Bytes nullPackets(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t head[4] = {0x47, 0x1F, 0xFF, static_cast<std::uint8_t>(0x10 | (i & 0x0F))};
        out.insert(out.end(), head, head + 4);
        out.insert(out.end(), 184, 0xFF);
    }
    return out;
}

// Hides every sequence parameter set of the video PID after the first one
// (its NAL header becomes an unspecified type, which decoders skip): the
// stream's pictures then rest on its first one alone. Returns how many.
int hideLaterSps(Bytes& file, const Layout& l) {
    int hidden = 0;
    bool first = true;
    for (std::size_t at = 0; at + static_cast<std::size_t>(l.packetSize) <= file.size();
         at += static_cast<std::size_t>(l.packetSize)) {
        std::uint8_t* p = file.data() + at + l.syncOffset;
        if (p[0] != 0x47 || pidOf(p) != l.videoPid || !(p[3] & 0x10)) continue;
        const std::size_t start = (p[3] & 0x20) ? 5u + p[4] : 4u;
        for (std::size_t k = start; k + 3 < 188; ++k) {
            if (p[k] != 0x00 || p[k + 1] != 0x00 || p[k + 2] != 0x01 || (p[k + 3] & 0x1F) != 7) continue;
            if (first) {
                first = false;
                continue;
            }
            p[k + 3] = static_cast<std::uint8_t>((p[k + 3] & 0xE0) | 25);
            ++hidden;
        }
    }
    return hidden;
}

// The picture width plain FFmpeg finds after stream analysis (-1: no video).
int plainWidth(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return -1;
    avformat_find_stream_info(ctx, nullptr);
    int width = -1;
    for (unsigned i = 0; i < ctx->nb_streams && width < 0; ++i)
        if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) width = ctx->streams[i]->codecpar->width;
    avformat_close_input(&ctx);
    return width;
}

// A recording of over 8 MiB (padded with null packets, as broadcast
// multiplexes are) whose only sequence parameter set lies past the open-time
// window, in a PES whose start an adaptation field length 8 too long hides:
// the video has no picture size, so the header check at the analysis looks
// at the first 8 MiB, and its plan, one byte, is revalidated over the window
// it rests on (from its PAT and PMT to the patched packet), not over the
// 8 MiB examined, which the revalidation's budget could not hold.
TEST_F(TsTransportHeaderPlay, AVideoWithoutSizeIsRepairedFarIntoALargeFile) {
    const Bytes clip = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac_30s.ts"));
    const std::size_t lead = (600u << 10) / 188;
    Bytes intact = nullPackets(lead);
    intact.insert(intact.end(), clip.begin(), clip.end());
    const Layout l = layoutOf(intact);
    ASSERT_EQ(l.packetSize, 188);
    ASSERT_GT(hideLaterSps(intact, l), 10);
    const Bytes tail = nullPackets(((8u << 20) + (300u << 10) - intact.size()) / 188 + 1);
    intact.insert(intact.end(), tail.begin(), tail.end());
    ASSERT_GT(intact.size(), 8u << 20);

    // The first video PES (the only one with a sequence parameter set)
    // begins in a packet whose adaptation field holds a PCR alone (7 bytes);
    // a length of 15 swallows the PES start.
    const auto padding = static_cast<std::int64_t>(lead * 188);
    std::int64_t at = -1;
    for (std::int64_t p = padding; at < 0 && p + 188 <= static_cast<std::int64_t>(intact.size()); p += 188)
        if (pidOf(intact.data() + p) == l.videoPid && (intact[static_cast<std::size_t>(p) + 1] & 0x40)) at = p;
    ASSERT_GT(at, 512 << 10);
    const std::uint8_t* first = intact.data() + at;
    ASSERT_EQ(first[3] & 0x30, 0x30);
    ASSERT_EQ(first[4], 7);
    ASSERT_TRUE(first[5] & 0x10);
    ASSERT_TRUE(qxresil::tsVideoPesStartAt(first, 12, l.videoType));
    Bytes damaged = intact;
    damaged[static_cast<std::size_t>(at + 4)] = 15;

    ScratchDir dir;
    const auto intactPath = dir.path() / "intact.ts";
    const auto path = dir.path() / "damaged.ts";
    brimlo::testing::writeFile(intactPath, intact);
    brimlo::testing::writeFile(path, damaged);
    EXPECT_GT(plainWidth(intactPath.string()), 0);
    EXPECT_LT(plainWidth(path.string()), 1);  // no picture size without the repair

    qxtest::DemuxDriver clean;
    ASSERT_EQ(clean.open(intactPath.string(), true).result, 0);
    const qxtest::PlayResult whole = qxtest::playThrough(clean.demuxer());

    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string(), false).result, 0);
    qx::Demuxer& d = driver.demuxer();
    ASSERT_EQ(d.analyzeStreams(), 0);
    EXPECT_EQ(d.openRecoveryKind(), "ts-hdr");
    ASSERT_GE(d.videoIndex(), 0);
    EXPECT_GT(d.formatContext()->streams[d.videoIndex()]->codecpar->width, 0);
    EXPECT_EQ(d.readRecoveryForTesting().tsPs.lanes.hdrRepairCount, 1);
    EXPECT_EQ(viewBytes(d), intact);
    const qxtest::PlayResult played = qxtest::playThrough(d);
    EXPECT_EQ(played.videoFrames, whole.videoFrames);
    EXPECT_EQ(played.damagedFrames, 0);
}

// A read-time stretch of up to 2 MiB past the checked offset is checked
// with the carry the open left (the checked offset moves to its end and the
// carry goes on); a longer one, as after a seek, is not: the offset moves
// to the read position and the carry, not to be trusted across the jump, is
// forgotten.
TEST_F(TsTransportHeaderPlay, AStretchOfMoreThan2MiBIsSkippedAndTheCarryForgotten) {
    Bytes file = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac_30s.ts"));
    const Bytes tail = nullPackets(((4u << 20) - file.size()) / 188 + 1);
    file.insert(file.end(), tail.begin(), tail.end());
    ScratchDir dir;
    const auto path = dir.path() / "padded.ts";
    brimlo::testing::writeFile(path, file);
    const struct {
        const char* what;
        std::int64_t span;
        bool carryKept;
    } cases[] = {
        {"1 MiB", 1 << 20, true},
        {"2 MiB", qxresil::kTsHdrMaxStretch, true},
        {"3 MiB", 3 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(path.string()).result, 0);
        qx::Demuxer& d = driver.demuxer();
        const qxresil::TsRecoveryLaneState& lanes = d.readRecoveryForTesting().tsPs.lanes;
        const std::int64_t from = lanes.hdrCheckedTo;
        ASSERT_GE(from, qxresil::kTsHdrOpenWindow / 188 * 188);
        ASSERT_FALSE(lanes.headerCarry.lastCc.empty());
        const std::int64_t to = (from + c.span) / 188 * 188;
        EXPECT_FALSE(qxresil::attemptTsTransportRecovery(d, to, true));
        EXPECT_EQ(lanes.hdrCheckedTo, to);
        EXPECT_EQ(lanes.headerCarry.lastCc.empty(), !c.carryKept);
        EXPECT_EQ(lanes.headerCarry.pesStartPids.empty(), !c.carryKept);
    }
}

// The player opens a transport stream without analysis (the lanes read its
// program map then) and analyses it afterwards, which may repair that map: a
// recording whose PMT announces its H.264 video as HEVC, with a PUSI set in
// the middle of a picture inside the open-time window and another past it.
// Once the repaired map is kept, the header checks follow it: the damage is
// found at the analysis and while reading, and every picture is clean.
TEST_F(TsTransportHeaderPlay, TheLanesFollowAProgramMapRepairedAtAnalysis) {
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac_30s.ts"));
    const Layout l = layoutOf(intact);
    ASSERT_EQ(l.videoType, 0x1B);
    Bytes damaged = intact;
    const int copies = brimlo::testing::ts::rewritePmtCopies(damaged, 188, 0, [](Bytes& section) {
        const int entry = brimlo::testing::ts::pmtEntryOffset(section, 0x1B);
        ASSERT_GE(entry, 0);
        section[static_cast<std::size_t>(entry)] = 0x24;
    });
    ASSERT_GT(copies, 1);
    const std::int64_t early = damage(damaged, l, 200 << 10, Damage::misplacedPusi);
    const std::int64_t late = damage(damaged, l, 900 << 10, Damage::misplacedPusi);
    ASSERT_GT(early, 0);
    ASSERT_GT(late, 600 << 10);
    ScratchDir dir;
    const auto path = dir.path() / "relabelled.ts";
    brimlo::testing::writeFile(path, damaged);

    HeldClock clock;
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string(), false).result, 0);
    qx::Demuxer& d = driver.demuxer();
    ASSERT_EQ(d.analyzeStreams(), 0);
    EXPECT_EQ(d.openRecoveryKind(), "ts-pmt");
    const qxresil::TsRecoveryLaneState& lanes = d.readRecoveryForTesting().tsPs.lanes;
    ASSERT_EQ(lanes.videoPids.size(), 1u);
    EXPECT_EQ(lanes.videoPids.begin()->second, 0x1B);
    EXPECT_FALSE(lanes.psiMap.pmtSection.empty());
    const std::vector<qx::RecoveryEvent> analysed = d.takeRecoveryEvents();
    int headerRepairs = 0;
    for (const qx::RecoveryEvent& e : analysed)
        headerRepairs += e.text.find("候选恢复 ts-hdr：TS 传输头与载荷结构矛盾：清除误置 PUSI ×1 ") != std::string::npos;
    EXPECT_EQ(headerRepairs, 1);

    clock.advance(1000000);
    const qxtest::PlayResult played = qxtest::playThrough(d);
    EXPECT_EQ(countContaining(played.events, "候选恢复 ts-hdr：TS 传输头与载荷结构矛盾：清除误置 PUSI ×1 "), 1)
        << ::testing::PrintToString(played.events);
    // The program map as recorded and both headers restored.
    EXPECT_EQ(viewBytes(d), intact);
    qxtest::DemuxDriver clean;
    ASSERT_EQ(clean.open(brimlo::testing::fixturePath("h264_aac_30s.ts").string(), true).result, 0);
    EXPECT_EQ(played.videoFrames, qxtest::playThrough(clean.demuxer()).videoFrames);
    EXPECT_EQ(played.damagedFrames, 0);
    EXPECT_EQ(played.decodeErrors, 0);
}

// Gives the first PMT copy at or after `from` another version (its CRC
// sealed again): a program description that changes mid-file.
bool bumpPmtVersion(Bytes& file, const Layout& l, std::int64_t from) {
    const auto size = static_cast<std::int64_t>(file.size());
    const std::int32_t pmtPid = 0x1000;  // the muxer's PMT PID
    for (std::int64_t at = from / l.packetSize * l.packetSize; at + l.packetSize <= size; at += l.packetSize) {
        std::uint8_t* p = file.data() + at + l.syncOffset;
        if (p[0] != 0x47 || pidOf(p) != pmtPid || !(p[1] & 0x40) || (p[3] & 0x30) != 0x10) continue;
        const std::size_t start = 5 + p[4];
        const std::size_t length = 3 + static_cast<std::size_t>(((p[start + 1] & 0x0F) << 8) | p[start + 2]);
        if (start + length > 188) return false;
        Bytes section(p + start, p + start + length);
        section[5] = static_cast<std::uint8_t>((section[5] & 0xC1) | ((((section[5] >> 1) + 1) & 0x1F) << 1));
        brimlo::testing::ts::sealSection(section);
        std::copy(section.begin(), section.end(), p + start);
        return true;
    }
    return false;
}

TEST_F(TsTransportHeaderPlay, TheGateOnANetworkVolumeAndAfterADisagreeingCompletion) {
    const Bytes clip = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac_30s.ts"));
    const Layout l = layoutOf(clip);
    struct Case {
        const char* name;
        bool remote;
        bool pmtChangesLater;
        const char* openKind;
    };
    const Case cases[] = {
        // No window is read again there: the plan is installed as made.
        {"network volume", true, false, "ts-hdr"},
        // The early scan trusted the first PMT; the full one finds it changed.
        {"a later PMT of another version", false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = clip;
        ASSERT_GT(damage(damaged, l, 300 << 10, Damage::clearPusi), 0);
        if (c.pmtChangesLater) {
            ASSERT_TRUE(bumpPmtVersion(damaged, l, 900 << 10));
        }
        ScratchDir dir;
        const auto path = dir.path() / "damaged.ts";
        brimlo::testing::writeFile(path, damaged);
        qx::setRemoteVolumeOverrideForTesting(c.remote);
        qxtest::DemuxDriver driver;
        const qxtest::OpenOutcome opened = driver.open(path.string());
        qx::setRemoteVolumeOverrideForTesting(std::nullopt);
        ASSERT_EQ(opened.result, 0);
        EXPECT_EQ(driver.demuxer().openRecoveryKind(), c.openKind);
        const qxresil::TsRecoveryLaneState& lanes = driver.demuxer().readRecoveryForTesting().tsPs.lanes;
        EXPECT_EQ(lanes.revalidations, 0);
        EXPECT_EQ(lanes.psiWalkerLane, !c.remote);
        // A disagreeing completion closes every lane for the session.
        EXPECT_EQ(lanes.hasVideo, !c.pmtChangesLater);
        EXPECT_EQ(lanes.psiValid, !c.pmtChangesLater);
        // The ADTS lane looked for its PID at open; closed lanes have none.
        EXPECT_TRUE(lanes.adtsPidResolved);
        if (c.pmtChangesLater) {
            EXPECT_EQ(lanes.adtsPid, -1);
        }
        if (!c.pmtChangesLater) {
            EXPECT_EQ(lanes.hdrRepairCount, 1);
        }
    }
}

}  // namespace
