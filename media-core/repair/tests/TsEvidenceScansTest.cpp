// Transport stream evidence: zero-filled stretches and PCR time between two
// positions, through the demuxer on fixture copies (PCRs compared with those
// read here independently) and on small synthetic streams for the rules.
#include "repair/TsEvidenceScans.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/TsForge.hpp"
#include "demux/Demuxer.hpp"
#include "demux/VolumeKind.hpp"
#include "repair/ContainerRepairs.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace {

// The demuxer finds the scans in the recovery registry, as in the player.
[[maybe_unused]] const bool kRepairsInstalled = (qxresil::installContainerRepairs(), true);

using brimlo::testing::fixturePath;
using brimlo::testing::patchFile;
using brimlo::testing::readFile;
using brimlo::testing::ScratchDir;

struct Pcr {
    std::int64_t pos;  // file position of the packet's sync byte
    // In 27 MHz units: the 90 kHz base times 300 plus the 9-bit extension, so 27 ticks make a
    // microsecond.
    std::int64_t ticks;
};

// Every PCR of a PID, read with the simplest parse (sound fixture files only).
std::vector<Pcr> pcrsOf(const std::vector<std::uint8_t>& file, int packetSize, int syncOffset, int pid) {
    std::vector<Pcr> out;
    // Stops at the last whole packet, so a cut-off tail is not parsed. `at` is the start of the
    // stored packet; in 192-byte packets the sync byte lies 4 bytes further on.
    for (std::size_t at = 0; at + packetSize <= file.size(); at += packetSize) {
        const std::uint8_t* p = file.data() + at + syncOffset;
        // A PCR needs an adaptation field (0x20 in byte 3) of at least 7 bytes, one for the flags
        // and six for the clock, and the PCR flag (0x10) set. The length is tested before the
        // flags byte because a field of length 0 has no flags and p[5] would already be payload.
        if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != pid || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
            continue;
        // The 33-bit base spans four bytes and the top bit of a fifth. The first byte is widened
        // before its shift, since 0xFF << 25 does not fit a 32-bit int.
        const std::int64_t base = (std::int64_t{p[6]} << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
        // The low bit of p[10] is the top bit of the extension; the six bits between it and the
        // base are reserved and left out.
        out.push_back({static_cast<std::int64_t>(at + syncOffset), base * 300 + (((p[10] & 1) << 8) | p[11])});
    }
    return out;
}

// Relies on the file order in which pcrsOf collects. A miss gives -1, which callers subtract
// unchecked: a missing end makes the difference zero or negative, and their ASSERT_GT on the
// expected value then fails.
std::int64_t firstPcrAtOrAfter(const std::vector<Pcr>& pcrs, std::int64_t pos) {
    for (const Pcr& p : pcrs)
        if (p.pos >= pos) return p.ticks;
    return -1;
}

// Positions of the packets of stream 0 as the demuxer delivers them.
std::vector<std::int64_t> packetPositions(qx::Demuxer& d) {
    // Reads until the first result other than 1, so the demuxer has been read through afterwards;
    // the PCR queries that follow pass explicit file positions. Packets with a negative position
    // are skipped because they have no place in the file to measure from.
    std::vector<std::int64_t> out;
    AVPacket* pkt = av_packet_alloc();
    while (d.readPacket(pkt) == 1) {
        if (pkt->stream_index == 0 && pkt->pos >= 0) out.push_back(pkt->pos);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return out;
}

TEST(TsPcrDelta, MatchesThePcrsOfTheFixtures) {
    struct Fixture {
        const char* name;
        int packetSize, syncOffset;
    };
    for (const Fixture& fx : {Fixture{"h264_aac.ts", 188, 0}, Fixture{"h264_ac3.m2ts", 192, 4}}) {
        SCOPED_TRACE(fx.name);
        qx::Demuxer d;
        ASSERT_EQ(d.open(fixturePath(fx.name).string(), true), 0);
        const auto ids = d.tsPcrIdentities();
        ASSERT_TRUE(ids);
        int pcrPid = -1;
        // The PCR may travel on a PID other than the stream's own, so the parse takes the PID the
        // demuxer names for stream 0; without one, pcrPid stays -1 and the next assertion stops
        // the test.
        for (const auto& id : *ids)
            if (id.streamIndex == 0) pcrPid = id.pcrPid;
        ASSERT_GT(pcrPid, 0);
        const auto pcrs = pcrsOf(readFile(fixturePath(fx.name)), fx.packetSize, fx.syncOffset, pcrPid);
        ASSERT_GT(pcrs.size(), 10u);
        const std::vector<std::int64_t> positions = packetPositions(d);
        // Index 40 is the highest used below, so at least 41 positions are needed.
        ASSERT_GT(positions.size(), 40u);

        for (auto [a, b] : {std::pair{positions[0], positions[20]}, std::pair{positions[5], positions[40]}}) {
            // Each end is represented by the first PCR at or after it, not by an interpolated
            // time, and the scan has to choose the same two PCRs for the values to match exactly.
            // Dividing by 27 turns ticks into microseconds.
            const std::int64_t expected = (firstPcrAtOrAfter(pcrs, b) - firstPcrAtOrAfter(pcrs, a)) / 27;
            ASSERT_GT(expected, 0);
            EXPECT_EQ(d.tsPcrDeltaUs(0, a, b), expected) << a << " .. " << b;
            EXPECT_EQ(d.tsPcrDeltaUs(1, a, b), expected);  // the audio stream shares the program
        }
        EXPECT_EQ(d.tsPcrDeltaUs(0, positions[3], positions[3]), -1);  // the first PCR is already beyond
        EXPECT_EQ(d.tsPcrDeltaUs(0, positions[20], positions[0]), -1);
        EXPECT_EQ(d.tsPcrDeltaUs(0, -1, positions[3]), -1);
        EXPECT_EQ(d.tsPcrDeltaUs(-1, positions[0], positions[3]), -1);
        EXPECT_EQ(d.tsPcrDeltaUs(7, positions[0], positions[3]), -1);  // no such stream
        EXPECT_EQ(d.tsPcrDeltaUs(0, positions[0] + 1, positions[3]), -1);  // not a packet boundary
        d.close();
        EXPECT_EQ(d.tsPcrDeltaUs(0, positions[0], positions[20]), -1);
    }
    // A container without transport packets has no PCR, so even a plausible span yields -1.
    qx::Demuxer mp4;
    ASSERT_EQ(mp4.open(fixturePath("h264_aac.mp4").string(), false), 0);
    EXPECT_EQ(mp4.tsPcrDeltaUs(0, 0, 188 * 100), -1);
}

// The 30 s recording spread over 18 MiB (14 null packets after each of its
// packets, its clock unchanged): on a local volume the PCR scan spans up to
// 256 MiB, on a remote one up to 16 MiB, beyond which it reads nothing and
// answers "no evidence".
TEST(TsPcrDelta, ARemoteVolumeBoundsTheSpanTo16MiB) {
    const std::vector<std::uint8_t> clip = readFile(fixturePath("h264_aac_30s.ts"));
    std::vector<std::uint8_t> spread;
    // Each 188-byte packet grows to 15 * 188 = 2820 bytes. The filler is on PID 0x1FFF, which
    // demuxers drop, so the distance in bytes grows fifteenfold while the PCR values stay as
    // recorded.
    for (std::size_t at = 0; at + 188 <= clip.size(); at += 188) {
        spread.insert(spread.end(), clip.begin() + static_cast<std::ptrdiff_t>(at),
                      clip.begin() + static_cast<std::ptrdiff_t>(at + 188));
        for (int k = 0; k < 14; ++k) {
            const std::uint8_t head[4] = {0x47, 0x1F, 0xFF, 0x10};
            spread.insert(spread.end(), head, head + 4);
            spread.insert(spread.end(), 184, 0xFF);
        }
    }
    // The far position below lies up to 17 MiB into the file; a shorter file would give -1 for
    // lack of a PCR and not because of the limit.
    ASSERT_GT(spread.size(), 17u << 20);
    ScratchDir dir;
    const auto path = dir.path() / "spread.ts";
    brimlo::testing::writeFile(path, spread);
    // 1 MiB either side of the remote limit, rounded down to whole packets because the scan
    // refuses other positions: 15 MiB becomes 83662 * 188 = 15728456.
    const std::int64_t within = (qxresil::kTsPcrMaxSpanRemote - (1 << 20)) / 188 * 188;
    const std::int64_t beyond = (qxresil::kTsPcrMaxSpanRemote + (1 << 20)) / 188 * 188;
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote volume" : "local volume");
        // The override covers just the open and is cleared before the result is asserted, so a
        // failed open cannot leave it set for other tests. The queries below run without it, which
        // means the limit must follow the volume kind found at open.
        qx::setRemoteVolumeOverrideForTesting(remote);
        qx::Demuxer d;
        const int opened = d.open(path.string(), true);
        qx::setRemoteVolumeOverrideForTesting(std::nullopt);
        ASSERT_EQ(opened, 0);
        EXPECT_GT(d.tsPcrDeltaUs(0, 0, within), 0);
        const std::int64_t far = d.tsPcrDeltaUs(0, 0, beyond);
        if (remote) {
            EXPECT_EQ(far, -1);
        } else {
            // The clock runs on through the file, so the longer span must also give the longer
            // time.
            EXPECT_GT(far, d.tsPcrDeltaUs(0, 0, within));
        }
    }
}

// The scan samples one packet at the start of the range and one after each stride, so it can miss
// zeros. With a stride of 65536, the range starting 1000 bytes before the zeros has its second
// probe 64536 bytes into them, inside the 70000. A zeroed packet just behind a probe goes unseen,
// and a probe counts only if its whole packet fits before the end: 188 bytes do, 187 do not.
TEST(TsZeroFill, FindsZeroedPacketsAtTheProbePositions) {
    constexpr std::int64_t kFrom = 188 * 100;
    constexpr std::int64_t kStride = qxresil::kTsZeroProbeStride;
    struct Case {
        const char* what;
        std::int64_t zeroAt, zeroLength;  // zeroLength 0: the file as stored
        std::int64_t start, end;
        bool found;
    };
    const Case cases[] = {
        {"sound file", 0, 0, 0, 1 << 30, false},
        {"zeros at the start", kFrom, 70000, kFrom, kFrom + 70000, true},
        {"zeros reached by the second probe", kFrom, 70000, kFrom - 1000, kFrom + 200000, true},
        {"one packet at from + 64 KiB", kFrom + kStride, 188, kFrom, kFrom + kStride + 188, true},
        {"probe past the end of the range", kFrom + kStride, 188, kFrom, kFrom + kStride + 187, false},
        {"between two probes", kFrom + kStride + 188, 188, kFrom, kFrom + 4 * kStride, false},
        {"range shorter than a packet", kFrom, 188, kFrom, kFrom + 187, false},
        {"empty range", kFrom, 188, kFrom, kFrom, false},
        {"negative start", kFrom, 188, -188, kFrom + 188, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const auto copy = dir.copyOf("h264_aac.ts");
        if (c.zeroLength > 0)
            patchFile(copy, static_cast<std::uint64_t>(c.zeroAt),
                      std::vector<std::uint8_t>(static_cast<std::size_t>(c.zeroLength), 0));
        qx::Demuxer d;
        ASSERT_EQ(d.open(copy.string(), false), 0);
        EXPECT_EQ(d.tsRangeHasZeroFill(c.start, c.end), c.found);
        // Asking for the same range again shows the abort turning a true answer into false in the
        // cases that found zeros.
        d.requestAbort();
        EXPECT_FALSE(d.tsRangeHasZeroFill(c.start, c.end));  // no scan once aborted
    }
    qx::Demuxer none;
    EXPECT_FALSE(none.tsRangeHasZeroFill(0, 1 << 20));
}

// The decode and audio threads ask while the demux thread reads, and an abort
// may come at any moment: answers stay answers or "no evidence".
TEST(TsEvidence, AnswersFromOtherThreadsWhileTheSourceIsReadAndAborted) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_aac.ts").string(), true), 0);
    std::atomic<bool> reading{true};
    std::thread asker([&] {
        int answers = 0;
        // At least four rounds run even if the reading ends before this thread gets going; the
        // late ones then meet the aborted demuxer.
        while (reading.load() || answers < 4) {
            const std::int64_t delta = d.tsPcrDeltaUs(0, 0, 188 * 200);
            EXPECT_GE(delta, -1);
            // The fixture has no zeroed packet at a probe, so false is right both for a finished
            // scan and for an aborted one.
            EXPECT_FALSE(d.tsRangeHasZeroFill(0, 1 << 20));
            ++answers;
        }
    });
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; i < 60 && d.readPacket(pkt) == 1; ++i) av_packet_unref(pkt);
    // The abort comes before the flag is cleared, so the asker may still be inside a scan when it
    // lands. The join must precede the last checks and the end of `d`, which the thread holds by
    // reference.
    d.requestAbort();
    reading.store(false);
    asker.join();
    av_packet_free(&pkt);
    EXPECT_EQ(d.tsPcrDeltaUs(0, 0, 188 * 200), -1);
    EXPECT_FALSE(d.tsRangeHasZeroFill(0, 1 << 20));
}

