/*
 * Checks when a worker pool adds and retires threads and in which order it takes work. Tasks block
 * either at a Gate, which the pool cannot see, or on a DispatchSemaphore, which announces it;
 * spinning tasks stand for real computation and must not cause growth. The first test uses the
 * shared global queues, the others build a pool of their own with options that isolate one
 * behaviour. Tasks finish on other threads, so results are polled with eventually().
 */
#include "platform/DispatchQueue.hpp"
#include "platform/DispatchSemaphore.hpp"
#include "platform/WorkerPool.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

using platform::testing::eventually;
using platform::testing::Gate;

int cores() {
    // The standard allows 0 here when the number of processors is unknown; 2 is used then.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : static_cast<int>(n);
}

// More tasks than processors block in a way the pool cannot see (a foreign
// condition variable); a task queued after them must still run.
TEST(WorkerPool, TasksBlockedInvisiblyNeverStarveAnother) {
    Gate gate;
    // Two more than the processors, so a pool limited to one thread per processor would be filled
    // by blocked tasks.
    const int blockers = cores() + 2;
    std::atomic<int> released{0};
    for (int i = 0; i < blockers; ++i) {
        globalQueue(Qos::standard)->async([&] {
            if (gate.wait()) released.fetch_add(1);
        });
    }
    std::atomic<bool> other{false};
    globalQueue(Qos::utility)->async([&] { other = true; });
    // The gate is still closed, so this can come true only if the pool found a thread beyond the
    // blocked ones.
    EXPECT_TRUE(eventually([&] { return other.load(); }));
    gate.open();
    // Waiting for every blocker also keeps gate and released alive while tasks still use them by
    // reference. Waits that timed out are not counted.
    EXPECT_TRUE(eventually([&] { return released.load() == blockers; }));
}

// Blocking in our own primitives is announced to the pool, which grows at once.
TEST(WorkerPool, TasksBlockedOnSemaphoresNeverStarveTheSignaller) {
    WorkerPool pool(WorkerPoolOptions{.targetConcurrency = 2, .stallInterval = std::chrono::hours(1)});
    DispatchSemaphore sem(0);
    const int waiters = 6;
    std::atomic<int> woke{0};
    for (int i = 0; i < waiters; ++i) {
        // The semaphore is captured by value; copies share one count, so the signaller's copy
        // wakes waiters holding theirs.
        pool.submit(Qos::standard, [&, sem] {
            if (sem.wait(platform::testing::kHangGuard)) woke.fetch_add(1);
        });
    }
    // No stall detection (interval of an hour): only the announced blocking
    // lets the signaller run.
    pool.submit(Qos::standard, [sem] {
        for (int i = 0; i < waiters; ++i) sem.signal();
    });
    EXPECT_TRUE(eventually([&] { return woke.load() == waiters; }));
    // Six waiters blocked together leave no thread for the signaller, so at least 6 + 1 = 7 must
    // have been started, well above the target of 2.
    EXPECT_GE(pool.stats().spawned, static_cast<std::uint64_t>(waiters + 1));
}

TEST(WorkerPool, BusyComputationDoesNotGrowThePool) {
    WorkerPool pool(WorkerPoolOptions{.targetConcurrency = 2, .stallInterval = std::chrono::milliseconds(5)});
    std::atomic<bool> stop{false};
    std::atomic<int> spinning{0};
    for (int i = 0; i < 2; ++i) {
        pool.submit(Qos::standard, [&] {
            spinning.fetch_add(1);
            while (!stop.load()) {
            }
        });
    }
    // Both workers must be occupied before more work is queued. Otherwise a free one could take a
    // waiting task and spoil the zero expected below.
    ASSERT_TRUE(eventually([&] { return spinning.load() == 2; }));
    std::atomic<int> waiting{0};
    for (int i = 0; i < 4; ++i) pool.submit(Qos::standard, [&] { waiting.fetch_add(1); });
    // Many stall intervals pass with both workers computing.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // The 60 ms sleep spans about twelve stall intervals of 5 ms, yet no third thread may appear,
    // because the two workers are busy rather than blocked.
    EXPECT_EQ(pool.stats().threads, 2);
    EXPECT_EQ(waiting.load(), 0);
    stop = true;
    EXPECT_TRUE(eventually([&] { return waiting.load() == 4; }));
}

TEST(WorkerPool, IdleWorkersRetire) {
    WorkerPool pool(WorkerPoolOptions{.targetConcurrency = 4, .idleTimeout = std::chrono::milliseconds(20)});
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) pool.submit(Qos::background, [&] { ran.fetch_add(1); });
    EXPECT_TRUE(eventually([&] { return ran.load() == 8; }));
    // An idle pool shrinks to no threads at all; it keeps no minimum.
    EXPECT_TRUE(eventually([&] { return pool.stats().threads == 0; }));
    EXPECT_GT(pool.stats().retired, 0u);
    // And it grows again when work comes back.
    pool.submit(Qos::standard, [&] { ran.fetch_add(1); });
    EXPECT_TRUE(eventually([&] { return ran.load() == 9; }));
}

TEST(WorkerPool, HigherClassesAreTakenFirst) {
    // With a single thread, the order in which tasks are taken is also the order in which they
    // run.
    WorkerPool pool(WorkerPoolOptions{.targetConcurrency = 1, .maxThreads = 1});
    Gate gate;
    pool.submit(Qos::standard, [&] { gate.wait(); });
    std::mutex mu;
    std::vector<std::string> order;
    auto record = [&](const char* what) {
        return [&, what] {
            std::lock_guard lk(mu);
            order.push_back(what);
        };
    };
    // The gate task must hold the only worker before the others are queued, or a higher class
    // could be taken ahead of it.
    EXPECT_TRUE(eventually([&] { return pool.stats().running == 1; }));
    // Queued in an order that differs from the expected one, so first-in, first-out would fail the
    // comparison.
    pool.submit(Qos::background, record("background"));
    pool.submit(Qos::utility, record("utility"));
    pool.submit(Qos::userInteractive, record("interactive"));
    pool.submit(Qos::userInitiated, record("initiated"));
    gate.open();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return order.size() == 4;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"interactive", "initiated", "utility", "background"}));
}

}  // namespace
}  // namespace platform
