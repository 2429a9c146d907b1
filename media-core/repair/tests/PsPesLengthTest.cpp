// The program-stream PES length repair: the planner over forged program
// streams (a video PES whose length points into the next pack, an audio PES
// whose true end is followed by only two sound structures, a damaged PES
// followed by a last pack that ends the file exactly, a damaged pack, a true
// end beyond what a 16-bit length can reach), and the demuxer's step on a
// copy of the MPEG-2 program stream fixture whose first video PES length
// points into the next pack: the read path finds the broken chain, the
// length is written back and the file plays as recorded; the walk's window
// is freed at the end of the stream.
#include "repair/ContainerRepairs.hpp"
#include "repair/PsPesLength.hpp"

#include "PlayThrough.hpp"
#include "TsLaneFiles.hpp"
#include "demux/tests/DemuxDriver.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An MPEG-2 pack header without stuffing.
Bytes pack() { return {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8}; }

// A PES of the stream id with a PTS and `payload` bytes of 0x11, its length
// field as stated (-1: the true one).
Bytes pesPacket(std::uint8_t id, int payload, int stated = -1) {
    const int length = 3 + 5 + payload;
    const int field = stated >= 0 ? stated : length;
    Bytes out = {0x00,
                 0x00,
                 0x01,
                 id,
                 static_cast<std::uint8_t>(field >> 8),
                 static_cast<std::uint8_t>(field & 0xFF),
                 0x80,
                 0x80,
                 0x05,
                 0x21,
                 0x00,
                 0x01,
                 0x00,
                 0x01};
    out.insert(out.end(), static_cast<std::size_t>(payload), 0x11);
    return out;
}

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

qxresil::RecoveryPlan planAt(const Bytes& file, std::int64_t from) {
    return qxresil::planPsPesLength(brimlo::testing::readerOver(file), static_cast<std::int64_t>(file.size()), from,
                                    nullptr);
}

