/*
 * Fixes the contract between a RunLoop, the free functions that post to the main thread, and main
 * timers. Constructing a loop makes the current thread the main one and installs its executor;
 * destroying it puts back whatever was installed before. Posting only queues work, which runs when
 * the test turns the loop through runOnce, runFor, runUntil or run. The timer tests follow arming,
 * firing, re-arming and parking through that same loop.
 */
#include "platform/RunLoop.hpp"

#include "platform/MainThreadCheck.hpp"
#include "platform/OwnerCheck.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using platform::testing::kHangGuard;

TEST(RunLoop, InstallsItselfForTheCreatingThreadOnly) {
    EXPECT_EQ(mainExecutor(), nullptr);
    {
        RunLoop loop;
        EXPECT_EQ(mainExecutor(), loop.executor());
        EXPECT_TRUE(isMainThread());
        // Starts as true so that the check below passes only if the thread really wrote false.
        bool other = true;
        std::thread([&] { other = isMainThread(); }).join();
        EXPECT_FALSE(other);
    }
    EXPECT_EQ(mainExecutor(), nullptr);
    EXPECT_FALSE(isMainThread());
}

TEST(RunLoop, AMainThreadEntryCalledFromAnotherThreadIsAViolation) {
    RunLoop loop;
    // Violations are compared with a starting count, not with zero, because the counter outlives a
    // single loop and earlier checks may have raised it.
    const std::uint64_t before = ownerViolationCount();
    EXPECT_TRUE(checkOnMainThread("the loop's own thread"));
    EXPECT_EQ(ownerViolationCount(), before);
    if (ownerViolationsAbort()) {
        // This style runs the death test in a freshly started process instead of a bare fork,
        // which suits a statement that creates a thread.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(std::thread([] { checkOnMainThread("Worker::entry"); }).join(),
                     "Worker::entry called off its owner thread \\(the main thread\\)");
    } else {
        bool passed = true;
        std::thread([&] { passed = checkOnMainThread("Worker::entry"); }).join();
        EXPECT_FALSE(passed);
        EXPECT_EQ(ownerViolationCount(), before + 1);
    }
}

TEST(RunLoop, ANestedLoopPutsBackTheOuterOne) {
    RunLoop outer;
    {
        // The inner block makes the loops end in reverse order of creation, which is what lets
        // each one put back its predecessor.
        RunLoop inner;
        EXPECT_EQ(mainExecutor(), inner.executor());
    }
    EXPECT_EQ(mainExecutor(), outer.executor());
}

TEST(RunLoop, PostsNeverRunInlineAndKeepTheirOrder) {
    RunLoop loop;
    std::vector<int> order;
    postToMain([&] {
        order.push_back(1);
        // Posted from the main thread while running: still not inline, and
        // not in this turn either.
        postToMain([&] { order.push_back(3); });
        order.push_back(2);
    });
    EXPECT_TRUE(order.empty());
    // A turn takes the work that was queued when it began. The task adding 3 is posted during the
    // turn, so it needs the second runOnce().
    EXPECT_TRUE(loop.runOnce());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(loop.runOnce());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // The return value tells whether anything ran; here the queue is empty.
    EXPECT_FALSE(loop.runOnce());
}

TEST(RunLoop, RunUntilStopsAtItsDeadline) {
    RunLoop loop;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.runUntil([] { return false; }, 30ms));
    // Only the lower bound is checked, since a loaded machine may overrun the deadline by any
    // amount.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(RunLoop, RunUntilWakesForWorkPostedFromAnotherThread) {
    RunLoop loop;
    bool done = false;
    // done needs no atomic: the other thread merely posts, and both the write and the predicate
    // run on the loop's thread.
    std::thread poster([&] { postToMain([&] { done = true; }); });
    EXPECT_TRUE(loop.runUntil([&] { return done; }, kHangGuard));
    poster.join();
}

TEST(RunLoop, QuitFromAnotherThreadEndsRun) {
    RunLoop loop;
    std::thread quitter([&] {
        std::this_thread::sleep_for(5ms);
        loop.quit();
    });
    loop.run();
    quitter.join();
}

