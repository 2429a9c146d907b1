// The ADTS lane's planner over forged transport streams: AAC frames in ADTS
// carried in audio PES packets, with one flipped bit of a frame_length (in a
// field that straddles two packets, below the 7-byte header, or one that two
// lengths explain), in 188-, 192- and 204-byte packets, planned in one
// window and in many windows with the carry handed on; the watch over the
// same streams delivered in uneven chunks, stopping before the damage where
// the planner then finds it; the carry's limit at its edge; the abort test.
#include "repair/TsAdtsLength.hpp"
#include "repair/TsAdtsWatch.hpp"

#include "brimlo/testing/TsForge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace ts = brimlo::testing::ts;
using ts::Bytes;

constexpr int kPmtPid = 0x1000;
constexpr int kVideoPid = 0x100;
constexpr int kAudioPid = 0x101;
constexpr int kPesPerStream = 12;
// The frames of each audio PES. The first PES packet holds 175 bytes of
// frames (184 less the 9-byte PES header): the second frame's header starts
// at 171, so its length field (bytes 3-5) straddles the first two packets.
const std::vector<int> kLengths = {171, 200, 260, 190, 230, 180, 210, 250};

Bytes adtsFrame(int length) {
    Bytes f = {0xFF,
               0xF1,
               0x50,  // AAC LC, 48 kHz
               static_cast<std::uint8_t>(0x80 | ((length >> 11) & 3)),
               static_cast<std::uint8_t>((length >> 3) & 0xFF),
               static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
               0xFC};
    f.resize(static_cast<std::size_t>(length), 0x55);
    return f;
}

Bytes pesFrames() {
    Bytes es;
    for (int l : kLengths) {
        const Bytes f = adtsFrame(l);
        es.insert(es.end(), f.begin(), f.end());
    }
    return es;
}

std::size_t frameStart(int index) {
    std::size_t at = 0;
    for (int i = 0; i < index; ++i) at += static_cast<std::size_t>(kLengths[static_cast<std::size_t>(i)]);
    return at;
}

// The program, then kPesPerStream audio PES between video packets; `edit`
// changes the elementary stream of PES `damaged` before it is packetised.
ts::Forge stream(int damaged, const std::function<void(Bytes&)>& edit) {
    ts::Forge f;
    f.program(ts::patSection({{1, kPmtPid}}),
              ts::pmtSection(1, kVideoPid, {{0x1B, kVideoPid, {}}, {0x0F, kAudioPid, {}}}), kPmtPid);
    ts::PacketOptions start;
    start.unitStart = true;
    for (int i = 0; i < kPesPerStream; ++i) {
        Bytes es = pesFrames();
        if (i == damaged && edit) edit(es);
        f.packet(kVideoPid, Bytes(184, 0x80), start);
        f.pes(kAudioPid, es, 0xC0);
    }
    return f;
}

qxresil::RecoveryPlan planOver(const Bytes& bytes, int packetSize, int syncOffset, std::int64_t windowPackets,
                               std::int32_t pid = kAudioPid, qxresil::TsAdtsCarry* carryOut = nullptr) {
    qxresil::TsLaneSource source;
    source.window = bytes.data();
    source.windowLength = static_cast<std::int64_t>(bytes.size());
    const auto size = static_cast<std::int64_t>(bytes.size());
    const std::int64_t window = windowPackets > 0 ? windowPackets * packetSize : size;
    qxresil::TsAdtsCarry carry;
    qxresil::RecoveryPlan all;
    for (std::int64_t at = 0; at < size; at += window) {
        qxresil::RecoveryPlan p =
            qxresil::planTsAdtsLength(source, packetSize, syncOffset, size, at, window, pid, carry, nullptr);
        if (all.empty()) {
            all = p;
        } else if (!p.empty()) {
            all.patches.insert(all.patches.end(), p.patches.begin(), p.patches.end());
            all.lastOffset = p.lastOffset;
        }
    }
    if (carryOut) *carryOut = carry;
    return all;
}

struct LaneCase {
    const char* name;
    std::function<void(Bytes&)> damage;  // of the fourth PES's elementary stream
    std::int32_t pid = kAudioPid;         // the PID planned
    int patches = 0;
    const char* evidence = "";
};

