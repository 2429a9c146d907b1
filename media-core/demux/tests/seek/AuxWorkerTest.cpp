// Auxiliary I/O workers: the quota (16 per process, 4 per demuxer), stopping
// a sleeping worker through its token, and the token's interruptible read.
#include "demux/AuxIO.hpp"
#include "demux/Demuxer.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(AuxWorkers, FifthInOneDemuxerIsRefused) {
    qx::Demuxer d;
    // The process-wide count is taken as a baseline and checked as a difference, so places held
    // elsewhere in the process don't upset the equality.
    const int before = qx::auxWorkersRunning();
    std::vector<qx::AuxWorkerPlace> places;
    for (int i = 0; i < 4; ++i) {
        places.push_back(d.admitAuxWorker("scrub"));
        EXPECT_TRUE(places.back().admitted());
    }
    // The refused place is a temporary that dies with this statement; the count staying at 4 shows
    // that a refusal leaves nothing counted.
    EXPECT_FALSE(d.admitAuxWorker("index-prefetch").admitted());
    EXPECT_EQ(d.auxWorkerCount(), 4);
    EXPECT_EQ(qx::auxWorkersRunning(), before + 4);
    places.pop_back();  // a worker ends: its place is free again
    EXPECT_TRUE(d.admitAuxWorker("keepalive").admitted());
    places.clear();
    EXPECT_EQ(d.auxWorkerCount(), 0);
    EXPECT_EQ(qx::auxWorkersRunning(), before);
}

TEST(AuxWorkers, SeventeenthInTheProcessIsRefused) {
    // The exact total of 16 below holds only if nothing in the process holds a place yet.
    ASSERT_EQ(qx::auxWorkersRunning(), 0);
    std::vector<std::unique_ptr<qx::Demuxer>> demuxers;
    // Declared after the demuxers, so an early exit destroys the places first, while their
    // demuxers still exist.
    std::vector<qx::AuxWorkerPlace> places;
    for (int i = 0; i < 4; ++i) {
        demuxers.push_back(std::make_unique<qx::Demuxer>());
        for (int k = 0; k < 4; ++k) places.push_back(demuxers.back()->admitAuxWorker("scrub"));
    }
    for (const auto& p : places) EXPECT_TRUE(p.admitted());
    qx::Demuxer fifth;
    // This demuxer holds nothing of its own, so only the process limit, filled by 4 times 4
    // places, can refuse it.
    EXPECT_FALSE(fifth.admitAuxWorker("keepalive").admitted());
    EXPECT_EQ(fifth.auxWorkerCount(), 0);  // refusal takes both increments back
    EXPECT_EQ(qx::auxWorkersRunning(), 16);
    // Destroys the last of the 16 places, which leaves room for exactly one admission.
    places.resize(15);
    EXPECT_TRUE(fifth.admitAuxWorker("keepalive").admitted());
    places.clear();
    EXPECT_EQ(qx::auxWorkersRunning(), 0);
}

// Many threads asking at once never admit more than the limits.
TEST(AuxWorkers, ConcurrentRequestsKeepTheLimits) {
    qx::Demuxer d;
    std::atomic<int> admitted{0}, peak{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto place = d.admitAuxWorker("scrub");
                if (!place.admitted()) continue;
                // Counted after admission and taken back before the place is destroyed at the end
                // of the pass, so this number never exceeds the places really held.
                const int now = ++admitted;
                int p = peak.load();
                // A failed exchange reloads p, so the loop ends once the stored peak is at least
                // now. With now 3 and p 2, another thread storing 4 makes p 4 and nothing is
                // written.
                while (now > p && !peak.compare_exchange_weak(p, now)) {
                }
                --admitted;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Only an upper bound: the threads may happen never to hold four places at once.
    EXPECT_LE(peak.load(), qx::kAuxWorkersPerDemuxer);
    EXPECT_EQ(d.auxWorkerCount(), 0);
}

TEST(AuxWorkers, StopWakesASleepingWorkerAndEndsItsReads) {
    auto token = std::make_shared<qx::AuxIOCancelToken>();
    std::atomic<bool> woke{false};
    std::thread worker([&] {
        platform::UniqueMutexLock lock(token->mutex);
        // The predicate is tested before sleeping, so a stop set before this thread gets here is
        // not missed; the 10 ms pause below only makes a real sleep likely.
        token->cv.wait(lock, [&] { return token->stop.load(); });  // sleeps between jobs
        woke = true;
    });
    std::this_thread::sleep_for(10ms);
    qx::qxStopAuxWorker(token);
    worker.join();
    EXPECT_TRUE(woke);
    qx::qxStopAuxWorker(nullptr);  // nothing for an empty token

    const auto path = brimlo::testing::fixturePath("h264_aac.mp4");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[16];
    errno = 0;
    // The token is still stopped from above, so the read is refused although the descriptor is
    // good. The fresh token below reads through the same descriptor.
    EXPECT_EQ(qx::qxTokenPread(*token, fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_FALSE(token->inIo.load());
    qx::AuxIOCancelToken fresh;
    EXPECT_EQ(qx::qxTokenPread(fresh, fd, buf, sizeof buf, 4), 16);
    ::close(fd);
}

// requestAbort stops the tokens the demuxer holds.
TEST(AuxWorkers, AbortStopsTheDemuxersTokens) {
    qx::Demuxer d;
    auto prefetch = std::make_shared<qx::AuxIOCancelToken>();
    auto keepAlive = std::make_shared<qx::AuxIOCancelToken>();
    // The test keeps its own references, so it can look at the stop flags after the abort; no
    // worker thread is needed.
    d.setAuxWorkerTokens(prefetch, keepAlive);
    d.requestAbort();
    EXPECT_TRUE(prefetch->stop.load());
    EXPECT_TRUE(keepAlive->stop.load());
}

}  // namespace
