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

// The pack chain walk's window of 128 KiB is in use while the stream plays
// and freed with the other read buffers at its end.
TEST(PsPesLength, TheWalksWindowIsFreedAtTheEndOfTheStream) {
    qxresil::installContainerRepairs();
    brimlo::testing::ScratchDir dir;
    const auto path = dir.copyOf("mpeg2_mp2.mpg");
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string(), true).result, 0);
    const qx::PackChainScratch& scratch = driver.demuxer().tsPsRecovery().packScratch;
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