TEST(RunLoop, DelayedPostsRunInDeadlineOrder) {
    RunLoop loop;
    std::vector<int> order;
    // Posted with the longest delay first, so running in posting order would give 2, 1, 0.
    postToMainAfter(20ms, [&] { order.push_back(2); });
    postToMainAfter(5ms, [&] { order.push_back(1); });
    postToMainAfter(0ms, [&] { order.push_back(0); });
    EXPECT_TRUE(loop.runUntil([&] { return order.size() == 3; }, kHangGuard));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(RunLoop, DestroyingTheLoopDropsUnrunWork) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weak = token;
    bool ran = false;
    {
        RunLoop loop;
        // The closure takes over the only strong reference, so the weak pointer expires exactly
        // when the closure itself is destroyed, not merely skipped.
        postToMain([&ran, token = std::move(token)] { ran = true; });
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(ran);
    // Without a loop, posts are dropped at once.
    auto token2 = std::make_shared<int>(0);
    std::weak_ptr<int> weak2 = token2;
    postToMain([token2 = std::move(token2)] {});
    EXPECT_TRUE(weak2.expired());
}

TEST(MainTimer, OneShotFiresOnceAndParkCancelsIt) {
    RunLoop loop;
    int fired = 0;
    auto timer = makeMainTimer([&] { ++fired; });
    EXPECT_FALSE(timer->isArmed());
    timer->arm(1ms);
    EXPECT_TRUE(timer->isArmed());
    EXPECT_TRUE(loop.runUntil([&] { return fired == 1; }, kHangGuard));
    EXPECT_FALSE(timer->isArmed());
    timer->arm(1ms);
    // Parked before the loop turns again, so the second arming never fires and the count stays at
    // 1.
    timer->park();
    loop.runFor(10ms);
    EXPECT_EQ(fired, 1);
}

TEST(MainTimer, RepeatsOnAGridAndReArmingReplacesThePendingFire) {
    RunLoop loop;
    int fired = 0;
    // Declared before it is filled so that the callback can refer to it. The callback first runs
    // after arm(), when the pointer is set.
    std::unique_ptr<MainTimer> timer;
    timer = makeMainTimer([&] {
        // Arming without a period replaces the 1 ms repetition by a single fire in an hour, which
        // is why no fourth fire comes in the 10 ms below.
        if (++fired == 3) timer->arm(std::chrono::hours(1));
    });
    timer->arm(0ms, 1ms);
    EXPECT_TRUE(loop.runUntil([&] { return fired == 3; }, kHangGuard));
    loop.runFor(10ms);
    EXPECT_EQ(fired, 3);  // re-armed far away from inside the callback
}

TEST(MainTimer, ASlowLoopSkipsMissedFiresInsteadOfBunchingThem) {
    RunLoop loop;
    int fired = 0;
    auto timer = makeMainTimer([&] {
        if (++fired == 1) std::this_thread::sleep_for(40ms);  // the loop falls 20 periods behind
    });
    timer->arm(0ms, 2ms);
    ASSERT_TRUE(loop.runUntil([&] { return fired == 1; }, kHangGuard));
    loop.runFor(10ms);
    // Catching up would fire the 20 missed periods on top of the 5 of these
    // 10 ms; skipping resumes on the grid.
    EXPECT_LE(fired, 1 + 5 + 2);
    // The upper bound of 8 is the slow fire, five periods in 10 ms and two for slack. At least 2
    // shows that the timer went on after the stall.
    EXPECT_GE(fired, 2);
}

TEST(MainTimer, ATimerMayDestroyItselfInItsCallback) {
    RunLoop loop;
    bool fired = false;
    std::unique_ptr<MainTimer> timer;
    timer = makeMainTimer([&] {
        fired = true;
        // Destroys the timer while its own callback is still on the stack. The extra 5 ms of
        // looping covers several further periods, none of which may touch the destroyed timer.
        timer.reset();
    });
    timer->arm(0ms, 1ms);
    EXPECT_TRUE(loop.runUntil([&] { return fired; }, kHangGuard));
    loop.runFor(5ms);
    EXPECT_EQ(timer, nullptr);
}

}  // namespace
}  // namespace platform