TEST(PsPesLength, TheLengthEndsThePesWhereTheChainGoesOn) {
    const Bytes garbage(64, 0x22);
    const struct {
        const char* name;
        std::vector<Bytes> parts;  // parts[1] is the damaged structure
        int length;                // the length written back, -1 none
        int repairs = 1;
    } cases[] = {
        {"video PES into the next pack",
         {pack(),
          pesPacket(0xE0, 200, 208 + 20),
          pack(),
          pesPacket(0xE0, 100),
          pack(),
          pesPacket(0xC0, 50),
          {0x00, 0x00, 0x01, 0xB9}},
         208},
        {"audio PES followed by two sound structures, then garbage: the first plausible end",
         {pack(), pesPacket(0xC0, 100, 108 + 30), pack(), pesPacket(0xE0, 40), garbage},
         108},
        {"audio PES before a last pack that ends the file", {pack(), pesPacket(0xC0, 100, 108 + 7), pack()}, 108},
        {"a damaged pack is not mended",
         {pack(), {0x00, 0x00, 0x01, 0xBA, 0x00, 0x00}, pack(), pesPacket(0xE0, 40)},
         -1},
        {"a true end beyond a 16-bit length", {pack(), pesPacket(0xE0, 65600, 100), pack(), pesPacket(0xE0, 40)}, -1},
        {"a sound chain", {pack(), pesPacket(0xE0, 100), pack(), pesPacket(0xE0, 40)}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = joined(c.parts);
        const auto b = static_cast<std::int64_t>(c.parts[0].size());
        const qxresil::RecoveryPlan plan = planAt(file, b);
        if (c.length < 0) {
            EXPECT_TRUE(plan.empty()) << plan.evidence;
            continue;
        }
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_EQ(plan.patches[0].offset, b + 4);
        EXPECT_EQ(plan.patches[0].bytes,
                  (Bytes{static_cast<std::uint8_t>(c.length >> 8), static_cast<std::uint8_t>(c.length & 0xFF)}));
        EXPECT_EQ(plan.kind, "ps-pes-length");
        EXPECT_EQ(plan.firstOffset, b);
        EXPECT_EQ(plan.lastOffset, b + 6 + c.length);
        EXPECT_NE(plan.evidence.find("PES 长度与后继系统起始码矛盾 1 处（走链 "), std::string::npos) << plan.evidence;
    }
    // Two damaged lengths in a row are mended in one plan.
    const Bytes twice = joined(
        {pack(), pesPacket(0xE0, 200, 300), pack(), pesPacket(0xE0, 100, 90), pack(), pesPacket(0xC0, 50), pack()});
    const qxresil::RecoveryPlan plan = planAt(twice, 14);
    ASSERT_EQ(plan.patches.size(), 2u);
    EXPECT_EQ(plan.evidence, "PES 长度与后继系统起始码矛盾 2 处（走链 6 个结构）：按真实末端覆盖长度字段");
    const qxresil::AbortTest abort = [] { return true; };
    EXPECT_TRUE(qxresil::planPsPesLength(brimlo::testing::readerOver(twice), static_cast<std::int64_t>(twice.size()),
                                         14, &abort)
                    .empty());
}

// The MPEG-2 program stream fixture, and a copy whose second video PES has
// its length made to point 10 bytes into the pack that follows it.
struct DamagedProgramStream {
    Bytes intact, damaged;
    std::size_t at = 0;
};

DamagedProgramStream damagedSecondVideoPes() {
    DamagedProgramStream out;
    out.intact = brimlo::testing::readFile(brimlo::testing::fixturePath("mpeg2_mp2.mpg"));
    const Bytes& intact = out.intact;
    std::size_t at = 0;
    for (int seen = 0; seen < 2; ++at) {
        EXPECT_LT(at + 4, intact.size());
        if (at + 4 >= intact.size()) return out;
        if (intact[at] == 0 && intact[at + 1] == 0 && intact[at + 2] == 1 && intact[at + 3] == 0xE0) ++seen;
    }
    --at;
    const int length = (intact[at + 4] << 8) | intact[at + 5];
    EXPECT_EQ(intact[at + 6 + static_cast<std::size_t>(length) + 3], 0xBA);
    out.damaged = intact;
    out.damaged[at + 4] = static_cast<std::uint8_t>((length + 10) >> 8);
    out.damaged[at + 5] = static_cast<std::uint8_t>((length + 10) & 0xFF);
    out.at = at;
    return out;
}

constexpr const char* kPsPesEvent = "PS PES 长度候选恢复 ps-pes-length：PES 长度与后继系统起始码矛盾 1 处";

TEST(PsPesLength, TheProgramStreamPlaysWithTheLengthWrittenBack) {
    qxresil::installContainerRepairs();
    const DamagedProgramStream file = damagedSecondVideoPes();
    ASSERT_FALSE(file.damaged.empty());
    const Bytes& intact = file.intact;
    const Bytes& damaged = file.damaged;
    const std::size_t at = file.at;
    brimlo::testing::ScratchDir dir;
    const auto intactPath = dir.path() / "intact.mpg";
    const auto path = dir.path() / "damaged.mpg";
    brimlo::testing::writeFile(intactPath, intact);
    brimlo::testing::writeFile(path, damaged);

    qxtest::DemuxDriver clean;
    ASSERT_EQ(clean.open(intactPath.string(), true).result, 0);
    const qxtest::PlayResult whole = qxtest::playThrough(clean.demuxer());

    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string(), true).result, 0);
    const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
    EXPECT_EQ(qxtest::countContaining(played.events, kPsPesEvent), 1) << ::testing::PrintToString(played.events);
    EXPECT_EQ(qxtest::viewBytes(driver.demuxer()), intact);
    EXPECT_EQ(played.videoFrames, whole.videoFrames);
    EXPECT_EQ(played.damagedFrames, 0);
    std::cout << "[ps-pes-length] mpeg2_mp2.mpg, length +10 at " << at << ": intact " << whole.videoFrames
              << " pictures; repaired " << played.videoFrames << " pictures, " << played.damagedFrames << " damaged\n";
    EXPECT_EQ(brimlo::testing::readFile(path), damaged);
}

// A program stream over 64 s (the 2 s fixture 32 times end to end, each copy's
// clock 2 s on from the one before) whose 33-bit clock starts 61 s before
// its wrap (system clock references, PTS and DTS alike): libavformat then
// delivers the time stamps past the wrap on beyond 2^33 ticks. And a copy
// whose video PES in the middle of the last 2 s, past the wrap, has its
// length made to point 10 bytes into the pack that follows it.
struct WrappedProgramStream {
    Bytes intact, damaged;
    std::size_t at = 0;
};

std::int64_t readStamp(const std::uint8_t* b) {
    return (static_cast<std::int64_t>((b[0] >> 1) & 0x07) << 30) | (static_cast<std::int64_t>(b[1]) << 22) |
           (static_cast<std::int64_t>(b[2] >> 1) << 15) | (static_cast<std::int64_t>(b[3]) << 7) | (b[4] >> 1);
}

void writeStamp(std::uint8_t* b, std::int64_t v) {
    b[0] = static_cast<std::uint8_t>((b[0] & 0xF0) | ((v >> 29) & 0x0E) | 1);
    b[1] = static_cast<std::uint8_t>(v >> 22);
    b[2] = static_cast<std::uint8_t>(((v >> 14) & 0xFE) | 1);
    b[3] = static_cast<std::uint8_t>(v >> 7);
    b[4] = static_cast<std::uint8_t>(((v << 1) & 0xFE) | 1);
}