std::vector<LaneCase> laneCases() {
    return {
        {"intact", nullptr, kAudioPid, 0, ""},
        {"bit 11 in the last byte of the first packet",
         [](Bytes& es) { es[frameStart(1) + 3] ^= 0x01; },
         kAudioPid, 1, "TS 音频 PID 0x101 的 ADTS 帧长与后继帧头矛盾：1 帧改回（0 帧无法裁决）"},
        {"bit 4 in the first payload byte of the next packet",
         [](Bytes& es) { es[frameStart(1) + 4] ^= 0x02; },
         kAudioPid, 1, "TS 音频 PID 0x101 的 ADTS 帧长与后继帧头矛盾：1 帧改回（0 帧无法裁决）"},
        {"bit 8 leaving less than the header",
         [](Bytes& es) { es[frameStart(2) + 4] ^= 0x20; },
         kAudioPid, 1, "TS 音频 PID 0x101 的 ADTS 帧长与后继帧头矛盾：1 帧改回（0 帧无法裁决）"},
        {"two lengths fit: left undecided",
         [](Bytes& es) {
             // Bit 4 flipped (260 reads 276), and a header of the same stream
             // where bit 8 flipped instead would end the frame (20 bytes in,
             // inside its own payload): two single-bit explanations.
             es[frameStart(2) + 4] ^= 0x02;
             const Bytes header = adtsFrame(190);
             std::copy_n(header.begin(), 7, es.begin() + static_cast<std::ptrdiff_t>(frameStart(2) + (276 ^ 0x100)));
         },
         kAudioPid, 0, ""},
        {"another PID is never looked at", [](Bytes& es) { es[frameStart(1) + 4] ^= 0x02; }, 0x102, 0, ""},
    };
}

TEST(TsAdtsLane, EachLengthFlipIsPatchedInThePayloadByteThatHoldsIt) {
    for (const LaneCase& c : laneCases()) {
        for (const auto& [packetSize, syncOffset] : {std::pair{188, 0}, {192, 4}, {204, 0}}) {
            for (const std::int64_t windowPackets : {std::int64_t{0}, std::int64_t{7}}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(packetSize) + "-byte packets, " +
                             (windowPackets ? "windows of 7 packets" : "one window"));
                const Bytes intact = stream(-1, nullptr).bytes(packetSize);
                const Bytes damaged = stream(3, c.damage).bytes(packetSize);
                ASSERT_EQ(intact.size(), damaged.size());
                const qxresil::RecoveryPlan p = planOver(damaged, packetSize, syncOffset, windowPackets, c.pid);
                ASSERT_EQ(static_cast<int>(p.patches.size()), c.patches);
                if (!c.patches) continue;
                EXPECT_EQ(p.kind, "ts-adts-length");
                EXPECT_EQ(p.evidence, c.evidence);
                EXPECT_EQ(p.firstOffset, p.patches.front().offset);
                EXPECT_EQ(p.lastOffset, p.patches.back().offset + 1);
                Bytes repaired = damaged;
                for (const qxresil::Patch& patch : p.patches) {
                    // A payload byte of an audio packet, never its header.
                    const std::int64_t inPacket = (patch.offset - syncOffset) % packetSize;
                    const std::uint8_t* sync = damaged.data() + (patch.offset - inPacket);
                    EXPECT_EQ((((sync[1] & 0x1F) << 8) | sync[2]), kAudioPid);
                    EXPECT_GE(inPacket, 4);
                    repaired[static_cast<std::size_t>(patch.offset)] = patch.bytes[0];
                }
                EXPECT_EQ(repaired, intact);
            }
        }
    }
}

// The watch over the bytes as delivered in chunks of `chunk` bytes.
qxresil::TsRecoveryLaneState watched(const Bytes& bytes, int packetSize, int syncOffset, std::int64_t chunk,
                                     std::int32_t pid) {
    qxresil::TsRecoveryLaneState s;
    s.adtsPid = pid;
    qxresil::armTsAdtsWatch(s, {packetSize, syncOffset});
    const auto size = static_cast<std::int64_t>(bytes.size());
    for (std::int64_t at = 0; at < size; at += chunk)
        qxresil::watchTsDeliveredAudio(s, at, bytes.data() + at, std::min(chunk, size - at));
    return s;
}

