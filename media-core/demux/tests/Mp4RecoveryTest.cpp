// The MP4 family's NAL chain watch: which repair a run of delivered video
// packets asks for, plain and fragmented, and the budgets that stop asking;
// the hold-back of the composition-offset trial's window; the walk of a
// growing file's top-level boxes.
#include "demux/Mp4Recovery.hpp"

#include "platform/Clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qx::Mp4Recovery;
using Ask = Mp4Recovery::Ask;

// One H.264 IDR slice unit behind a 4-byte length: whole (clean) or with a
// length that runs past the sample (damaged).
std::vector<std::uint8_t> sample(bool damaged) {
    return {0, 0, 0, static_cast<std::uint8_t>(damaged ? 0x40 : 3), 0x65, 0x88, 0x84};
}

Mp4Recovery lengthPrefixed() {
    Mp4Recovery r;
    r.setFraming(1, 4, false);
    return r;
}

TEST(Mp4RecoveryTest, TheWatchAsksForTheRepairOfItsKindAfterItsRun) {
    struct Case {
        const char* name;
        bool fragmented;
        std::string packets;  // c clean, d damaged
        std::vector<Ask> asks;
    };
    const Case cases[] = {
        {"plain, first damage", false, "cdc", {Ask::Nothing, Ask::SampleTable, Ask::Nothing}},
        {"plain, every damage", false, "dd", {Ask::SampleTable, Ask::SampleTable}},
        {"fragmented, third in a row", true, "dddd", {Ask::Nothing, Ask::Nothing, Ask::Realign, Ask::Nothing}},
        {"fragmented, a clean packet ends the run",
         true,
         "ddcdd",
         {Ask::Nothing, Ask::Nothing, Ask::Nothing, Ask::Nothing, Ask::Nothing}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mp4Recovery r = lengthPrefixed();
        ASSERT_EQ(c.packets.size(), c.asks.size());
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            const std::vector<std::uint8_t> s = sample(c.packets[i] == 'd');
            EXPECT_EQ(r.judge(s.data(), s.size(), c.fragmented), c.asks[i]) << "packet " << i;
        }
    }
}

TEST(Mp4RecoveryTest, ASeekEndsTheRunAndOtherFramingsAreNotWalked) {
    Mp4Recovery r = lengthPrefixed();
    const std::vector<std::uint8_t> bad = sample(true);
    EXPECT_EQ(r.judge(bad.data(), bad.size(), true), Ask::Nothing);
    EXPECT_EQ(r.judge(bad.data(), bad.size(), true), Ask::Nothing);
    r.endRun();
    EXPECT_EQ(r.judge(bad.data(), bad.size(), true), Ask::Nothing);
    EXPECT_EQ(r.judge(bad.data(), bad.size(), true), Ask::Nothing);
    EXPECT_EQ(r.judge(bad.data(), bad.size(), true), Ask::Realign);

    // Unknown framing, Annex B, and an empty packet: nothing is judged.
    Mp4Recovery unknown;
    EXPECT_EQ(unknown.judge(bad.data(), bad.size(), false), Ask::Nothing);
    Mp4Recovery annexB;
    annexB.setFraming(2, 4, false);
    EXPECT_EQ(annexB.judge(bad.data(), bad.size(), false), Ask::Nothing);
    Mp4Recovery empty = lengthPrefixed();
    EXPECT_EQ(empty.judge(nullptr, 0, false), Ask::Nothing);
}

TEST(Mp4RecoveryTest, TheBudgetsStopTheAsking) {
    Mp4Recovery r;
    EXPECT_TRUE(r.withinBudget(false));
    r.tableAttempts = Mp4Recovery::kTableAttemptsMax;
    EXPECT_FALSE(r.withinBudget(false));
    r.tableAttempts = 0;
    r.tableRepairs = Mp4Recovery::kTableRepairsMax + 1;
    EXPECT_FALSE(r.withinBudget(false));
    EXPECT_TRUE(r.withinBudget(true));
    r.realignAttempts = Mp4Recovery::kRealignAttemptsMax;
    EXPECT_TRUE(r.withinBudget(true));
    ++r.realignAttempts;
    EXPECT_FALSE(r.withinBudget(true));
}

// A top-level box of a growing file: its 32-bit size field (1: a 64-bit size
// follows; 0: it runs to the end), its type and `body` bytes after the header.
std::vector<std::uint8_t> box(std::uint32_t size, const char* type, std::size_t body, std::uint64_t large = 0) {
    std::vector<std::uint8_t> b;
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(size >> shift));
    b.insert(b.end(), type, type + 4);
    if (size == 1)
        for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(large >> shift));
    b.resize(b.size() + body, 0);
    return b;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

qx::PositionalReader readerOf(const std::vector<std::uint8_t>& bytes) {
    return [&bytes](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
        if (offset < 0 || offset > static_cast<std::int64_t>(bytes.size())) return -22;
        const auto n = std::min<std::uint64_t>(length, bytes.size() - static_cast<std::size_t>(offset));
        std::copy_n(bytes.begin() + offset, n, buffer);
        return static_cast<std::int64_t>(n);
    };
}

