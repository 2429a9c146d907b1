/*
 * Checks the group, the semaphore and the once guard, including timeouts, stop requests, dropped
 * work and exceptions. A wait of 0us serves as a poll of the current state, kHangGuard bounds
 * waits that are expected to succeed, and kWaitForever appears only together with a stop token
 * that ends the wait.
 */
#include "platform/DispatchGroup.hpp"
#include "platform/DispatchOnce.hpp"
#include "platform/DispatchSemaphore.hpp"
#include "platform/RunLoop.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::Gate;
using platform::testing::kHangGuard;

TEST(DispatchGroup, NotifyRunsOnItsQueueAfterAllWork) {
    RunLoop loop;
    DispatchGroup group;
    std::atomic<int> finished{0};
    for (int i = 0; i < 20; ++i) group.async(globalQueue(Qos::utility), [&] { finished.fetch_add(1); });
    group.enter();  // work tracked by hand, left later from another thread
    // Doubles as the "not yet run" mark: the loop below is pumped until the notify closure
    // replaces it with a count, which cannot be negative.
    int seenByNotify = -1;
    bool notifyOnMain = false;
    // Registered while the manual enter is outstanding, so the closure cannot become due before
    // the matching leave, however fast the 20 tasks finish.
    group.notify(mainQueue(), [&] {
        seenByNotify = finished.load();
        notifyOnMain = isMainThread();
    });
    std::thread manual([&] {
        eventually([&] { return finished.load() == 20; });
        // Counted before leave, so the notify closure must see 20 + 1 = 21. With the two steps
        // swapped it could read 20.
        finished.fetch_add(1);
        group.leave();
    });
    EXPECT_TRUE(loop.runUntil([&] { return seenByNotify >= 0; }, kHangGuard));
    manual.join();
    EXPECT_EQ(seenByNotify, 21);
    EXPECT_TRUE(notifyOnMain);
    EXPECT_TRUE(group.wait(0us));
}

TEST(DispatchGroup, NotifyOnAnEmptyGroupRunsAtOnceButNeverInline) {
    RunLoop loop;
    DispatchGroup group;
    bool ran = false;
    group.notify(mainQueue(), [&] { ran = true; });
    // Nothing was ever entered, so the closure is due immediately, but it still goes through the
    // queue and needs the loop to run.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(loop.runUntil([&] { return ran; }, kHangGuard));
}

TEST(DispatchGroup, WaitEndsOnCompletionTimeoutOrStop) {
    DispatchGroup group;
    group.enter();
    EXPECT_FALSE(group.wait(0us));
    EXPECT_FALSE(group.wait(10ms));

    std::stop_source stop;
    std::atomic<bool> returned{false};
    // Starts as true so that the false expected below must come from the wait itself.
    bool result = true;
    std::thread waiter([&] {
        result = group.wait(kWaitForever, stop.get_token());
        returned = true;
    });
    // The request may arrive before the waiter has started to wait or while it sleeps; the wait
    // must end in both cases.
    stop.request_stop();
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(result);

    // The stopped wait left the group's entry in place, so this leave is what completes the group.
    std::thread leaver([&] { group.leave(); });
    EXPECT_TRUE(group.wait(kHangGuard));
    leaver.join();
}

TEST(DispatchGroup, UnbalancedLeaveIsIgnored) {
    DispatchGroup group;
    // The count must stay at 0. Were it to drop to -1, the next enter would bring it to 0 and a
    // wait would succeed with work still outstanding.
    group.leave();
    EXPECT_EQ(group.countForTesting(), 0);
    group.enter();
    EXPECT_EQ(group.countForTesting(), 1);
    group.leave();
    EXPECT_TRUE(group.wait(0us));
}

TEST(DispatchGroup, WorkDroppedByItsQueueStillLeaves) {
    // Main-queue work with no executor installed is dropped unrun.
    ASSERT_EQ(mainExecutor(), nullptr);
    DispatchGroup group;
    bool ran = false;
    group.async(mainQueue(), [&] { ran = true; });
    // A zero timeout gives no time to catch up, so the dropped work must already have left the
    // group when async returns.
    EXPECT_TRUE(group.wait(0us));
    EXPECT_FALSE(ran);
}

TEST(DispatchSemaphore, CountsAndTimesOut) {
    DispatchSemaphore sem(2);
    EXPECT_TRUE(sem.wait(0us));
    EXPECT_TRUE(sem.wait(0us));
    EXPECT_FALSE(sem.wait(0us));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sem.wait(15ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
    // The waits that timed out must not have taken anything in advance, or this single signal
    // would not satisfy the next poll.
    sem.signal();
    EXPECT_TRUE(sem.wait(0us));
}

TEST(DispatchSemaphore, StopInterruptsAWait) {
    DispatchSemaphore sem(0);
    std::stop_source stop;
    // -1 stands for "no answer yet", which keeps a waiter that never stored a result apart from
    // one that reported 0 for a stopped wait.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = sem.wait(kWaitForever, stop.get_token()) ? 1 : 0; });
    stop.request_stop();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // Nothing was taken: a later signal is still there for the next waiter.
    sem.signal();
    EXPECT_TRUE(sem.wait(0us));
}

TEST(DispatchSemaphore, EverySignalWakesExactlyOneWaiter) {
    DispatchSemaphore sem(0);
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < kThreads; ++i) {
        consumers.emplace_back([&] {
            // Signals and waits balance at 8 * 200 = 1600. A lost signal shows up as a timed-out
            // wait and a lower total, a surplus one as a success of the final poll.
            for (int k = 0; k < kEach; ++k)
                if (sem.wait(kHangGuard)) taken.fetch_add(1);
        });
    }
    std::thread producer([&] {
        for (int k = 0; k < kThreads * kEach; ++k) sem.signal();
    });
    producer.join();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(taken.load(), kThreads * kEach);
    EXPECT_FALSE(sem.wait(0us));
}

TEST(DispatchOnce, RunsOnceUnderContentionAndLatecomersSeeTheResult) {
    // A guard can be raced for its first run only once, so each round uses a fresh one.
    for (int round = 0; round < 50; ++round) {
        DispatchOnce once;
        std::atomic<int> runs{0};
        int value = 0;  // written by the once function only
        constexpr int kThreads = 8;
        // Releases all eight threads together, so that they really compete for the first run.
        std::barrier start(kThreads);
        std::atomic<int> sawValue{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                once.run([&] {
                    runs.fetch_add(1);
                    // Widens the gap between starting and finishing, in which a latecomer let
                    // through too early would read 0 instead of 42.
                    std::this_thread::yield();
                    value = 42;
                });
                // value is a plain int, so this read is free of a data race only because run
                // returns after the function has completed, also for threads that did not execute
                // it.
                if (value == 42) sawValue.fetch_add(1);
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(runs.load(), 1);
        ASSERT_EQ(sawValue.load(), kThreads);
        ASSERT_TRUE(once.done());
    }
}

TEST(DispatchOnce, AThrowingFunctionMayBeRetried) {
    DispatchOnce once;
    EXPECT_THROW(once.run([] { throw std::runtime_error("first try fails"); }), std::runtime_error);
    EXPECT_FALSE(once.done());
    int runs = 0;
    // The failed attempt left the guard open, so this call executes its function and closes it.
    // The next call does nothing, which leaves runs at 1.
    once.run([&] { ++runs; });
    once.run([&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace platform
