/*
 * Exercises serial, global and main queues: ordering, exclusion, queue identity, delayed work, and
 * synchronous calls that must abort or return without running their work. Closures report through
 * variables in the test's own frame, so a test waits for them (through sync, eventually, a join or
 * the run loop) before reading the results. Where main-queue work is expected to run, the test
 * first builds a RunLoop and then pumps it from the test thread, which acts as the main thread.
 */
#include "platform/DispatchQueue.hpp"
#include "platform/NamedThread.hpp"
#include "platform/RunLoop.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform {
namespace {

using platform::testing::eventually;
using platform::testing::Gate;

TEST(SerialQueue, RunsOneAtATimeInQueuedOrderPerProducer) {
    auto queue = makeSerialQueue("dev.brimloplayer.test.serial", Qos::utility);
    EXPECT_EQ(queue->label(), "dev.brimloplayer.test.serial");
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    std::vector<int> seen[kProducers];  // touched only by the queue
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                // p and i are copied because the closure may run after this iteration, or even the
                // producer thread, has ended.
                queue->async([&, p, i] {
                    // fetch_add returns the old value, so anything but 0 means another closure is
                    // still between the two counter updates.
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    seen[p].push_back(i);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    // Joining first guarantees that all 4 * 500 = 2000 closures are queued. The empty sync then
    // lines up behind them, and its return means they have run, so seen can be read without a
    // lock.
    for (auto& t : producers) t.join();
    queue->sync([] {});
    EXPECT_FALSE(overlapped.load());
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach));
        // Order is checked within one producer only; how the four producers interleave is left
        // open.
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i);
    }
}

TEST(SerialQueue, KnowsWhenItIsCurrent) {
    auto queue = makeSerialQueue("dev.brimloplayer.test.current");
    EXPECT_FALSE(queue->isCurrent());
    bool current = false;
    DispatchQueue* seen = nullptr;
    // sync returns after the closure has finished, so plain locals are enough to carry the results
    // out.
    queue->sync([&] {
        current = queue->isCurrent();
        seen = DispatchQueue::current();
    });
    EXPECT_TRUE(current);
    EXPECT_EQ(seen, queue.get());
    EXPECT_EQ(DispatchQueue::current(), nullptr);
}

TEST(SerialQueueDeathTest, SyncFromItsOwnQueueAbortsInsteadOfDeadlocking) {
    // The threadsafe style starts the child by running the test binary afresh instead of only
    // forking, which matters once this process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto queue = makeSerialQueue("dev.brimloplayer.test.self");
    // The outer closure occupies the queue while the inner sync waits for that same queue. The
    // pattern also requires the queue's label in the message, ahead of the reason.
    EXPECT_DEATH(queue->sync([&] { queue->sync([] {}); }), "dev.brimloplayer.test.self.*would deadlock");
}

TEST(MainQueueDeathTest, SyncFromTheMainThreadAbortsInsteadOfDeadlocking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The loop is built inside the statement, so it exists in the child process only and the
    // parent's main queue is left as it was.
    EXPECT_DEATH(
        {
            RunLoop loop;
            mainQueue()->sync([] {});
        },
        "would deadlock");
}

TEST(SerialQueue, QueuedWorkKeepsTheQueueAlive) {
    std::atomic<int> ran{0};
    Gate gate;
    {
        auto queue = makeSerialQueue("dev.brimloplayer.test.alive");
        // Blocks the queue so that the ten closures behind it are still waiting when the test's
        // only reference goes away at the end of the scope.
        queue->async([&] { gate.wait(); });
        for (int i = 0; i < 10; ++i) queue->async([&] { ran.fetch_add(1); });
    }
    gate.open();
    EXPECT_TRUE(eventually([&] { return ran.load() == 10; }));
}

