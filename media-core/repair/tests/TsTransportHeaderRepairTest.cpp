// The transport header repair's planner over forged streams (each header
// fault on a video packet, in 188-, 192- and 204-byte layouts, with the
// evidence it writes), and the lanes' revalidation of a plan in a window of
// the file that carries its own PAT and PMT (where the window begins, its
// byte budget, the session's revalidation budget, a plan derived again that
// differs, a file rewritten under a patch).
#include "repair/TsHeaderWatch.hpp"
#include "repair/TsPsiWalker.hpp"
#include "repair/TsRevalidation.hpp"
#include "repair/TsTransportHeaderRepair.hpp"

#include "brimlo/testing/TsForge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace ts = brimlo::testing::ts;
using ts::Bytes;

constexpr int kPmtPid = 0x1000;
constexpr int kVideoPid = 0x100;
constexpr int kAudioPid = 0x101;

// A video PES header with a PTS, then an access unit delimiter and a slice.
Bytes pesStart() {
    Bytes b = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00,
               0x01, 0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x01, 0x41, 0x9A};
    b.resize(184, 0x80);
    return b;
}
Bytes body(std::uint8_t first = 0x80) {
    Bytes b(184, 0x80);
    b[0] = first;
    return b;
}

ts::PacketOptions unitStart() {
    ts::PacketOptions options;
    options.unitStart = true;
    return options;
}

// A program, then `pictures` video PES of three packets each, an audio
// packet between pictures.
ts::Forge stream(int pictures) {
    ts::Forge f;
    f.program(ts::patSection({{1, kPmtPid}}),
              ts::pmtSection(1, kVideoPid, {{0x1B, kVideoPid, {}}, {0x0F, kAudioPid, {}}}), kPmtPid);
    for (int i = 0; i < pictures; ++i) {
        f.packet(kVideoPid, pesStart(), unitStart());
        f.packet(kVideoPid, body(), {});
        f.packet(kVideoPid, body(), {});
        f.packet(kAudioPid, body(0xFF), unitStart());
    }
    return f;
}

// The packet of picture i's PES start (2 PSI packets, then 4 per picture).
std::size_t startPacket(int picture) { return 2 + 4 * static_cast<std::size_t>(picture); }

// A PES start under an adaptation field of stuffing (the packet's last bytes
// lost to make room), the length made `shortBy` bytes short.
void stuffedStart(ts::Packet& p, int stuffing, int shortBy, bool adaptationOnly) {
    const Bytes pes = pesStart();
    p[3] = static_cast<std::uint8_t>((adaptationOnly ? 0x20 : 0x30) | (p[3] & 0x0F));
    const int length = 1 + stuffing;  // flags byte and stuffing
    p[4] = static_cast<std::uint8_t>(adaptationOnly ? 183 : length - shortBy);
    p[5] = 0x00;
    std::memset(p.data() + 6, 0xFF, static_cast<std::size_t>(stuffing));
    std::memcpy(p.data() + 5 + length, pes.data(), 188 - 5 - static_cast<std::size_t>(length));
}

const std::map<std::int32_t, std::uint8_t> kVideo = {{kVideoPid, 0x1B}};

qxresil::RecoveryPlan plan(const Bytes& bytes, int packetSize, int syncOffset,
                           const qxresil::AbortTest* abort = nullptr, std::int64_t start = 0) {
    qxresil::TsLaneSource source;
    source.window = bytes.data();
    source.windowLength = static_cast<std::int64_t>(bytes.size());
    qxresil::TsHeaderCarry carry;
    const auto size = static_cast<std::int64_t>(bytes.size());
    return qxresil::planTsTransportHeaders(source, packetSize, syncOffset, size, start, size, kVideo, carry, abort);
}

struct HeaderCase {
    const char* name;
    std::function<void(std::vector<ts::Packet>&)> damage;
    std::vector<std::pair<int, int>> patches;  // (packet, byte) patched, in order
    const char* evidence;                      // "" for no plan
};

