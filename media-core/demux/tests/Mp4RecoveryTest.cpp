// The MP4 family's NAL chain watch: which repair a run of delivered video
// packets asks for, plain and fragmented, and the budgets that stop asking.
#include "demux/Mp4Recovery.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

}  // namespace