TEST(SerialQueue, SyncFromPoolWorkersDoesNotExhaustThePool) {
    // Many global tasks each wait synchronously on one serial queue.
    auto queue = makeSerialQueue("dev.brimloplayer.test.sync");
    std::atomic<int> done{0};
    // Meant to outnumber the processors: 8 of them give 26 tasks. If the count is unknown and
    // reported as 0, two tasks remain.
    const int n = static_cast<int>(std::thread::hardware_concurrency()) * 3 + 2;
    for (int i = 0; i < n; ++i) {
        globalQueue(Qos::userInitiated)->async([&] {
            int value = 0;
            // value becomes 1 only if sync waits for its closure. A sync that came back early
            // would add 0, and done would never reach n.
            queue->sync([&] { value = 1; });
            done.fetch_add(value);
        });
    }
    EXPECT_TRUE(eventually([&] { return done.load() == n; }));
}

TEST(GlobalQueue, OneQueuePerClassRunningOnPoolThreads) {
    EXPECT_EQ(globalQueue(Qos::utility), globalQueue(Qos::utility));
    EXPECT_NE(globalQueue(Qos::utility), globalQueue(Qos::background));
    EXPECT_EQ(globalQueue(Qos::background)->label(), "dev.brimloplayer.global.background");
    std::atomic<bool> done{false};
    std::string name;
    bool current = false;
    auto queue = globalQueue(Qos::background);
    queue->async([&] {
        name = thread::currentName();
        current = queue->isCurrent();
        // Set last: the atomic store publishes the plain name and current written before it to the
        // thread that sees done as true.
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    // Pool workers take the pool's thread name unchanged while its manager appends .mgr, so an
    // exact match points to a worker.
    EXPECT_EQ(name, "qx.dispatch");
    EXPECT_TRUE(current);
}

TEST(DispatchAfter, RunsOnTheQueueNoSoonerThanTheDelay) {
    auto queue = makeSerialQueue("dev.brimloplayer.test.after");
    // Read before the call, so the measured span cannot come out shorter than the real delay.
    // There is no upper bound because a busy machine may run the closure late.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> ran{false};
    std::chrono::steady_clock::time_point at;
    bool onQueue = false;
    dispatchAfter(std::chrono::milliseconds(30), queue, [&] {
        at = std::chrono::steady_clock::now();
        onQueue = queue->isCurrent();
        ran = true;
    });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_GE(at - start, std::chrono::milliseconds(30));
    EXPECT_TRUE(onQueue);
}

TEST(MainQueue, AsyncRunsOnTheLoopThreadNeverInline) {
    RunLoop loop;
    bool ran = false;
    bool onMain = false;
    mainQueue()->async([&] {
        ran = true;
        onMain = isMainThread() && mainQueue()->isCurrent();
    });
    // The caller is already on the main thread, yet the closure has to wait until the loop is
    // pumped.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(loop.runUntil([&] { return ran; }, platform::testing::kHangGuard));
    EXPECT_TRUE(onMain);
}

TEST(MainQueue, SyncFromAnotherThreadRunsOnTheMainThread) {
    RunLoop loop;
    std::atomic<bool> done{false};
    bool onMain = false;
    std::thread worker([&] {
        mainQueue()->sync([&] { onMain = isMainThread(); });
        done = true;
    });
    // The loop must be pumped before the join: the worker sits in sync until this thread runs its
    // closure, so joining first would hang both.
    EXPECT_TRUE(loop.runUntil([&] { return done.load(); }, platform::testing::kHangGuard));
    worker.join();
    EXPECT_TRUE(onMain);
}

TEST(MainQueue, SyncReturnsWhenTheExecutorDropsTheWork) {
    // No executor installed: the work is dropped, and the waiter must not hang.
    ASSERT_EQ(mainExecutor(), nullptr);
    bool ran = false;
    // The join is itself the check, since a sync that never returned would block it.
    std::thread worker([&] { mainQueue()->sync([&] { ran = true; }); });
    worker.join();
    EXPECT_FALSE(ran);
}

TEST(MainQueue, AsyncAfterUsesTheExecutorsTime) {
    RunLoop loop;
    bool ran = false;
    const auto start = std::chrono::steady_clock::now();
    mainQueue()->asyncAfter(std::chrono::milliseconds(20), [&] { ran = true; });
    EXPECT_TRUE(loop.runUntil([&] { return ran; }, platform::testing::kHangGuard));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace platform