TEST(TsTransportHeaderPlanner, EachHeaderFaultGetsItsOneBytePatches) {
    const HeaderCase cases[] = {
        {"intact stream", [](auto&) {}, {}, ""},
        {"PES start under a cleared PUSI",
         [](auto& p) { p[startPacket(3)][1] &= 0xBF; },
         {{14, 1}},
         "TS 传输头与载荷结构矛盾：补回 PUSI ×1 "},
        {"PUSI over 00 00 03 is near a start code",
         [](auto& p) {
             p[startPacket(3) + 1][1] |= 0x40;
             p[startPacket(3) + 1][4] = 0x00, p[startPacket(3) + 1][5] = 0x00, p[startPacket(3) + 1][6] = 0x03;
         },
         {},
         ""},
        {"PUSI over 47 11 22 in a following packet is cleared",
         [](auto& p) {
             p[startPacket(3) + 1][1] |= 0x40;
             p[startPacket(3) + 1][4] = 0x47, p[startPacket(3) + 1][5] = 0x11, p[startPacket(3) + 1][6] = 0x22;
         },
         {{15, 1}},
         "TS 传输头与载荷结构矛盾：清除误置 PUSI ×1 "},
        {"PUSI after a broken continuity counter is left alone",
         [](auto& p) {
             p[startPacket(3) + 1][1] |= 0x40;
             p[startPacket(3) + 1][3] ^= 0x05;
             p[startPacket(3) + 1][4] = 0x47;
         },
         {},
         ""},
        {"adaptation length 10 short of the PES start",
         [](auto& p) { stuffedStart(p[startPacket(2)], 30, 10, false); },
         {{10, 4}},
         "TS 传输头与载荷结构矛盾：adaptation 长度 ×1 "},
        {"adaptation-only packet hiding a PES start",
         [](auto& p) { stuffedStart(p[startPacket(2)], 30, 0, true); },
         {{10, 4}, {10, 3}},
         "TS 传输头与载荷结构矛盾：adaptation 长度 ×1 补回 payload 位 ×1 "},
        {"a scrambled packet is never touched",
         [](auto& p) {
             p[startPacket(3)][1] &= 0xBF;
             p[startPacket(3)][3] |= 0x80;
         },
         {},
         ""},
        {"two restorations and one adaptation fix",
         [](auto& p) {
             p[startPacket(1)][1] &= 0xBF;
             stuffedStart(p[startPacket(2)], 20, 10, false);
             p[startPacket(4)][1] &= 0xBF;
         },
         {{6, 1}, {10, 4}, {18, 1}},
         "TS 传输头与载荷结构矛盾：补回 PUSI ×2 adaptation 长度 ×1 "},
    };
    for (const HeaderCase& c : cases) {
        for (const auto& [packetSize, syncOffset] : {std::pair{188, 0}, {192, 4}, {204, 0}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(packetSize) + "-byte packets");
            ts::Forge f = stream(6);
            const ts::Forge intact = f;
            c.damage(f.packets());
            const Bytes damaged = f.bytes(packetSize);
            const qxresil::RecoveryPlan p = plan(damaged, packetSize, syncOffset);
            ASSERT_EQ(p.patches.size(), c.patches.size());
            if (c.patches.empty()) {
                EXPECT_TRUE(p.kind.empty());
                continue;
            }
            EXPECT_EQ(p.kind, "ts-hdr");
            EXPECT_EQ(p.evidence, c.evidence);
            // Every patch is one byte of a damaged header, and the patched
            // headers are those of the intact stream (the stuffed packets'
            // own headers for the adaptation cases).
            for (std::size_t i = 0; i < c.patches.size(); ++i) {
                const auto [packet, byte] = c.patches[i];
                const std::int64_t at = std::int64_t{packet} * packetSize + syncOffset + byte;
                EXPECT_EQ(p.patches[i].offset, at);
                ASSERT_EQ(p.patches[i].bytes.size(), 1u);
                if (byte == 1) {
                    EXPECT_EQ(p.patches[i].bytes[0], intact.packets()[packet][1]);
                }
            }
            EXPECT_EQ(p.firstOffset, p.patches.front().offset);
            EXPECT_EQ(p.lastOffset, p.patches.back().offset + 1);
        }
    }
}

TEST(TsTransportHeaderPlanner, AdaptationFixPointsAtTheStuffingEnd) {
    ts::Forge f = stream(4);
    stuffedStart(f.packets()[startPacket(2)], 30, 10, false);
    const Bytes bytes = f.bytes();
    const qxresil::RecoveryPlan p = plan(bytes, 188, 0);
    ASSERT_EQ(p.patches.size(), 1u);
    // Length byte + flags + 30 stuffing bytes: the PES start at byte 36.
    EXPECT_EQ(p.patches[0].bytes[0], 31);
    EXPECT_TRUE(qxresil::tsVideoPesStartAt(f.packets()[startPacket(2)].data(), 36, 0x1B));
}

