/*
 * Tests the grid arithmetic, a display link fired by hand and one that ticks on its own through
 * the main run loop. Times are in microseconds, so a rate of 200 means a period of 1,000,000 / 200
 * = 5000. Links start paused, and grid link callbacks run while the test pumps its RunLoop, so
 * plain locals can collect the ticks.
 */
#include "platform/Clock.hpp"
#include "platform/DisplayLink.hpp"
#include "platform/RunLoop.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using platform::testing::kHangGuard;

TEST(DisplayLink, NextGridPoint) {
    struct Case {
        std::int64_t start, period, now, expected;
    };
    // From the start onwards the result is the first grid point strictly after now. For 1550, five
    // whole periods have passed since 1000, so the answer is the sixth point, 1000 + 6 * 100 =
    // 1600.
    const Case cases[] = {
        {1000, 100, 1000, 1100},  // exactly on a point: the next one
        {1000, 100, 1099, 1100},
        {1000, 100, 1100, 1200},
        {1000, 100, 1550, 1600},  // late by several periods: skips, never bursts
        {1000, 100, 400, 1000},   // before the start
        {0, 0, 77, 77},           // degenerate period
    };
    for (const auto& c : cases)
        EXPECT_EQ(nextGridPoint(c.start, c.period, c.now), c.expected) << c.start << " " << c.period << " " << c.now;
}

TEST(ManualDisplayLink, FiresOnlyWhileRunningAndValid) {
    std::vector<DisplayLinkTick> ticks;
    ManualDisplayLink link(50.0, [&](const DisplayLinkTick& t) { ticks.push_back(t); });
    EXPECT_TRUE(link.isPaused());
    // A refused fire reports false and delivers nothing; the size check below would expose a tick
    // recorded here.
    EXPECT_FALSE(link.fire(100000));
    link.setPaused(false);
    EXPECT_TRUE(link.fire(100000));
    ASSERT_EQ(ticks.size(), 1u);
    // The argument of fire is the tick's target time; its timestamp is derived from that and the
    // rate.
    EXPECT_EQ(ticks[0].targetTimestampMicros, 100000);
    EXPECT_EQ(ticks[0].timestampMicros, 80000);  // one 20 ms period before
    link.setPreferredRate(0);                    // refused
    EXPECT_EQ(link.rate(), 50.0);
    link.invalidate();
    EXPECT_FALSE(link.fire(120000));
    // Of the three calls to fire only the middle one was delivered, and only that one counts.
    EXPECT_EQ(link.firedCount(), 1u);
}

TEST(ManualDisplayLink, UnusableHostRatesFallBack) {
    // A rate of 0 has no usable period, so the link takes the fallback instead.
    ManualDisplayLink link(0.0, [](const DisplayLinkTick&) {});
    EXPECT_EQ(link.rate(), kFallbackDisplayRate);
}

TEST(GridDisplayLink, TicksOnTheMainThreadOnAGridUntilPaused) {
    RunLoop loop;
    std::vector<DisplayLinkTick> ticks;
    bool allOnMain = true;
    auto link = makeGridDisplayLink(200.0, [&](const DisplayLinkTick& t) {
        // Accumulates, so a single tick off the main thread leaves the flag false for good.
        allOnMain = allOnMain && isMainThread();
        ticks.push_back(t);
    });
    EXPECT_TRUE(link->isPaused());
    loop.runFor(20ms);
    EXPECT_TRUE(ticks.empty());
    link->setPaused(false);
    ASSERT_TRUE(loop.runUntil([&] { return ticks.size() >= 4; }, kHangGuard));
    link->setPaused(true);
    const auto count = ticks.size();
    // Six periods of pumping: a tick still pending when the link was paused must not come through
    // either.
    loop.runFor(30ms);
    EXPECT_EQ(ticks.size(), count);
    EXPECT_TRUE(allOnMain);
    const std::int64_t period = 5000;
    for (size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].targetTimestampMicros - ticks[i].timestampMicros, period);
        if (i > 0) {
            // A late loop may skip points, so a step of 15000 is as valid as 5000. A step of 0
            // would be a repeated tick.
            const auto step = ticks[i].timestampMicros - ticks[i - 1].timestampMicros;
            EXPECT_GT(step, 0);
            EXPECT_EQ(step % period, 0) << "off the grid";
        }
    }
    link->invalidate();
}

TEST(GridDisplayLink, ARateChangeMovesTheGrid) {
    RunLoop loop;
    std::vector<DisplayLinkTick> ticks;
    auto link = makeGridDisplayLink(100.0, [&](const DisplayLinkTick& t) { ticks.push_back(t); });
    link->setPaused(false);
    ASSERT_TRUE(loop.runUntil([&] { return ticks.size() >= 2; }, kHangGuard));
    link->setPreferredRate(400.0);
    link->setPreferredRate(5000.0);  // out of range: ignored
    EXPECT_EQ(link->rate(), 400.0);
    // Drops the ticks with the old 10000 period. From here on each tick must span 1,000,000 / 400
    // = 2500, so none from the old grid may still arrive.
    ticks.clear();
    ASSERT_TRUE(loop.runUntil([&] { return ticks.size() >= 3; }, kHangGuard));
    for (const auto& t : ticks) EXPECT_EQ(t.targetTimestampMicros - t.timestampMicros, 2500);
    link->invalidate();
}

TEST(GridDisplayLink, InvalidateFromTheCallbackStopsIt) {
    RunLoop loop;
    int ticks = 0;
    // Declared before it is assigned because the callback refers to it. The callback first runs
    // once the link is unpaused and the loop pumped, when link is already set.
    std::shared_ptr<DisplayLink> link;
    link = makeGridDisplayLink(500.0, [&](const DisplayLinkTick&) {
        ++ticks;
        link->invalidate();
    });
    link->setPaused(false);
    ASSERT_TRUE(loop.runUntil([&] { return ticks == 1; }, kHangGuard));
    // Ten periods of 2 ms in which a link that ignored the invalidate would tick again.
    loop.runFor(20ms);
    EXPECT_EQ(ticks, 1);
}

}  // namespace
}  // namespace platform