// ---- the PCR scan's rules on synthetic streams -------------------------------

constexpr int kPcrPid = 0x100;
constexpr int kPmtPid = 0x1000;

namespace ts = brimlo::testing::ts;
using ts::Packet;

Packet pcrPacket(std::int64_t pcr, bool discontinuity = false) {
    ts::PacketOptions o;
    o.pcr = pcr;
    o.discontinuity = discontinuity;
    o.adaptationOnly = true;
    return ts::makePacket(kPcrPid, 0, {}, o);
}

Packet nullPacket() { return ts::makePacket(0x1FFF, 0, {}, {}); }

// The section is short enough for one packet, so the first packet carries the whole table, version
// included.
Packet pmtPacket(int version) {
    ts::Forge f;
    f.section(kPmtPid, ts::pmtSection(1, kPcrPid, {{0x1B, kPcrPid, {}}}, version));
    return f.packets().front();
}

// `from` and `to` are byte offsets into the joined packets. Tables of version 3 match the identity
// handed to the scan by default; pmtPacket(4) therefore reads as a change of program.
std::int64_t scan(const std::vector<Packet>& packets, std::int64_t from, std::int64_t to, int pmtVersion = 3) {
    std::vector<std::uint8_t> bytes;
    for (const Packet& p : packets) bytes.insert(bytes.end(), p.begin(), p.end());
    qx::PositionalReader reader = [&bytes](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        const std::int64_t n =
            std::min<std::int64_t>(static_cast<std::int64_t>(length), static_cast<std::int64_t>(bytes.size()) - offset);
        // An offset at or past the end reads as 0 bytes, the end of the data. The typed zero keeps
        // both returns of the lambda the same type, without which its return type could not be
        // deduced.
        if (n <= 0) return std::int64_t{0};
        std::memcpy(buffer, bytes.data() + offset, static_cast<std::size_t>(n));
        return n;
    };
    return qxresil::tsScanPcrDelta(reader, static_cast<std::int64_t>(bytes.size()), {kPcrPid, kPmtPid, pmtVersion},
                                   from, to, {});
}