TEST(TsTransportHeaderPlanner, RefusesMisalignedStartsAndStopsOnAbort) {
    ts::Forge f = stream(4);
    f.packets()[startPacket(3)][1] &= 0xBF;
    const Bytes bytes = f.bytes();
    EXPECT_TRUE(plan(bytes, 188, 0, nullptr, 100).patches.empty());
    const qxresil::AbortTest abort = [] { return true; };
    EXPECT_TRUE(plan(bytes, 188, 0, &abort).patches.empty());
    EXPECT_FALSE(plan(bytes, 188, 0, nullptr, 188).patches.empty());
}

// --- the watch over delivered bytes -------------------------------------------------

struct WatchCase {
    const char* name;
    int damagedPicture;                   // -1: a clean stream
    std::vector<std::int64_t> deliveries;  // chunk lengths, repeated to the end
    std::int64_t jumpAt = -1;             // where delivery jumps back to the start of the file (-1 never)
};

// The watch judges packets as the planner does: on a clean stream it moves
// the checked-to offset to the last whole packet delivered with the planner's
// own carry, however the deliveries cut the packets; at a packet the planner
// would patch it stops on that packet's boundary; a delivery that does not
// continue the last one starts afresh without moving anything it cannot see
// whole.
TEST(TsHeaderWatch, JudgesDeliveredPacketsAsThePlannerDoes) {
    const WatchCase cases[] = {
        {"clean, whole buffers", -1, {32768}},
        {"clean, chunks cutting packets", -1, {1000, 77, 4096}},
        {"clean, one byte at a time at first", -1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 65536}},
        {"cleared PUSI, chunks cutting packets", 3, {1000, 77, 4096}},
        {"cleared PUSI past a jump back", 4, {5000}, 3000},
    };
    for (const WatchCase& c : cases) {
        for (const auto& [packetSize, syncOffset] : {std::pair{188, 0}, {192, 4}, {204, 0}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(packetSize) + "-byte packets");
            ts::Forge f = stream(8);
            if (c.damagedPicture >= 0) f.packets()[startPacket(c.damagedPicture)][1] &= 0xBF;
            const Bytes bytes = f.bytes(packetSize);
            const auto size = static_cast<std::int64_t>(bytes.size());

            qxresil::TsRecoveryLaneState s;
            s.videoPids = kVideo;
            s.hasVideo = true;
            qxresil::armTsHeaderWatch(s, {packetSize, syncOffset});
            std::int64_t at = 0;
            bool jumped = false;
            for (std::size_t i = 0; at < size; ++i) {
                if (!jumped && c.jumpAt >= 0 && at >= c.jumpAt) {
                    jumped = true;
                    at = 0;
                }
                const std::int64_t n = std::min(c.deliveries[std::min(i, c.deliveries.size() - 1)], size - at);
                qxresil::watchTsDeliveredHeaders(s, at, bytes.data() + at, n);
                at += n;
            }

            qxresil::TsHeaderCarry carry;
            qxresil::TsLaneSource source;
            source.window = bytes.data();
            source.windowLength = size;
            const qxresil::RecoveryPlan p =
                qxresil::planTsTransportHeaders(source, packetSize, syncOffset, size, 0, size, kVideo, carry, nullptr);
            if (c.damagedPicture < 0) {
                EXPECT_TRUE(p.empty());
                EXPECT_EQ(s.hdrCheckedTo, size / packetSize * packetSize);
                EXPECT_FALSE(s.headerWatch.suspect);
                EXPECT_EQ(s.headerCarry.lastCc, carry.lastCc);
                EXPECT_EQ(s.headerCarry.pesStartPids, carry.pesStartPids);
            } else {
                ASSERT_EQ(p.patches.size(), 1u);
                EXPECT_EQ(s.hdrCheckedTo, static_cast<std::int64_t>(startPacket(c.damagedPicture)) * packetSize);
                EXPECT_TRUE(s.headerWatch.suspect);
                EXPECT_EQ(s.hdrCheckedTo, p.patches[0].offset - 1 - syncOffset);
            }
            // The planner from the stopping point with the watch's carry finds the same patch.
            if (c.damagedPicture >= 0) {
                qxresil::TsHeaderCarry from = s.headerCarry;
                const qxresil::RecoveryPlan rest = qxresil::planTsTransportHeaders(
                    source, packetSize, syncOffset, size, s.hdrCheckedTo, size, kVideo, from, nullptr);
                ASSERT_EQ(rest.patches.size(), 1u);
                EXPECT_EQ(rest.patches[0].offset, p.patches[0].offset);
            }
        }
    }
}