// A clean stream is taken whole; the watch stops at the delivery in which
// the damage is judged, with the damaged frame still before it, and the
// planner going on from there with the carry the watch left finds exactly
// the patches of the whole file's plan.
TEST(TsAdtsLane, TheWatchStopsShortOfADamagedLengthWhereThePlannerFindsIt) {
    for (const LaneCase& c : laneCases()) {
        for (const auto& [packetSize, syncOffset] : {std::pair{188, 0}, {192, 4}, {204, 0}}) {
            for (const std::int64_t chunk : {std::int64_t{1000}, std::int64_t{4099}, std::int64_t{1} << 20}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(packetSize) + "-byte packets, chunks of " +
                             std::to_string(chunk));
                const Bytes damaged = stream(3, c.damage).bytes(packetSize);
                const auto size = static_cast<std::int64_t>(damaged.size());
                qxresil::TsRecoveryLaneState s = watched(damaged, packetSize, syncOffset, chunk, c.pid);
                EXPECT_EQ(s.adtsCheckedTo % packetSize, 0);
                EXPECT_EQ(s.adtsWatch.suspect, c.patches > 0);
                EXPECT_EQ(qxresil::tsAdtsWatchCurrent(s, size), c.patches == 0);
                if (!c.patches) {
                    EXPECT_EQ(s.adtsCheckedTo, size);
                    continue;
                }
                const qxresil::RecoveryPlan whole = planOver(damaged, packetSize, syncOffset, 0, c.pid);
                ASSERT_FALSE(whole.empty());
                // The damaged frame is still ahead of the offset or held in the
                // carry (the walk judges a length to mend only with 8 KiB of
                // the stream after it).
                EXPECT_TRUE(s.adtsCheckedTo <= whole.firstOffset ||
                            (!s.adtsCarry.map.empty() && s.adtsCarry.map.front().fileOffset <= whole.firstOffset));
                qxresil::TsLaneSource source;
                source.window = damaged.data();
                source.windowLength = size;
                const qxresil::RecoveryPlan rest =
                    qxresil::planTsAdtsLength(source, packetSize, syncOffset, size, s.adtsCheckedTo,
                                              size - s.adtsCheckedTo, c.pid, s.adtsCarry, nullptr);
                EXPECT_EQ(rest.patches, whole.patches);
            }
        }
    }
}

// Only deliveries reaching the checked-to offset are taken; the watch idles
// unarmed, without a PID, once stopped, and when the repairs are spent.
TEST(TsAdtsLane, TheWatchTakesOnlyFromTheCheckedOffset) {
    const Bytes bytes = stream(-1, nullptr).bytes();
    const auto size = static_cast<std::int64_t>(bytes.size());
    qxresil::TsRecoveryLaneState s;
    s.adtsPid = kAudioPid;
    qxresil::armTsAdtsWatch(s, {188, 0});
    s.adtsCheckedTo = 188 * 10;
    qxresil::watchTsDeliveredAudio(s, 188 * 11, bytes.data() + 188 * 11, 188 * 5);  // ahead: a gap
    EXPECT_EQ(s.adtsCheckedTo, 188 * 10);
    EXPECT_FALSE(qxresil::tsAdtsWatchCurrent(s, 188 * 16));
    qxresil::watchTsDeliveredAudio(s, 0, bytes.data(), 188 * 10);  // behind
    EXPECT_EQ(s.adtsCheckedTo, 188 * 10);
    EXPECT_TRUE(qxresil::tsAdtsWatchCurrent(s, 188 * 10));
    qxresil::watchTsDeliveredAudio(s, 188 * 9, bytes.data() + 188 * 9, 188 * 3 + 100);  // across it
    EXPECT_EQ(s.adtsCheckedTo, 188 * 12);
    EXPECT_EQ(s.adtsWatch.partialLength, 100);
    EXPECT_TRUE(qxresil::tsAdtsWatchCurrent(s, 188 * 12 + 100));
    qxresil::watchTsDeliveredAudio(s, 188 * 12 + 100, bytes.data() + 188 * 12 + 100, 88);
    EXPECT_EQ(s.adtsCheckedTo, 188 * 13);
    EXPECT_EQ(s.adtsWatch.partialLength, 0);

    for (const auto& idle : std::vector<std::function<void(qxresil::TsRecoveryLaneState&)>>{
             [](qxresil::TsRecoveryLaneState& t) { qxresil::armTsAdtsWatch(t, {190, 0}); },
             [](qxresil::TsRecoveryLaneState& t) { t.adtsPid = -1; },
             [](qxresil::TsRecoveryLaneState& t) { t.adtsWatch.suspect = true; },
             [](qxresil::TsRecoveryLaneState& t) { t.adtsRepairCount = qxresil::kTsAdtsMaxRepairs; }}) {
        qxresil::TsRecoveryLaneState t;
        t.adtsPid = kAudioPid;
        qxresil::armTsAdtsWatch(t, {188, 0});
        idle(t);
        qxresil::watchTsDeliveredAudio(t, 0, bytes.data(), size);
        EXPECT_EQ(t.adtsCheckedTo, 0);
        EXPECT_FALSE(qxresil::tsAdtsWatchCurrent(t, size));
    }
}

