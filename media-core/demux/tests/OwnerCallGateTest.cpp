// The demuxer's owner check: one thread at a time inside the owner's
// entries, nested entries on that thread included, handed from thread to
// thread between calls; a second thread inside at once is a violation, and
// so is a reach into the owner's state (the format context) from another
// thread while one is inside.
#include "demux/OwnerCallGate.hpp"

#include "platform/OwnerCheck.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using qx::OwnerCallGate;

TEST(OwnerCallGateTest, NestedEntriesAndAHandOverBetweenCallsAreNoViolation) {
    const std::uint64_t before = platform::ownerViolationCount();
    OwnerCallGate gate;
    EXPECT_FALSE(gate.isCurrent());
    {
        const OwnerCallGate::Scope open(gate, "open");
        const OwnerCallGate::Scope analyze(gate, "analyzeStreams");  // nested in open
        EXPECT_TRUE(gate.isCurrent());
    }
    EXPECT_FALSE(gate.isCurrent());
    // The next session's thread takes the demuxer over once the first left.
    std::thread next([&] {
        const OwnerCallGate::Scope read(gate, "readPacket");
        EXPECT_TRUE(gate.isCurrent());
    });
    next.join();
    EXPECT_FALSE(gate.isCurrent());
    EXPECT_EQ(platform::ownerViolationCount(), before);
}

// Holds the gate on its own thread until released.
struct Holder {
    OwnerCallGate& gate;
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::thread thread{[this] {
        const OwnerCallGate::Scope read(gate, "readPacket");
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [this] { return release; });
    }};
    explicit Holder(OwnerCallGate& g) : gate(g) {
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return inside; });
    }
    ~Holder() {
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        thread.join();
    }
};

TEST(OwnerCallGateTest, ASecondThreadInsideAtOnceIsAViolation) {
    const std::uint64_t before = platform::ownerViolationCount();
    OwnerCallGate gate;
    if (platform::ownerViolationsAbort()) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(
            {
                Holder holder(gate);
                const OwnerCallGate::Scope seek(gate, "Demuxer::seekToUs");
            },
            "Demuxer::seekToUs called off its owner thread");
        return;
    }
    {
        Holder holder(gate);
        {
            const OwnerCallGate::Scope seek(gate, "Demuxer::seekToUs");
            EXPECT_FALSE(gate.isCurrent()) << "the intruder does not become the owner";
        }
        EXPECT_EQ(platform::ownerViolationCount(), before + 1);
    }
    // The holder left: the gate is free again, and its depth intact.
    const OwnerCallGate::Scope read(gate, "readPacket");
    EXPECT_TRUE(gate.isCurrent());
    EXPECT_EQ(platform::ownerViolationCount(), before + 1);
}

// formatContext hands the context out behind check: the thread inside, or
// any thread while none is, passes; another thread while one is inside does not.
TEST(OwnerCallGateTest, AReachIntoTheOwnersStateFromAnotherThreadIsAViolation) {
    const std::uint64_t before = platform::ownerViolationCount();
    OwnerCallGate gate;
    EXPECT_TRUE(gate.check("Demuxer::formatContext")) << "nobody inside: the hand-over between sessions";
    {
        const OwnerCallGate::Scope read(gate, "readPacket");
        EXPECT_TRUE(gate.check("Demuxer::formatContext")) << "the owner's own reach";
    }
    EXPECT_EQ(platform::ownerViolationCount(), before);
    if (platform::ownerViolationsAbort()) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(
            {
                Holder holder(gate);
                gate.check("Demuxer::formatContext");
            },
            "Demuxer::formatContext called off its owner thread");
        return;
    }
    {
        Holder holder(gate);
        EXPECT_FALSE(gate.check("Demuxer::formatContext"));
        EXPECT_EQ(platform::ownerViolationCount(), before + 1);
    }
    EXPECT_TRUE(gate.check("Demuxer::formatContext"));
    EXPECT_EQ(platform::ownerViolationCount(), before + 1);
}

}  // namespace