// The planner runs over the head of every transport stream at open: only a
// video packet that may start a PES is copied for the examination that may
// patch it, not the packets of other PIDs nor the video packets that merely
// continue a PES (a copy of every packet was a second pass over the head).
TEST(TsTransportHeaderPlanner, CopiesOnlyThePacketsItLooksAtClosely) {
    constexpr int kPictures = 12;
    const Bytes bytes = stream(kPictures).bytes();
    qxresil::TsLaneSource source;
    source.window = bytes.data();
    source.windowLength = static_cast<std::int64_t>(bytes.size());
    qxresil::TsHeaderCarry carry;
    const auto size = static_cast<std::int64_t>(bytes.size());
    std::int64_t examined = -1;
    const qxresil::RecoveryPlan p =
        qxresil::planTsTransportHeaders(source, 188, 0, size, 0, size, kVideo, carry, nullptr, &examined);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(examined, kPictures) << "of " << size / 188 << " packets";
    EXPECT_EQ(carry.pesStartPids.count(kVideoPid), 1u);
    ASSERT_EQ(carry.lastCc.count(kVideoPid), 1u);
    // The counter of the last video packet (three per picture) is carried.
    EXPECT_EQ(carry.lastCc.at(kVideoPid), (3 * kPictures - 1) % 16);
}

TEST(TsHeaderWatch, WaitsForTheCheckedOffsetAndIdlesWhenUnarmedOrOff) {
    ts::Forge f = stream(6);
    const Bytes bytes = f.bytes();
    const auto size = static_cast<std::int64_t>(bytes.size());
    auto fresh = [] {
        qxresil::TsRecoveryLaneState s;
        s.videoPids = kVideo;
        s.hasVideo = true;
        return s;
    };
    // Unarmed, or the repair off for the session: nothing moves.
    qxresil::TsRecoveryLaneState unarmed = fresh();
    qxresil::watchTsDeliveredHeaders(unarmed, 0, bytes.data(), size);
    EXPECT_EQ(unarmed.hdrCheckedTo, 0);
    qxresil::TsRecoveryLaneState off = fresh();
    qxresil::armTsHeaderWatch(off, {188, 0});
    off.hdrRepairCount = qxresil::kTsHdrMaxRepairs;
    qxresil::watchTsDeliveredHeaders(off, 0, bytes.data(), size);
    EXPECT_EQ(off.hdrCheckedTo, 0);
    // Deliveries that begin past the checked offset leave it alone (the
    // repair's own read bridges the gap); reaching it, the watch takes over.
    qxresil::TsRecoveryLaneState s = fresh();
    qxresil::armTsHeaderWatch(s, {188, 0});
    s.hdrCheckedTo = 188 * 4;
    qxresil::watchTsDeliveredHeaders(s, 188 * 6, bytes.data() + 188 * 6, size - 188 * 6);
    EXPECT_EQ(s.hdrCheckedTo, 188 * 4);
    qxresil::watchTsDeliveredHeaders(s, 100, bytes.data() + 100, size - 100);
    EXPECT_EQ(s.hdrCheckedTo, size);
    // An unusable geometry disarms it.
    qxresil::armTsHeaderWatch(s, {190, 0});
    EXPECT_EQ(s.headerWatch.packetSize, 0);
}

// --- revalidation ------------------------------------------------------------------

struct Revalidating {
    Bytes file;
    qxresil::TsPsiMap reference;
    int budget = 0;
    std::int64_t now = 0;

    explicit Revalidating(Bytes bytes) : file(std::move(bytes)) {
        const auto size = static_cast<std::int64_t>(file.size());
        reference = qxresil::tsScanPsi(qxresil::tspsi_detail::memoryReader(file), size, size, nullptr, nullptr, false);
    }
    qxresil::TsRevalidation run(const qxresil::RecoveryPlan& candidate, std::int64_t examinedEnd) {
        return qxresil::tsRevalidateTsPlan(
            qxresil::tspsi_detail::memoryReader(file), static_cast<std::int64_t>(file.size()), [] { return true; },
            [] { return false; }, reference, candidate, qxresil::TsRecoveryLane::transportHeader, examinedEnd, -1,
            budget, [this] { return now; });
    }
};

