/*
 * Drives time by hand so that scheduling can be tested without sleeping. A VirtualClock replaces
 * the uptime clock while it lives; a ManualScheduler runs queued work in order of due time,
 * setting its clock to each item's time as advance() passes it. Installed as main executor, the
 * scheduler also carries main-thread posts and main timers, so their order and timing can be
 * compared as exact microsecond values.
 */
#include "platform/Clock.hpp"
#include "platform/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, MovesOnlyForwardAndStandsInForUptime) {
    {
        VirtualClock clock(1000);
        clock.installAsUptimeClock();
        EXPECT_EQ(clock::uptimeMicros(), 1000);
        clock.advance(250us);
        EXPECT_EQ(clock::uptimeMicros(), 1250);
        clock.set(10);  // backwards: ignored
        EXPECT_EQ(clock.nowMicros(), 1250);
    }
    // Restored to the real clock, which is far past the virtual one here.
    EXPECT_GT(clock::uptimeMicros(), 1250);
}

TEST(ManualScheduler, AdvanceRunsDueWorkInTimeOrderAtItsTime) {
    ManualScheduler s(0);
    std::vector<std::pair<std::string, std::int64_t>> log;
    // Builds a callback that logs its label with the virtual time at which it runs. The label
    // pointer is copied because it is a parameter of this helper; log and s are shared.
    auto at = [&](const char* what) { return [&, what] { log.emplace_back(what, s.nowMicros()); }; };
    s.scheduleAt(300, at("c"));
    s.scheduleAt(100, at("a"));
    s.scheduleAt(100, at("a2"));  // same time: scheduling order
    s.scheduleAt(200, [&] {
        log.emplace_back("b", s.nowMicros());
        // Delays count from the time of the running callback: 200 + 50 = 250 lies before the end
        // of the window at 400, while 200 + 5000 = 5200 stays pending.
        s.scheduleAfter(50us, at("b+50"));    // falls inside the window: runs
        s.scheduleAfter(5000us, at("later"));  // outside: waits
    });
    const auto cancelled = s.scheduleAt(150, at("cancelled"));
    // Cancelling succeeds once; the second attempt finds nothing pending and returns false.
    EXPECT_TRUE(s.cancel(cancelled));
    EXPECT_FALSE(s.cancel(cancelled));

    // The count includes work added during the advance: a, a2, b, b+50 and c. The clock then
    // finishes at the end of the window, 400, not at the last item's 300.
    EXPECT_EQ(s.advance(400us), 5u);
    EXPECT_EQ(s.nowMicros(), 400);
    const std::vector<std::pair<std::string, std::int64_t>> expected{
        {"a", 100}, {"a2", 100}, {"b", 200}, {"b+50", 250}, {"c", 300}};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(s.pendingCount(), 1u);
    EXPECT_EQ(s.nextDueMicros(), 5200);
}

TEST(ManualScheduler, RunDueRunsOnlyWhatIsDueNow) {
    ManualScheduler s(50);
    int ran = 0;
    s.scheduleAt(10, [&] { ++ran; });  // in the past: due
    s.scheduleAt(50, [&] { ++ran; });
    s.scheduleAt(51, [&] { ++ran; });
    // Due means at or before the current time, so 10 and 50 run at time 50 and 51 does not. Unlike
    // advance(), runDue() leaves the clock where it is.
    EXPECT_EQ(s.runDue(), 2u);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(s.nowMicros(), 50);
}

TEST(ManualScheduler, AsMainExecutorRunsPostsAndTimersOnVirtualTime) {
    ManualScheduler s(0);
    s.installAsMainExecutor();
    ASSERT_TRUE(isMainThread());
    std::vector<std::pair<std::string, std::int64_t>> log;
    postToMain([&] { log.emplace_back("post", s.nowMicros()); });
    postToMainAfter(2500us, [&] { log.emplace_back("after", s.nowMicros()); });
    auto timer = makeMainTimer([&] { log.emplace_back("tick", s.nowMicros()); });
    timer->arm(1000us, 1000us);
    EXPECT_TRUE(log.empty());  // never inline
    // The end of the window is included, so the tick due at exactly 3000 still runs.
    s.advance(3000us);
    timer->park();
    // No tick appears after park(), but the clock still moves on, to 8000.
    s.advance(5000us);
    const std::vector<std::pair<std::string, std::int64_t>> expected{
        {"post", 0}, {"tick", 1000}, {"tick", 2000}, {"after", 2500}, {"tick", 3000}};
    EXPECT_EQ(log, expected);
    // Re-arming replaces the pending fire.
    log.clear();
    timer->arm(100us);
    timer->arm(700us);
    // Only the second arming counts: 8000 + 700 = 8700. The replaced one would have logged 8100.
    s.advance(1000us);
    EXPECT_EQ(log, (std::vector<std::pair<std::string, std::int64_t>>{{"tick", 8700}}));
}

TEST(ManualScheduler, ARepeatingTimerSkipsFiresMissedBySlowWork) {
    ManualScheduler s(0);
    s.installAsMainExecutor();
    std::vector<std::int64_t> fires;
    auto timer = makeMainTimer([&] {
        fires.push_back(s.nowMicros());
        // Moves the clock itself rather than calling s.advance(), so time passes inside the
        // callback without running other work in the middle of it.
        if (fires.size() == 2) s.clock().advance(35000us);  // this callback takes 35 ms
    });
    timer->arm(0us, 10000us);
    s.advance(100000us);
    // 0 and 10 ms on time; the slow one ends at 45 ms: 20, 30 and 40 are
    // skipped, the grid resumes at 50 ms.
    EXPECT_EQ(fires, (std::vector<std::int64_t>{0, 10000, 50000, 60000, 70000, 80000, 90000, 100000}));
}

TEST(ManualScheduler, TimerCallbacksMayParkOrReArmTheirTimer) {
    ManualScheduler s(0);
    s.installAsMainExecutor();
    std::vector<std::int64_t> fires;
    std::unique_ptr<MainTimer> timer;
    timer = makeMainTimer([&] {
        fires.push_back(s.nowMicros());
        // Replaces the 10 ms repetition, so the next fire comes at 10000 + 25000 = 35000 and
        // nothing follows it.
        if (fires.size() == 2) timer->arm(25000us);  // one-shot from here
        if (fires.size() == 4) timer->park();
    });
    timer->arm(0us, 10000us);
    s.advance(100000us);
    EXPECT_EQ(fires, (std::vector<std::int64_t>{0, 10000, 35000}));
    EXPECT_FALSE(timer->isArmed());
}

}  // namespace
}  // namespace platform
