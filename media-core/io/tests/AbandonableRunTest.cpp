// The abandonable runner: a finished job hands its result over; a waiter told
// to give up walks away at once and the job, still running, sees it abandoned.
#include "io/AbandonableRun.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

TEST(AbandonableRun, FinishedJobHandsOverItsResult) {
    int out = 0;
    std::function<int(const std::atomic<bool>&)> job = [](const std::atomic<bool>&) { return 42; };
    EXPECT_TRUE(qx::qxRunAbandonable<int>("qx.test-run", [] { return false; }, std::move(job), &out));
    EXPECT_EQ(out, 42);
}

TEST(AbandonableRun, GivingUpLeavesTheJobToFinishAlone) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool release = false, finished = false, sawAbandoned = false;
    };
    auto shared = std::make_shared<Shared>();
    std::function<int(const std::atomic<bool>&)> job = [shared](const std::atomic<bool>& abandoned) {
        std::unique_lock lock(shared->mutex);
        shared->cv.wait(lock, [&] { return shared->release; });
        shared->sawAbandoned = abandoned.load();
        shared->finished = true;
        shared->cv.notify_all();
        return 1;
    };
    int asked = 0;
    // The first question comes before the thread starts; the second one, in
    // the wait, answers that the source is gone.
    auto giveUp = [&asked] { return ++asked >= 2; };
    int out = -1;
    EXPECT_FALSE(qx::qxRunAbandonable<int>("qx.test-run", giveUp, std::move(job), &out));
    EXPECT_EQ(out, -1);
    std::unique_lock lock(shared->mutex);
    shared->release = true;
    shared->cv.notify_all();
    shared->cv.wait(lock, [&] { return shared->finished; });
    EXPECT_TRUE(shared->sawAbandoned);
}

TEST(AbandonableRun, NothingStartsForASourceAlreadyGone) {
    bool ran = false;
    int out = 0;
    std::function<int(const std::atomic<bool>&)> job = [&ran](const std::atomic<bool>&) {
        ran = true;
        return 1;
    };
    EXPECT_FALSE(qx::qxRunAbandonable<int>("qx.test-run", [] { return true; }, std::move(job), &out));
    EXPECT_FALSE(ran);
}

}  // namespace