TEST(TsAdtsLane, TheCarryKeepsAtMostItsLimitAndAnAbortLeavesIt) {
    for (const std::int64_t extra : {std::int64_t{0}, std::int64_t{1}}) {
        SCOPED_TRACE(extra ? "one byte over the limit" : "at the limit");
        // One PES of bytes that never begin a frame: nothing can be walked.
        ts::Forge f;
        f.program(ts::patSection({{1, kPmtPid}}),
                  ts::pmtSection(1, kAudioPid, {{0x0F, kAudioPid, {}}}), kPmtPid);
        f.pes(kAudioPid, Bytes(static_cast<std::size_t>(qxresil::kTsAdtsMaxCarryBytes + extra), 0x55), 0xC0);
        const Bytes bytes = f.bytes();
        // Not the end of the file: the walk keeps what it cannot judge.
        qxresil::TsLaneSource source;
        source.window = bytes.data();
        source.windowLength = static_cast<std::int64_t>(bytes.size());
        const auto size = static_cast<std::int64_t>(bytes.size());
        qxresil::TsAdtsCarry carry;
        EXPECT_TRUE(qxresil::planTsAdtsLength(source, 188, 0, size + 1, 0, size, kAudioPid, carry, nullptr).empty());
        if (extra) {
            EXPECT_TRUE(carry.bytes.empty());
            EXPECT_TRUE(carry.map.empty());
            EXPECT_FALSE(carry.inAdtsPes);
        } else {
            EXPECT_EQ(static_cast<std::int64_t>(carry.bytes.size()), qxresil::kTsAdtsMaxCarryBytes);
            EXPECT_TRUE(carry.inAdtsPes);
            ASSERT_FALSE(carry.map.empty());
            EXPECT_EQ(carry.map.front().streamOffset, 0);
            EXPECT_EQ(carry.map.front().fileOffset, 2 * 188 + 4 + 9);
        }
    }
    const Bytes bytes = stream(3, [](Bytes& es) { es[frameStart(1) + 4] ^= 0x02; }).bytes();
    qxresil::TsLaneSource source;
    source.window = bytes.data();
    source.windowLength = static_cast<std::int64_t>(bytes.size());
    const auto size = static_cast<std::int64_t>(bytes.size());
    qxresil::TsAdtsCarry carry;
    qxresil::planTsAdtsLength(source, 188, 0, size, 0, 188 * 20, kAudioPid, carry, nullptr);
    const qxresil::TsAdtsCarry held = carry;
    const qxresil::AbortTest abort = [] { return true; };
    EXPECT_TRUE(qxresil::planTsAdtsLength(source, 188, 0, size, 188 * 20, size, kAudioPid, carry, &abort).empty());
    EXPECT_EQ(carry.bytes, held.bytes);
    EXPECT_EQ(carry.map, held.map);
    EXPECT_EQ(carry.inAdtsPes, held.inAdtsPes);
}

}  // namespace