TEST(TsPcrScan, RulesOfTheClock) {
    constexpr std::int64_t kSecond = 27'000'000;
    constexpr std::int64_t kTop = qxresil::kTsPcrModulus;
    const Packet n = nullPacket();
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        std::int64_t from, to;
        std::int64_t expected;
    };
    // In "two steps" the PCRs sit in packets 0, 2 and 4; offset 4 * 188 picks the third, so 3 s -
    // 1 s = 2,000,000 us. In the wrap case the clock goes from half a second before the modulus to
    // half a second after zero, and the difference modulo the range is 1 s. A step above half the
    // range cannot be told from a step backwards, hence -1.
    const Case cases[] = {
        {"two steps", {pcrPacket(kSecond), n, pcrPacket(2 * kSecond), n, pcrPacket(3 * kSecond), n, n, n}, 0,
         4 * 188, 2'000'000},
        {"wrap of the clock", {pcrPacket(kTop - kSecond / 2), n, pcrPacket(kSecond / 2), n, n, n}, 0, 2 * 188,
         1'000'000},
        {"jump of more than half the range", {pcrPacket(kSecond), n, pcrPacket(kSecond + kTop / 2 + 300), n, n, n},
         0, 2 * 188, -1},
        {"discontinuity", {pcrPacket(kSecond), n, pcrPacket(2 * kSecond, true), n, n, n}, 0, 2 * 188, -1},
        {"PMT version change", {pcrPacket(kSecond), pmtPacket(4), pcrPacket(2 * kSecond), n, n, n}, 0, 2 * 188, -1},
        {"same PMT version", {pcrPacket(kSecond), pmtPacket(3), pcrPacket(2 * kSecond), n, n, n}, 0, 2 * 188,
         1'000'000},
        {"no PCR after the second position", {pcrPacket(kSecond), n, n, n, n, n}, 0, 2 * 188, -1},
        {"same position", {pcrPacket(kSecond), n, pcrPacket(2 * kSecond), n, n, n}, 0, 0, -1},
        {"not whole packets", {pcrPacket(kSecond), n, pcrPacket(2 * kSecond), n, n, n}, 0, 2 * 188 + 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scan(c.packets, c.from, c.to), c.expected);
    }
    // A span longer than the limit is refused before reading.
    EXPECT_EQ(scan(cases[0].packets, 0, qxresil::kTsPcrMaxSpan + 188), -1);
}

}  // namespace
