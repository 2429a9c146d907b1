/*
 * Pins down delivery and removal of notifications. A post is matched by name and object, then runs
 * the callback inside post() when the observer gave no queue, or is queued on the observer's
 * queue. Removal has to hold at each stage of that path: a queued delivery is dropped, one running
 * on another thread is waited for, and a callback removing its own observer must not wait for
 * itself. Tests on the main queue need a live RunLoop and have to turn it.
 */
#include "platform/NotificationCenter.hpp"
#include "platform/RunLoop.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::Gate;
using platform::testing::kHangGuard;

TEST(NotificationCenter, DeliversByNameAndObjectOnTheObserversQueue) {
    RunLoop loop;
    NotificationCenter center;
    int a = 0, b = 0;
    std::vector<std::string> heard;
    auto record = [&](const std::string& who) {
        // who is copied because the returned callback outlives the call to record() and its
        // argument; heard is shared by reference.
        return [&, who](const Notification& n) {
            EXPECT_TRUE(isMainThread());
            heard.push_back(who + ":" + n.name);
        };
    };
    auto r1 = center.observe("qx.one", nullptr, mainQueue(), record("any-object"));
    auto r2 = center.observe("qx.one", &a, mainQueue(), record("only-a"));
    // An empty name matches every name, just as a null object matches every sender.
    auto r3 = center.observe("", nullptr, mainQueue(), record("all"));
    center.post("qx.one", &a);
    center.post("qx.one", &b);
    center.post("qx.two");
    EXPECT_TRUE(heard.empty());  // never delivered inline on a queue
    // Six is 3 + 2 + 1: the first post reaches all three observers, the second misses only-a
    // because its object is b, and the third has a name that only the catch-all observer accepts.
    EXPECT_TRUE(loop.runUntil([&] { return heard.size() == 6; }, kHangGuard));
    EXPECT_EQ(heard, (std::vector<std::string>{"any-object:qx.one", "only-a:qx.one", "all:qx.one",
                                               "any-object:qx.one", "all:qx.one", "all:qx.two"}));
}

TEST(NotificationCenter, UserInfoAndSynchronousDelivery) {
    NotificationCenter center;
    int value = 0;
    // Without a queue the callback runs on the posting thread before post() returns, so value can
    // be read right after it and no loop is needed.
    auto reg = center.observe("qx.sync", nullptr, nullptr, [&](const Notification& n) {
        value = std::any_cast<int>(n.userInfo.at("count"));
    });
    center.post("qx.sync", nullptr, {{"count", std::any(7)}});
    EXPECT_EQ(value, 7);
}

TEST(NotificationCenter, RemovalBeforeTheQueuedDeliveryRunsPreventsIt) {
    RunLoop loop;
    NotificationCenter center;
    int heard = 0;
    auto token = center.addObserver("qx.late", nullptr, mainQueue(), [&](const Notification&) { ++heard; });
    center.post("qx.late");
    center.removeObserver(token);
    loop.runFor(5ms);
    EXPECT_EQ(heard, 0);
    center.removeObserver(token);  // twice: harmless
}

TEST(NotificationCenter, RemovalWaitsForACallbackRunningElsewhere) {
    NotificationCenter center;
    Gate gate;
    std::atomic<bool> inCallback{false};
    std::atomic<bool> callbackDone{false};
    auto token = center.addObserver("qx.slow", nullptr, globalQueue(Qos::standard), [&](const Notification&) {
        inCallback = true;
        gate.wait();
        callbackDone = true;
    });
    center.post("qx.slow");
    // Removal may start only once the callback is running. Earlier, it would simply drop the
    // queued delivery and there would be nothing to wait for.
    ASSERT_TRUE(eventually([&] { return inCallback.load(); }));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        center.removeObserver(token);
        removed = true;
        EXPECT_TRUE(callbackDone.load());
    });
    // The callback is still held at the gate, so a removal that did not wait would have set
    // removed within this time.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(removed.load());
    gate.open();
    remover.join();
    EXPECT_TRUE(removed.load());
}

// Posts pour in from another thread onto a concurrent queue while the
// observer is removed: once removal has returned, no callback may start.
TEST(NotificationCenter, NoDeliveryAfterRemovalReturnsHammer) {
    NotificationCenter center;
    for (int round = 0; round < 100; ++round) {
        // The flags are shared and captured by value, so a callback that did start late would
        // still write to live memory and be reported, even after this round's locals are gone.
        auto removedFlag = std::make_shared<std::atomic<bool>>(false);
        auto delivered = std::make_shared<std::atomic<int>>(0);
        auto late = std::make_shared<std::atomic<bool>>(false);
        auto token = center.addObserver("qx.hammer", nullptr, globalQueue(Qos::userInitiated),
                                        [=](const Notification&) {
                                            if (removedFlag->load()) *late = true;
                                            delivered->fetch_add(1);
                                        });
        std::atomic<bool> stop{false};
        std::thread poster([&] {
            while (!stop.load()) center.post("qx.hammer");
        });
        // Varies the moment of removal: round 0 removes without waiting for any delivery, round 3
        // after at least three.
        eventually([&] { return delivered->load() >= round % 4; });
        center.removeObserver(token);
        *removedFlag = true;
        // The poster stops only after the flag is set, so posts keep arriving before, during and
        // after the removal.
        stop = true;
        poster.join();
        // Leaves time for a callback that slipped past the removal to start and set late.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_FALSE(late->load()) << "round " << round;
    }
}

TEST(NotificationCenter, AnObserverMayRemoveItselfFromItsCallback) {
    RunLoop loop;
    NotificationCenter center;
    int heard = 0;
    NotificationCenter::Token token = 0;
    // token is captured by reference and still 0 at this point. It has its real value by the time
    // the callback reads it, because delivery waits for the loop.
    token = center.addObserver("qx.once", nullptr, mainQueue(), [&](const Notification&) {
        ++heard;
        center.removeObserver(token);
    });
    center.post("qx.once");
    // Both posts are queued before the first callback runs, so the second shows that self-removal
    // drops deliveries already waiting.
    center.post("qx.once");
    loop.runFor(5ms);
    EXPECT_EQ(heard, 1);
}

TEST(NotificationCenter, RegistrationRemovesOnDestruction) {
    NotificationCenter center;
    int heard = 0;
    {
        auto reg = center.observe("qx.scoped", nullptr, nullptr, [&](const Notification&) { ++heard; });
        center.post("qx.scoped");
    }
    center.post("qx.scoped");
    EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace platform
