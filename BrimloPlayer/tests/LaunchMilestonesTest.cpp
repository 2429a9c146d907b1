/*
 * Checks how the process start time is parsed from a Linux stat line and how elapsed time is
 * measured from it.
 */
#include "shell/LaunchMilestones.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(LaunchMilestones, TheStartTimeIsTheStatLinesTicksWhateverTheCommandName) {
    // The command name may hold spaces and parentheses of its own.
    const char* line =
        "4242 (Brimlo (x) Player) S 1 4242 4242 0 -1 4194560 1000 0 0 0 5 3 0 0 20 0 9 0 123456 1000000 500";
    // The start time is field 22, the 20th after the parenthesis that closes the name. Stopping at
    // the ")" after "x" would shift the count.
    EXPECT_EQ(processStartTicksFromStat(line), 123456.0);
    EXPECT_EQ(processStartTicksFromStat("4242 (short) S 1 2 3"), std::nullopt);
    EXPECT_EQ(processStartTicksFromStat("no parentheses at all"), std::nullopt);
    // The malformed number sits in the right field and must not be read as 12.
    EXPECT_EQ(processStartTicksFromStat("1 (a) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12x4 0 0"), std::nullopt);
}

TEST(LaunchMilestones, TheElapsedTimeFollowsTheClockBetweenTicks) {
    ASSERT_GT(takeProcessStartTime(), 0);
    EXPECT_EQ(takeProcessStartTime(), processStartTime()) << "taken once";
    const double first = secondsSinceProcessStart();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 3600) << "this test program started moments ago";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const double second = secondsSinceProcessStart();
    // Read against a clock with sub-millisecond steps: no whole-second jumps.
    EXPECT_GE(second - first, 0.029);
    // A clock cut to whole seconds would show a difference of 0 or 1, and both fall outside these
    // bounds.
    EXPECT_LT(second - first, 0.9);
}
