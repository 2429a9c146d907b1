/*
 * Covers one-shot and repeating timers on serial, global and main queues: when events may fire,
 * what a reschedule or cancel does to fires already queued, and when the cancel handler runs. The
 * tests set the handlers, then schedule, then resume, as nothing fires before resume. To show that
 * something does not happen on a serial queue, they sleep past the due time and then send an empty
 * sync, which flushes fires already queued before the count is read.
 */
#include "platform/DispatchTimer.hpp"
#include "platform/RunLoop.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::Gate;
using platform::testing::kHangGuard;

TEST(DispatchTimer, NothingFiresBeforeResume) {
    auto queue = makeSerialQueue("dev.brimloplayer.test.timer");
    auto timer = DispatchTimer::create(queue);
    std::atomic<int> fired{0};
    timer->setEventHandler([&] { fired.fetch_add(1); });
    // Due at once, so only the missing resume can hold the event back during the sleep that
    // follows.
    timer->schedule(0us);
    std::this_thread::sleep_for(20ms);
    queue->sync([] {});
    EXPECT_EQ(fired.load(), 0);
    timer->resume();
    EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
    // One-shot: no second fire.
    std::this_thread::sleep_for(20ms);
    queue->sync([] {});
    EXPECT_EQ(fired.load(), 1);
}

TEST(DispatchTimer, RepeatsUntilCancelledThenRunsTheCancelHandlerLast) {
    auto queue = makeSerialQueue("dev.brimloplayer.test.timer");
    auto timer = DispatchTimer::create(queue);
    std::atomic<int> fired{0};
    std::atomic<bool> cancelRan{false};
    std::atomic<bool> firedAfterCancelHandler{false};
    timer->setEventHandler([&] {
        // Both handlers run on the same serial queue, so seeing the flag set here means an event
        // was delivered after the cancel handler.
        if (cancelRan) firedAfterCancelHandler = true;
        fired.fetch_add(1);
    });
    timer->setCancelHandler([&] { cancelRan = true; });
    timer->schedule(1ms, 1ms);
    timer->resume();
    EXPECT_TRUE(eventually([&] { return fired.load() >= 3; }));
    timer->cancel();
    EXPECT_TRUE(timer->isCancelled());
    EXPECT_TRUE(eventually([&] { return cancelRan.load(); }));
    // Read only after the cancel handler has run, because an event already under way at cancel may
    // still raise the count until then.
    const int atCancel = fired.load();
    std::this_thread::sleep_for(10ms);
    queue->sync([] {});
    EXPECT_EQ(fired.load(), atCancel);
    EXPECT_FALSE(firedAfterCancelHandler.load());
}

TEST(DispatchTimer, AStaleFireQueuedBeforeARescheduleIsIgnored) {
    auto queue = makeSerialQueue("dev.brimloplayer.test.timer");
    auto timer = DispatchTimer::create(queue);
    std::atomic<int> fired{0};
    timer->setEventHandler([&] { fired.fetch_add(1); });
    Gate gate;
    queue->async([&] { gate.wait(); });  // hold the queue so the fire waits on it
    timer->schedule(0us);
    timer->resume();
    std::this_thread::sleep_for(20ms);  // the fire is (almost surely) queued by now
    timer->schedule(kWaitForever);      // replaced: the queued fire is stale
    // The stale fire now reaches the front of the queue, and the sync behind it returns once it
    // has been discarded. If the sleep was too short for a fire to be queued, the count is 0 all
    // the same, so a slow machine cannot fail the test here.
    gate.open();
    queue->sync([] {});
    EXPECT_EQ(fired.load(), 0);
}

TEST(DispatchTimer, AHandlerMayCancelItsOwnTimer) {
    RunLoop loop;
    auto timer = DispatchTimer::create(mainQueue());
    int fired = 0;
    bool cancelled = false;
    // The timer holds its handler, so a handler holding a shared_ptr to the timer would form a
    // cycle and keep both alive.
    std::weak_ptr<DispatchTimer> weak = timer;
    timer->setEventHandler([&fired, weak] {
        // A plain int will do, as the handler and the checks all run on the main thread.
        if (++fired == 3)
            if (auto t = weak.lock()) t->cancel();
    });
    timer->setCancelHandler([&] { cancelled = true; });
    timer->schedule(0us, 1ms);
    timer->resume();
    EXPECT_TRUE(loop.runUntil([&] { return cancelled; }, kHangGuard));
    // Leaves room for about ten more 1 ms periods, so a fourth fire would show up in the count.
    loop.runFor(10ms);
    EXPECT_EQ(fired, 3);
}

