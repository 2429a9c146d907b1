/*
 * Checks a bounded queue between threads: what push and pop answer when it is full, empty, closed,
 * resized, emptied or moved to a new generation. The blocking cases run the push in a second
 * thread, wait 20 ms to see that it has not returned, then make the one change that must release
 * it and read its result. Closing refuses new elements but leaves queued ones to be popped, and a
 * refused push leaves the element with its caller. Control records may exceed the capacity, though
 * they too are refused once the queue is closed.
 */
#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using qx::BoundedQueue;
using qx::PushResult;

TEST(BoundedQueue, CloseStillHandsOutWhatIsLeftThenRefuses) {
    BoundedQueue<int> q(4);
    ASSERT_TRUE(q.push(1));
    ASSERT_TRUE(q.push(2));
    q.close();
    int v = 0;
    // The refused 3 must not appear among the pops below, which drain 1 and 2 in order before pop
    // itself answers false.
    EXPECT_FALSE(q.push(3));
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(q.pop(v));
    q.reopen();
    EXPECT_TRUE(q.push(4));
}

TEST(BoundedQueue, BlockedPushReturnsFalseOnCloseAndKeepsTheElement) {
    BoundedQueue<std::unique_ptr<int>> q(1);
    ASSERT_TRUE(q.push(std::make_unique<int>(1)));
    auto item = std::make_unique<int>(7);
    // Passes the element as an lvalue, so the queue may take it only on success. The producer can
    // then still hold, and free or retry, what was refused.
    auto pushed = std::async(std::launch::async, [&] { return q.push(item); });
    // The producer is blocked on the full queue until the close.
    EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    q.close();
    EXPECT_FALSE(pushed.get());
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 7);
}

TEST(BoundedQueue, PushIfGenerationAnswersStaleOnBumpAndClosedOnClose) {
    // Both ways of releasing a blocked producer run through the same steps, so only the answer
    // differs: stale after a bump, closed after a close.
    for (bool bump : {true, false}) {
        BoundedQueue<int> q(1);
        ASSERT_TRUE(q.push(0));
        const auto g = q.generation();
        int item = 5;
        auto result = std::async(std::launch::async, [&] { return q.pushIfGeneration(item, g); });
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
        if (bump) q.bumpGeneration();
        else q.close();
        EXPECT_EQ(result.get(), bump ? PushResult::stale : PushResult::closed);
        // Only the first element is there: the refused 5 was not queued, and a bump by itself does
        // not empty the queue.
        EXPECT_EQ(q.size(), 1u);
    }
    BoundedQueue<int> open(2);
    int item = 1;
    EXPECT_EQ(open.pushIfGeneration(item, open.generation()), PushResult::pushed);
    // There is still room for one more, so the refusal comes from the generation alone.
    EXPECT_EQ(open.pushIfGeneration(item, open.generation() + 1), PushResult::stale);
}

TEST(BoundedQueue, PopForTimesOutOnAnEmptyOpenQueue) {
    BoundedQueue<int> q(2);
    int v = 0;
    EXPECT_FALSE(q.popFor(v, 5));
    q.push(3);
    EXPECT_TRUE(q.popFor(v, 5));
    EXPECT_EQ(v, 3);
}

TEST(BoundedQueue, CapacityIsNeverZeroAndSetCapacityWakesProducers) {
    BoundedQueue<int> q(0);
    EXPECT_EQ(q.capacity(), 1u);
    q.setCapacity(0);
    EXPECT_EQ(q.capacity(), 1u);
    q.push(1);
    auto pushed = std::async(std::launch::async, [&] { return q.push(2); });
    EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // Raising the capacity from 1 to 2 makes room without any pop, so the change itself must wake
    // the waiting producer.
    q.setCapacity(2);
    EXPECT_TRUE(pushed.get());
}

TEST(BoundedQueue, ControlRecordPassesAFullQueueButNotAClosedOne) {
    BoundedQueue<qx::TaggedPacket> q(1);
    ASSERT_TRUE(q.push(qx::TaggedPacket::media(qx::PacketPtr(av_packet_alloc()), 0)));
    EXPECT_TRUE(q.pushControl(qx::TaggedPacket::controlRecord(3)));
    // One media packet plus one control record in a queue of capacity 1.
    EXPECT_EQ(q.size(), 2u);
    auto all = q.takeAll();  // the records free their packets
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[1].control);
    EXPECT_EQ(all[1].gen, 3);
    // A control record carrying a generation must not be mistaken for the end of the stream, which
    // is a record of its own kind.
    EXPECT_FALSE(all[1].isEndOfStream());
    EXPECT_TRUE(qx::TaggedPacket::endOfStream(0).isEndOfStream());
    q.close();
    EXPECT_FALSE(q.pushControl(qx::TaggedPacket::controlRecord(4)));
}

TEST(BoundedQueue, TakeAllWakesABlockedProducer) {
    BoundedQueue<int> q(1);
    q.push(1);
    auto pushed = std::async(std::launch::async, [&] { return q.push(2); });
    // Holds whether or not the producer is already waiting: the queue hands out only the 1, and
    // the 2 goes in once there is room.
    EXPECT_EQ(q.takeAll().size(), 1u);
    EXPECT_TRUE(pushed.get());
    EXPECT_EQ(q.size(), 1u);
}

}  // namespace
