// The background content scan: its I/O budget over a large sparse file, its
// stop, the identity check of the file it scans, and the missing spans it
// reports.
#include "demux/ContentScanJob.hpp"
#include "demux/ContentScanYield.hpp"
#include "demux/PendingScan.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using brimlo::testing::ScratchDir;
constexpr std::int64_t kMiB = 1 << 20;

std::shared_ptr<qx::MkvContentScanJob> jobFor(const std::string& path, std::uint8_t kind) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    auto job = std::make_shared<qx::MkvContentScanJob>();
    job->path = path;
    job->dev = static_cast<std::uint32_t>(st.st_dev);
    job->ino = st.st_ino;
    job->size = st.st_size;
    job->kind = kind;
    job->trackNumbers = {1, 2};
    job->videoTrack = 1;
    job->map = std::make_shared<qxresil::MkvContentMap>();
    job->map->timecodeScale = kind == qx::kContentMatroska ? 1000000 : 1000;
    return job;
}

std::string sparseFile(const ScratchDir& dir, std::int64_t size) {
    const std::string path = (dir.path() / "sparse.ts").string();
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

TEST(ContentScanJob, SparseTwoGigabytesWithinItsReadBudget) {
    ScratchDir dir;
    const std::int64_t size = 2048 * kMiB;
    const std::string path = sparseFile(dir, size);
    for (const std::uint8_t kind : {qx::kContentTs, qx::kContentMatroska}) {
        auto job = jobFor(path, kind);
        int reports = 0;
        qx::qxRunMkvContentScan(*job, [&](const qx::MissingSpans&) { ++reports; });
        EXPECT_TRUE(job->finished.load());
        EXPECT_EQ(reports, 4);  // one per 512 MiB window
        EXPECT_EQ(job->batch.load(), 4u);
        std::lock_guard lock(job->mutex);
        EXPECT_TRUE(job->map->islands.empty());
        EXPECT_TRUE(job->map->whollyScanned(0, size));
        // One probe per step (8 MiB here): TS 4 KiB, Matroska 1 MiB.
        const std::uint64_t budget = kind == qx::kContentTs ? 2 * kMiB : 300 * kMiB;
        EXPECT_LE(job->bytesRead, budget);
    }
}

// The scan notices a cancel within one 10 ms yield: at most the yield under
// way when the cancel came passes, where a scan that ignored the cancel would
// keep yielding to the foreground scan for 30 s (3000 yields).
TEST(ContentScanJob, StopsPromptlyWhenCancelledWhileYielding) {
    ScratchDir dir;
    const std::string path = sparseFile(dir, 2048 * kMiB);
    auto job = jobFor(path, qx::kContentMatroska);
    job->foregroundScans.store(1);  // every read waits, as behind a foreground scan
    std::atomic<int> yields{0};
    qx::setContentScanYieldObserverForTesting([&] { ++yields; });
    std::atomic<bool> done{false};
    std::thread worker([&] {
        qx::qxRunMkvContentScan(*job, [](const qx::MissingSpans&) {});
        done.store(true);
    });
    while (yields.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(done.load());
    const int atCancel = yields.load();
    job->cancelled.store(true);
    worker.join();
    qx::setContentScanYieldObserverForTesting({});
    EXPECT_LE(yields.load() - atCancel, 1);
    EXPECT_FALSE(job->finished.load());
}

TEST(ContentScanJob, AFileThatChangedIsNotScanned) {
    ScratchDir dir;
    const std::string path = sparseFile(dir, 64 * kMiB);
    auto job = jobFor(path, qx::kContentTs);
    job->size += 1;  // the file is not the size the job was made for
    bool reported = false;
    qx::qxRunMkvContentScan(*job, [&](const qx::MissingSpans&) { reported = true; });
    EXPECT_FALSE(reported);
    EXPECT_EQ(job->batch.load(), 0u);
}

// A FIFO put where the file was: both scans of the core's scan queue give up
// at once instead of waiting for a writer. Should a scan wait, the test opens
// the FIFO itself to let it go and fails.
TEST(ContentScanJob, AFifoAtThePathHoldsNeitherScan) {
    ScratchDir dir;
    const std::string path = sparseFile(dir, 64 * kMiB);
    auto contentJob = jobFor(path, qx::kContentTs);
    auto pendingJob = std::make_shared<qx::PendingScanJob>();
    pendingJob->path = path;
    pendingJob->growthPub = std::make_shared<qx::SourceGrowthPub>();
    pendingJob->growthPub->mode.store(qx::kGrowthGrowing);
    pendingJob->durationUs = 64'000'000;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);

    const std::function<bool()> scans[] = {
        [&] {
            bool reported = false;
            qx::qxRunMkvContentScan(*contentJob, [&](const qx::MissingSpans&) { reported = true; });
            return !reported && contentJob->batch.load() == 0;
        },
        [&] { return qx::qxRunPendingScan(*pendingJob).empty(); },
    };
    for (const auto& scan : scans) {
        auto result = std::async(std::launch::async, scan);
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the scan waits for a writer of the FIFO";
            const int unblock = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
            result.wait();
            if (unblock >= 0) ::close(unblock);
        }
        EXPECT_TRUE(result.get());
    }
}

TEST(ContentScanJob, MissingSpansNeedKnownEmptyBytes) {
    qxresil::MkvContentMap map;  // microsecond ticks
    map.timecodeScale = 1000;
    qxresil::MkvContentIsland a;
    a.startPos = 1000;
    a.endPos = 2000;
    a.firstTs = 2000000;
    a.lastTs = 4000000;
    a.endTs = 4000000;
    qxresil::MkvContentIsland b = a;
    b.startPos = 5000;
    b.endPos = 6000;
    b.firstTs = 9000000;
    b.lastTs = 9200000;
    b.endTs = 9200000;
    map.insertIsland(a);
    map.insertIsland(b);
    // Nothing scanned between: no span is reported.
    EXPECT_TRUE(qx::contentMissingSpans(map, 10000, 20000000, 0, 20000000).empty());
    map.addScanned(0, 10000);
    const qx::MissingSpans spans = qx::contentMissingSpans(map, 10000, 20000000, 0, 20000000);
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0], (std::pair<std::int64_t, std::int64_t>{0, 2000000}));
    EXPECT_EQ(spans[1], (std::pair<std::int64_t, std::int64_t>{4000000, 9000000}));
    EXPECT_EQ(spans[2], (std::pair<std::int64_t, std::int64_t>{9200000, 20000000}));
    // Without a known duration there is no span after the last island; short spans are left out.
    map.islands[1].firstTs = 4300000;
    const qx::MissingSpans fewer = qx::contentMissingSpans(map, 10000, 0, 0, 0);
    ASSERT_EQ(fewer.size(), 1u);
    EXPECT_EQ(fewer[0].first, 0);
}

}  // namespace
