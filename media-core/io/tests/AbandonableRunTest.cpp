// The abandonable runner: a finished job hands its result over; a waiter told
// to give up walks away at once and the job, still running, sees it abandoned;
// jobs left blocked hold their places of the auxiliary worker quota, so one
// past the cap is never started, and a place freed is taken again.
#include "io/AbandonableRun.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(AbandonableRun, FinishedJobHandsOverItsResult) {
    int out = 0;
    std::function<int(const std::atomic<bool>&)> job = [](const std::atomic<bool>&) { return 42; };
    EXPECT_TRUE(qx::qxRunAbandonable<int>(
        "qx.test-run", nullptr, [] { return false; }, std::move(job), &out));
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
    EXPECT_FALSE(qx::qxRunAbandonable<int>("qx.test-run", nullptr, giveUp, std::move(job), &out));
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
    EXPECT_FALSE(qx::qxRunAbandonable<int>(
        "qx.test-run", nullptr, [] { return true; }, std::move(job), &out));
    EXPECT_FALSE(ran);
}

// Jobs that block until released, each abandoned by its waiter at once.
struct BlockedJobs {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;

    std::function<int(const std::atomic<bool>&)> job() {
        return [this](const std::atomic<bool>&) {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release; });
            return 1;
        };
    }
    void releaseAll() {
        std::lock_guard lock(mutex);
        release = true;
        cv.notify_all();
    }
};

bool startAbandoned(BlockedJobs& jobs, const std::shared_ptr<std::atomic<int>>& counter) {
    int asked = 0;
    int out = 0;
    return qx::qxRunAbandonable<int>(
        "qx.test-stall", counter, [&asked] { return ++asked >= 2; }, jobs.job(), &out);
}

// Polls until the quota's count drops to `count` (a job gives its place back
// just after it stored its result); false after a generous bound.
bool settlesAt(const std::function<int()>& running, int count) {
    for (int i = 0; i < 10000 && running() != count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return running() == count;
}

bool settlesAt(const std::atomic<int>& running, int count) {
    return settlesAt([&running] { return running.load(); }, count);
}

TEST(AbandonableRun, AbandonedJobsHoldTheirPlacesOfTheQuota) {
    auto counter = std::make_shared<std::atomic<int>>(0);
    BlockedJobs jobs;
    for (int k = 0; k < qx::kAuxWorkersPerDemuxer; ++k) EXPECT_FALSE(startAbandoned(jobs, counter));
    EXPECT_EQ(counter->load(), qx::kAuxWorkersPerDemuxer);

    bool ran = false;
    int out = 0;
    std::function<int(const std::atomic<bool>&)> past = [&ran](const std::atomic<bool>&) {
        ran = true;
        return 7;
    };
    EXPECT_FALSE(qx::qxRunAbandonable<int>(
        "qx.test-run", counter, [] { return false; }, std::move(past), &out));
    EXPECT_FALSE(ran);  // refused at once, never started
    EXPECT_EQ(counter->load(), qx::kAuxWorkersPerDemuxer);

    jobs.releaseAll();
    ASSERT_TRUE(settlesAt(*counter, 0));
    std::function<int(const std::atomic<bool>&)> again = [](const std::atomic<bool>&) { return 7; };
    EXPECT_TRUE(qx::qxRunAbandonable<int>(
        "qx.test-run", counter, [] { return false; }, std::move(again), &out));
    EXPECT_EQ(out, 7);
}

TEST(AbandonableRun, TheProcessCapHoldsAcrossDemuxers) {
    // Jobs of the tests before may still be giving their places back.
    ASSERT_TRUE(settlesAt(&qx::auxWorkersRunning, 0));
    BlockedJobs jobs;
    std::vector<std::shared_ptr<std::atomic<int>>> counters;
    for (int k = 0; k < qx::kAuxWorkersPerProcess; ++k) {
        counters.push_back(std::make_shared<std::atomic<int>>(0));
        EXPECT_FALSE(startAbandoned(jobs, counters.back()));
    }
    EXPECT_EQ(qx::auxWorkersRunning(), qx::kAuxWorkersPerProcess);
    int out = 0;
    std::function<int(const std::atomic<bool>&)> past = [](const std::atomic<bool>&) { return 7; };
    EXPECT_FALSE(qx::qxRunAbandonable<int>(
        "qx.test-run", std::make_shared<std::atomic<int>>(0), [] { return false; }, std::move(past), &out));
    jobs.releaseAll();
    for (const auto& c : counters) EXPECT_TRUE(settlesAt(*c, 0));
}

}  // namespace