// The structures of an MPEG-2 program stream in file order: offset and size.
std::vector<std::pair<std::size_t, std::size_t>> structuresOf(const Bytes& f) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t at = 0; at + 14 <= f.size();) {
        if (f[at] != 0 || f[at + 1] != 0 || f[at + 2] != 1) break;
        const std::size_t size = f[at + 3] == 0xBA   ? 14u + (f[at + 13] & 7u)
                                 : f[at + 3] == 0xB9 ? 4u
                                                     : 6u + ((f[at + 4] << 8) | f[at + 5]);
        out.emplace_back(at, size);
        at += size;
    }
    return out;
}

// Moves every clock value of the program stream f on by shift (modulo 2^33).
void shiftClock(Bytes& f, const std::vector<std::pair<std::size_t, std::size_t>>& structures, std::int64_t shift) {
    constexpr std::int64_t kWrap = std::int64_t{1} << 33;
    for (const auto& [at, size] : structures) {
        std::uint8_t* s = f.data() + at;
        if (s[3] == 0xBA) {
            // The 33-bit base of the system clock reference, laid out as in a
            // PTS but for its marker bits.
            const std::int64_t scr =
                (static_cast<std::int64_t>((s[4] >> 3) & 0x07) << 30) | (static_cast<std::int64_t>(s[4] & 0x03) << 28) |
                (static_cast<std::int64_t>(s[5]) << 20) | (static_cast<std::int64_t>(s[6] >> 3) << 15) |
                (static_cast<std::int64_t>(s[6] & 0x03) << 13) | (static_cast<std::int64_t>(s[7]) << 5) | (s[8] >> 3);
            const std::int64_t v = (scr + shift) % kWrap;
            s[4] = static_cast<std::uint8_t>(0x44 | ((v >> 27) & 0x38) | ((v >> 28) & 0x03));
            s[5] = static_cast<std::uint8_t>(v >> 20);
            s[6] = static_cast<std::uint8_t>(((v >> 12) & 0xF8) | 0x04 | ((v >> 13) & 0x03));
            s[7] = static_cast<std::uint8_t>(v >> 5);
            s[8] = static_cast<std::uint8_t>(((v << 3) & 0xF8) | 0x04 | (s[8] & 0x03));
            continue;
        }
        if (s[3] < 0xC0 || s[3] > 0xEF || (s[6] & 0xC0) != 0x80) continue;
        const int flags = s[7] >> 6;
        if (flags & 2) writeStamp(s + 9, (readStamp(s + 9) + shift) % kWrap);
        if (flags == 3) writeStamp(s + 14, (readStamp(s + 14) + shift) % kWrap);
    }
}

WrappedProgramStream wrappedProgramStream() {
    constexpr std::int64_t kWrap = std::int64_t{1} << 33;
    constexpr std::int64_t kCopyTicks = 2 * 90000;
    constexpr int kCopies = 32;
    WrappedProgramStream out;
    const Bytes clip = brimlo::testing::readFile(brimlo::testing::fixturePath("mpeg2_mp2.mpg"));
    const auto structures = structuresOf(clip);
    EXPECT_GT(structures.size(), 100u);
    std::vector<std::size_t> video;  // video PES with a PTS
    for (const auto& [at, size] : structures)
        if (clip[at + 3] >= 0xE0 && clip[at + 3] <= 0xEF && (clip[at + 6] & 0xC0) == 0x80 && (clip[at + 7] & 0x80))
            video.push_back(at);
    EXPECT_GT(video.size(), 8u);
    if (video.size() <= 8) return out;
    const std::int64_t firstPts = readStamp(clip.data() + video[0] + 9);
    const std::int64_t base = kWrap - 61 * 90000 - firstPts;
    for (int k = 0; k < kCopies; ++k) {
        Bytes copy = clip;
        shiftClock(copy, structures, base + k * kCopyTicks);
        out.intact.insert(out.intact.end(), copy.begin(), copy.end());
    }
    // A video PES in the middle of the last copy followed by a pack.
    const std::size_t last = clip.size() * (kCopies - 1);
    for (std::size_t i = video.size() / 2; i < video.size() && out.at == 0; ++i) {
        const std::size_t at = last + video[i];
        const auto end = at + 6 + ((static_cast<std::size_t>(out.intact[at + 4]) << 8) | out.intact[at + 5]);
        if (end + 4 < out.intact.size() && out.intact[end + 3] == 0xBA) out.at = at;
    }
    EXPECT_GT(out.at, 0u);
    const int length = (out.intact[out.at + 4] << 8) | out.intact[out.at + 5];
    out.damaged = out.intact;
    out.damaged[out.at + 4] = static_cast<std::uint8_t>((length + 10) >> 8);
    out.damaged[out.at + 5] = static_cast<std::uint8_t>((length + 10) & 0xFF);
    return out;
}

