// Qt's event loop as the main executor: ordering, threads, never early, and the
// timers' arm/park/re-arm rules. Waits are on real time with generous bounds.
#include "ui/QtMainExecutor.hpp"

#include "ui/QtTestSupport.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Nothing posted can run until the main thread turns its event loop, which here happens inside
// waitUntil(). That is why order can be checked as empty right after the posts.
TEST(QtMainExecutor, PostsRunOnALaterTurnInPostingOrderFromAnyThread) {
    QtMainExecutor executor;
    EXPECT_TRUE(executor.isMainThread());
    std::vector<int> order;
    executor.post([&] { order.push_back(1); });
    executor.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty()) << "never inline, not even from the main thread";

    // Both flags start at the opposite of the expected value, so a thread or a post that never ran
    // fails the test.
    std::atomic<bool> otherIsMain{true};
    std::atomic<bool> ranOnMain{false};
    std::thread other([&] {
        otherIsMain = executor.isMainThread();
        executor.post([&] { ranOnMain = executor.isMainThread(); });
    });
    // Joining does not turn the event loop, so the other thread's post is still queued afterwards
    // and runs in the wait below.
    other.join();
    EXPECT_FALSE(otherIsMain);
    ASSERT_TRUE(waitUntil([&] { return order.size() == 2 && ranOnMain; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(QtMainExecutor, DelayedPostsNeverRunEarly) {
    QtMainExecutor executor;
    // Taken before the posts, so the measured time includes each full delay. For the post from the
    // other thread it also includes starting that thread, which can only lengthen it.
    const auto start = SteadyClock::now();
    // A default time point means that the callback has not run yet.
    SteadyClock::time_point mainRan{}, otherRan{};
    bool zeroRan = false;
    executor.postAfter(30ms, [&] { mainRan = SteadyClock::now(); });
    executor.postAfter(0us, [&] { zeroRan = true; });
    EXPECT_FALSE(zeroRan) << "a zero delay is a post: never inline";
    std::thread other([&] { executor.postAfter(40ms, [&] { otherRan = SteadyClock::now(); }); });
    other.join();
    ASSERT_TRUE(waitUntil([&] { return zeroRan && mainRan != SteadyClock::time_point{} &&
                                       otherRan != SteadyClock::time_point{}; }));
    EXPECT_GE(mainRan - start, 30ms);
    EXPECT_GE(otherRan - start, 40ms);
}

TEST(QtMainExecutor, ARepeatingTimerFiresUntilParkedAndAOneShotDisarms) {
    QtMainExecutor executor;
    int fires = 0;
    auto timer = executor.createTimer([&] { ++fires; });
    EXPECT_FALSE(timer->isArmed()) << "timers start parked";
    // qWait() keeps the event loop turning, so a timer that was armed by mistake would fire here.
    QTest::qWait(20);
    EXPECT_EQ(fires, 0);

    // The first value is the delay to the first firing and the second is the interval after it.
    timer->arm(5ms, 5ms);
    EXPECT_TRUE(timer->isArmed());
    ASSERT_TRUE(waitUntil([&] { return fires >= 3; }));
    timer->park();
    EXPECT_FALSE(timer->isArmed());
    const int parkedAt = fires;
    // 40 ms is eight periods of 5 ms, long enough for a timer that was not really parked to show
    // itself.
    QTest::qWait(40);
    EXPECT_EQ(fires, parkedAt);

    const auto start = SteadyClock::now();
    SteadyClock::time_point firedAt{};
    auto oneShot = executor.createTimer([&] { firedAt = SteadyClock::now(); });
    // Without an interval the timer fires once, and it must then report itself disarmed without a
    // call to park().
    oneShot->arm(20ms);
    ASSERT_TRUE(waitUntil([&] { return firedAt != SteadyClock::time_point{}; }));
    EXPECT_GE(firedAt - start, 20ms) << "never early";
    EXPECT_FALSE(oneShot->isArmed());
}

TEST(QtMainExecutor, ATimerMayReArmOrDestroyItselfFromItsCallback) {
    QtMainExecutor executor;
    // Re-arming a repeating timer as a one-shot from its callback replaces the grid.
    int fires = 0;
    // Declared before the timer is created because the callback captures this variable by
    // reference and uses it to re-arm.
    std::unique_ptr<platform::MainTimer> timer;
    timer = executor.createTimer([&] {
        if (++fires == 1) timer->arm(5ms);
    });
    timer->arm(1ms, 1ms);
    ASSERT_TRUE(waitUntil([&] { return fires >= 2; }));
    // A surviving 1 ms grid would add many more firings in 30 ms. Expected are two: the first of
    // the grid and the one-shot it armed.
    QTest::qWait(30);
    EXPECT_EQ(fires, 2);
    EXPECT_FALSE(timer->isArmed());

    int selfDestroyed = 0;
    std::unique_ptr<platform::MainTimer> doomed;
    // The callback destroys its own timer, so reset() comes last and nothing captured is used
    // after it.
    doomed = executor.createTimer([&] {
        ++selfDestroyed;
        doomed.reset();
    });
    doomed->arm(1ms, 1ms);
    ASSERT_TRUE(waitUntil([&] { return selfDestroyed > 0; }));
    QTest::qWait(20);
    EXPECT_EQ(selfDestroyed, 1);
}

TEST(QtMainExecutor, TheProgramsExecutorIsInstalledAndUninstalledInPlace) {
    // Keeps the executor installed by the test program, to compare with what is in place after the
    // inner one goes.
    const auto before = platform::mainExecutor();
    ASSERT_TRUE(before) << "the fixture installs one, as the program does";
    {
        // Installs a second executor on top. Leaving the scope must put the earlier one back, not
        // leave none.
        InstalledQtMainExecutor installed;
        EXPECT_EQ(platform::mainExecutor(), installed.executor());
        bool ran = false;
        platform::postToMain([&] { ran = true; });
        EXPECT_FALSE(ran);
        ASSERT_TRUE(waitUntil([&] { return ran; }));
    }
    EXPECT_EQ(platform::mainExecutor(), before);
}

}  // namespace