TEST(DispatchTimer, DestroyingTheLastReferenceCancels) {
    auto queue = makeSerialQueue("dev.brimloplayer.test.timer");
    std::atomic<int> fired{0};
    std::atomic<bool> cancelRan{false};
    {
        // The only reference ends with this scope, before the 5 ms are up. The cancel handler is
        // still due afterwards, so what it captures has to live outside the scope.
        auto timer = DispatchTimer::create(queue);
        timer->setEventHandler([&] { fired.fetch_add(1); });
        timer->setCancelHandler([&] { cancelRan = true; });
        timer->schedule(5ms);
        timer->resume();
    }
    EXPECT_TRUE(eventually([&] { return cancelRan.load(); }));
    // Well past the 5 ms due time, so an event that survived the destruction would have been
    // counted.
    std::this_thread::sleep_for(20ms);
    queue->sync([] {});
    EXPECT_EQ(fired.load(), 0);
}

// Cancel from another thread while the timer fires on a concurrent queue,
// over and over: the cancel handler runs exactly once, after every event
// handler has finished, and no event handler starts after it.
TEST(DispatchTimer, CancelRacingWithFiresHammer) {
    for (int round = 0; round < 200; ++round) {
        auto timer = DispatchTimer::create(globalQueue(Qos::userInitiated));
        // The counters are shared and the handlers copy the pointers, so a handler still running
        // late does not depend on this round's locals.
        auto inHandler = std::make_shared<std::atomic<int>>(0);
        auto fired = std::make_shared<std::atomic<int>>(0);
        auto cancelRuns = std::make_shared<std::atomic<int>>(0);
        auto violation = std::make_shared<std::atomic<bool>>(false);
        timer->setEventHandler([=] {
            inHandler->fetch_add(1);
            // One half of the check: an event handler must not start once the cancel handler has
            // run. The cancel handler makes the other half by looking for event handlers still
            // inside.
            if (cancelRuns->load() != 0) *violation = true;
            fired->fetch_add(1);
            inHandler->fetch_sub(1);
        });
        timer->setCancelHandler([=] {
            if (inHandler->load() != 0) *violation = true;
            cancelRuns->fetch_add(1);
        });
        timer->schedule(0us, 50us);
        timer->resume();
        std::thread canceller([&] {
            // The threshold cycles through 0, 1 and 2, so cancel lands before, around or after the
            // first fires. Round 3, for example, cancels without waiting for any.
            eventually([&] { return fired->load() >= round % 3; });
            timer->cancel();
        });
        // The canceller uses timer by reference, so it must be finished before the reset below.
        canceller.join();
        // Odd rounds keep the timer until the end of the round, so both ways of ending are
        // covered.
        if (round % 2 == 0) timer.reset();  // also drop the last reference at once
        ASSERT_TRUE(eventually([&] { return cancelRuns->load() == 1; })) << "round " << round;
        const int atCancel = fired->load();
        // Four periods of 50us, enough for a surviving repeat to show.
        std::this_thread::sleep_for(200us);
        ASSERT_EQ(fired->load(), atCancel) << "round " << round;
        ASSERT_FALSE(violation->load()) << "round " << round;
    }
}

TEST(DispatchTimer, MainQueueTimerFiresOnTheMainThread) {
    RunLoop loop;
    auto timer = DispatchTimer::create(mainQueue());
    bool onMain = false;
    bool fired = false;
    timer->setEventHandler([&] {
        // Stored before fired, which is what ends the pumping.
        onMain = isMainThread();
        fired = true;
    });
    timer->schedule(2ms);
    timer->resume();
    EXPECT_TRUE(loop.runUntil([&] { return fired; }, kHangGuard));
    EXPECT_TRUE(onMain);
    timer->cancel();
}

}  // namespace
}  // namespace platform