TEST(Mp4RecoveryTest, AGrowingFileIsWholeButForMediaDataStillBeingWritten) {
    const auto head = join({box(16, "ftyp", 8), box(24, "moov", 16)});  // 40 bytes
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool whole;
        std::int64_t wholeTo;  // where the next walk goes on from
    };
    const Case cases[] = {
        {"every box whole", join({head, box(12, "free", 4)}), true, 52},
        {"an mdat cut short", join({head, box(1000, "mdat", 60)}), true, 40},
        {"an mdat running to the end", join({head, box(0, "mdat", 60)}), true, 40},
        {"a fragment header cut short", join({head, box(200, "moof", 50)}), false, 40},
        {"a box header cut off", join({head, std::vector<std::uint8_t>(5, 0)}), false, 40},
        {"a 64-bit size not all there", join({head, std::vector<std::uint8_t>{0, 0, 0, 1, 'm', 'd', 'a', 't', 0}}),
         false, 40},
        {"a malformed header is libavformat's to judge", join({head, box(4, "free", 12)}), true, 40},
        {"a 64-bit mdat cut short", join({head, box(1, "mdat", 20, 5000)}), true, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t wholeTo = 0;
        EXPECT_EQ(
            Mp4Recovery::topLevelBoxesWhole(readerOf(c.bytes), static_cast<std::int64_t>(c.bytes.size()), wholeTo),
            c.whole);
        EXPECT_EQ(wholeTo, c.wholeTo);
    }
}

TEST(Mp4RecoveryTest, TheBoxWalkGoesOnFromWhereTheWriterWas) {
    // The file as its writer appends to it: a fragment begun, then finished.
    const auto written = join({box(16, "ftyp", 8), box(24, "moov", 16), box(32, "moof", 24), box(0, "mdat", 8)});
    std::int64_t wholeTo = 0;
    EXPECT_FALSE(Mp4Recovery::topLevelBoxesWhole(readerOf(written), 50, wholeTo));
    EXPECT_EQ(wholeTo, 40);
    // What was proved whole is not read again: a reader of the tail alone will do.
    std::vector<std::uint8_t> tailOnly(written.size(), 0xff);
    std::copy(written.begin() + 40, written.end(), tailOnly.begin() + 40);
    EXPECT_TRUE(
        Mp4Recovery::topLevelBoxesWhole(readerOf(tailOnly), static_cast<std::int64_t>(written.size()), wholeTo));
    EXPECT_EQ(wholeTo, 72);
}

}  // namespace

namespace hold {

std::shared_ptr<qxresil::Mp4CttsTrial> trialOver(std::vector<std::int64_t> offsets, std::int64_t holdUs) {
    auto trial = std::make_shared<qxresil::Mp4CttsTrial>();
    trial->streamIndex = 0;
    trial->windowOffsets = std::move(offsets);
    trial->holdUntilUs = platform::clock::uptimeMicros() + holdUs;
    return trial;
}

constexpr std::int64_t kHour = 3'600'000'000;

}  // namespace hold

// The hold-back of the composition-offset trial's window: only the window's
// packets of the trial's stream wait, and every wait ends, by the verdict,
// by a stop or when its hold time is over. (A wait that did not end would
// hold the test for an hour.)
TEST(Mp4RecoveryTest, OnlyTheTrialsWindowWaitsAndEveryWaitEnds) {
    Mp4Recovery r;
    const auto never = [] { return false; };
    EXPECT_FALSE(r.awaitCttsVerdict(0, 100, never)) << "no trial";

    auto trial = hold::trialOver({100, 300, 200}, hold::kHour);
    std::sort(trial->windowOffsets.begin(), trial->windowOffsets.end());
    r.repairs.cttsTrial.put(trial);
    EXPECT_FALSE(r.awaitCttsVerdict(1, 100, never)) << "another stream";
    EXPECT_FALSE(r.awaitCttsVerdict(0, 150, never)) << "not a sample of the window";
    EXPECT_FALSE(r.awaitCttsVerdict(0, -1, never)) << "no position";

    // A stop (a close, a seek waiting) ends the wait with the trial running.
    int asked = 0;
    EXPECT_TRUE(r.awaitCttsVerdict(0, 200, [&] { return ++asked > 3; }));
    EXPECT_FALSE(trial->done.load());

    // The verdict ends it, from the trial's thread (started once the wait has begun).
    std::thread verdict;
    EXPECT_TRUE(r.awaitCttsVerdict(0, 300, [&] {
        if (!verdict.joinable()) verdict = std::thread([&] { trial->finish(); });
        return false;
    }));
    verdict.join();
    EXPECT_TRUE(trial->done.load());
    EXPECT_FALSE(r.awaitCttsVerdict(0, 300, never)) << "decided: nothing to wait for";

    // The hold time ends it with the trial still running.
    r.repairs.cttsTrial.put(hold::trialOver({100, 200}, 20'000));
    EXPECT_TRUE(r.awaitCttsVerdict(0, 100, never));
    EXPECT_FALSE(r.repairs.cttsTrial.finished());
    EXPECT_FALSE(r.awaitCttsVerdict(0, 200, never)) << "past the hold time: delivered as it is";
}