// Past the wrap the PTS of the picture before the damaged PES is small as
// stored; taken across the wrap against the stream's first one it lies where
// libavformat delivers the stream, and the replay after the repair goes back
// a picture or so, not to the start of the file.
TEST(PsPesLength, AcrossTheTimeStampWrapTheReplayGoesBackOnlyAPicture) {
    qxresil::installContainerRepairs();
    const WrappedProgramStream file = wrappedProgramStream();
    ASSERT_FALSE(file.damaged.empty());
    brimlo::testing::ScratchDir dir;
    const auto intactPath = dir.path() / "intact.mpg";
    const auto path = dir.path() / "damaged.mpg";
    brimlo::testing::writeFile(intactPath, file.intact);
    brimlo::testing::writeFile(path, file.damaged);

    qxtest::DemuxDriver clean;
    ASSERT_EQ(clean.open(intactPath.string(), true).result, 0);
    const qxtest::PlayResult whole = qxtest::playThrough(clean.demuxer());
    ASSERT_GT(whole.videoFrames, 20);

    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string(), true).result, 0);
    const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
    EXPECT_EQ(qxtest::countContaining(played.events, kPsPesEvent), 1) << ::testing::PrintToString(played.events);
    EXPECT_EQ(qxtest::viewBytes(driver.demuxer()), file.intact);
    EXPECT_EQ(played.videoFrames, whole.videoFrames);
    EXPECT_EQ(played.damagedFrames, 0);
    std::cout << "[ps-pes-length] mpeg2_mp2.mpg across the wrap, length +10 at " << file.at << ": " << played.packets
              << " packets, " << played.discarded << " delivered again after the replay\n";
    EXPECT_LT(played.discarded, played.packets / 10);
}

// The pack chain walk's window of 128 KiB is in use while the stream plays
// and freed with the other read buffers at its end.
TEST(PsPesLength, TheWalksWindowIsFreedAtTheEndOfTheStream) {
    qxresil::installContainerRepairs();
    brimlo::testing::ScratchDir dir;
    const auto path = dir.copyOf("mpeg2_mp2.mpg");
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string(), true).result, 0);
    const qx::PackChainScratch& scratch = driver.demuxer().readRecoveryForTesting().tsPs.packScratch;
    const qxtest::PlayResult start = qxtest::playThrough(driver.demuxer(), 24);
    ASSERT_EQ(start.result, 1);
    EXPECT_GE(scratch.windowStart, 0);
    EXPECT_GT(scratch.window.capacity(), 0u);

    const qxtest::PlayResult rest = qxtest::playThrough(driver.demuxer());
    EXPECT_EQ(rest.result, 0);
    EXPECT_TRUE(driver.demuxer().endOfStream());
    EXPECT_EQ(scratch.windowStart, -1);
    EXPECT_EQ(scratch.window.capacity(), 0u);
}

// The player reuses one demuxer for every file: the pack chain walk's window
// of the file read before (here the intact copy, read past the damaged PES)
// is not taken for the bytes of the next one.
TEST(PsPesLength, TheWalkOfTheNextFileReadsItsOwnBytes) {
    qxresil::installContainerRepairs();
    const DamagedProgramStream file = damagedSecondVideoPes();
    ASSERT_FALSE(file.damaged.empty());
    brimlo::testing::ScratchDir dir;
    const auto intactPath = dir.path() / "intact.mpg";
    const auto path = dir.path() / "damaged.mpg";
    brimlo::testing::writeFile(intactPath, file.intact);
    brimlo::testing::writeFile(path, file.damaged);

    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(intactPath.string(), true).result, 0);
    const qxtest::PlayResult start = qxtest::playThrough(driver.demuxer(), 24);
    EXPECT_EQ(qxtest::countContaining(start.events, kPsPesEvent), 0);
    ASSERT_GT(driver.demuxer().deliveryPos(), static_cast<std::int64_t>(file.at));

    ASSERT_EQ(driver.open(path.string(), true).result, 0);
    const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
    EXPECT_EQ(qxtest::countContaining(played.events, kPsPesEvent), 1) << ::testing::PrintToString(played.events);
    EXPECT_EQ(qxtest::viewBytes(driver.demuxer()), file.intact);
    EXPECT_EQ(played.damagedFrames, 0);
}

}  // namespace