// A stream of `pictures` pictures with the PUSI of picture `damaged` cleared;
// the program comes before picture `firstProgram` and repeats every
// `programEvery` pictures (0: once).
Bytes damagedStream(int pictures, int damaged, int programEvery = 0, int firstProgram = 0) {
    ts::Forge f;
    const Bytes pat = ts::patSection({{1, kPmtPid}});
    const Bytes pmt = ts::pmtSection(1, kVideoPid, {{0x1B, kVideoPid, {}}, {0x0F, kAudioPid, {}}});
    for (int i = 0; i < pictures; ++i) {
        if (i == firstProgram || (programEvery && i > firstProgram && i % programEvery == 0))
            f.section(0, pat).section(kPmtPid, pmt);
        f.packet(kVideoPid, pesStart(), unitStart());
        if (i == damaged) f.packets().back()[1] &= 0xBF;
        f.packet(kVideoPid, body(), {});
    }
    return f.bytes();
}

TEST(TsRevalidation, TheGateOfALanePlan) {
    struct Case {
        const char* name;
        int pictures, damaged, programEvery, firstProgram;
        int budgetBefore;
        bool farPatch;    // a second patch 5 MiB further on
        bool bogusPatch;  // the candidate carries a patch the window plan does not
        bool accepted;
    };
    const Case cases[] = {
        {"a plan in the first 256 KiB: window from 0", 400, 300, 0, 0, 0, false, false, true},
        {"PAT and PMT only after the patched packet", 400, 2, 0, 5, 0, false, false, false},
        {"a plan deep in the file: window 256 KiB before it", 12000, 9000, 200, 0, 0, false, false, true},
        {"patches 5 MiB apart need more than 4 MiB", 16000, 300, 100, 0, 0, true, false, false},
        // The planner examined 11 MiB; the plan rests on 256 KiB and one packet.
        {"a long clean stretch examined past the plan", 30000, 2000, 200, 0, 0, false, false, true},
        {"the ninth revalidation is not run", 400, 300, 0, 0, 8, false, false, false},
        {"the window plan replaces the candidate", 400, 300, 0, 0, 0, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Revalidating r(damagedStream(c.pictures, c.damaged, c.programEvery, c.firstProgram));
        ASSERT_TRUE(r.reference.pmtValid);
        r.budget = c.budgetBefore;
        const qxresil::RecoveryPlan candidate = plan(r.file, 188, 0);
        ASSERT_EQ(candidate.patches.size(), 1u);
        qxresil::RecoveryPlan asked = candidate;
        if (c.farPatch) asked.patches.push_back({candidate.patches[0].offset + (5 << 20) + 1, {0x47}});
        if (c.bogusPatch) asked.patches.push_back({candidate.patches[0].offset + 188 + 3, {0x10}});
        const auto size = static_cast<std::int64_t>(r.file.size());
        qxresil::TsRevalidation result = r.run(asked, size);
        EXPECT_EQ(r.budget, std::min(c.budgetBefore + 1, 8));
        EXPECT_EQ(!result.empty(), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(result.plan.patches, candidate.patches);
        const std::int64_t anchor = candidate.patches[0].offset / 188 * 188;
        EXPECT_EQ(result.windowStart, (std::max<std::int64_t>(0, anchor - (256 << 10)) + 187) / 188 * 188);
        // It ends with the last patched packet: the header planner judges a
        // packet by its own bytes and those before it.
        EXPECT_EQ(result.windowEnd, (asked.patches.back().end() + 187) / 188 * 188);
        ASSERT_EQ(result.priorBytes.size(), 1u);
        EXPECT_EQ(result.priorBytes[0].bytes[0], r.file[static_cast<std::size_t>(candidate.patches[0].offset)]);
        EXPECT_TRUE(qxresil::tsPriorBytesHold(result));
    }
}

TEST(TsRevalidation, AFileRewrittenUnderAPatchOrOutOfTimeIsRejected) {
    Revalidating r(damagedStream(400, 300));
    const qxresil::RecoveryPlan candidate = plan(r.file, 188, 0);
    qxresil::TsRevalidation rewritten = r.run(candidate, static_cast<std::int64_t>(r.file.size()));
    ASSERT_FALSE(rewritten.empty());
    r.file[static_cast<std::size_t>(candidate.patches[0].offset)] ^= 0x01;
    EXPECT_FALSE(qxresil::tsPriorBytesHold(rewritten));
    r.file[static_cast<std::size_t>(candidate.patches[0].offset)] ^= 0x01;

    qxresil::TsRevalidation late = r.run(candidate, static_cast<std::int64_t>(r.file.size()));
    ASSERT_FALSE(late.empty());
    r.now += qxresil::kTsRevalidationTimeBudgetUs;
    EXPECT_FALSE(qxresil::tsPriorBytesHold(late));
}

}  // namespace
