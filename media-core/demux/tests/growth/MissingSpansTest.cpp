#include "demux/PendingScan.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(MissingSpans, BytesToTime) {
    const qx::ByteTimeMap map = {{1000, 1'000'000}, {3000, 2'000'000}};
    struct Case {
        std::int64_t offset;
        const qx::ByteTimeMap* map;
        std::int64_t expected;
    };
    const qx::ByteTimeMap none;
    for (const Case& c : {Case{500, &map, 500'000},     // between (0, 0) and the first point
                          Case{2000, &map, 1'500'000},  // between two points
                          Case{7000, &map, 3'200'000},  // between the last point and (size, duration)
                          Case{2500, &none, 1'000'000}, // no index: proportional
                          Case{0, &none, 0}})
        EXPECT_EQ(qx::qxBytesToTimeUs(c.offset, *c.map, 11000, 4'400'000), c.expected) << c.offset;
    EXPECT_EQ(qx::qxBytesToTimeUs(10, none, 0, 4'400'000), 0);
}

TEST(MissingSpans, ShortRangesAndSpansAreDropped) {
    const qx::ByteTimeMap none;
    // 10 MB over 100 s: 100 kB per second.
    const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {
        {1'000'000, 1'065'535},  // 65,535 bytes: dropped
        {2'000'000, 2'009'999 + 65'536},  // long enough in bytes but under 0.1 s... 0.755 s: kept
        {3'000'000, 3'200'000},  // adjoins the next: merged
        {3'200'000, 3'400'000},
        {9'000'000, -1},  // unbounded: to the duration
    };
    const qx::TimeSpans spans = qx::qxMissingRangesToSpans(ranges, none, 10'000'000, 100'000'000);
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0], (std::pair<std::int64_t, std::int64_t>{20'000'000, 20'755'350}));
    EXPECT_EQ(spans[1], (std::pair<std::int64_t, std::int64_t>{30'000'000, 34'000'000}));
    EXPECT_EQ(spans[2], (std::pair<std::int64_t, std::int64_t>{90'000'000, 100'000'000}));
}

struct ScanFile {
    brimlo::testing::ScratchDir dir;
    std::filesystem::path path = dir.path() / "download.bin";
    std::shared_ptr<qx::PendingScanJob> job = std::make_shared<qx::PendingScanJob>();

    ScanFile(std::int64_t size, const std::vector<std::pair<std::int64_t, std::int64_t>>& data, bool sparse) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(ftruncate(fd, size), 0);
        for (const auto& [a, b] : data) {
            const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(b - a), 0x5A);
            EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), a), static_cast<ssize_t>(bytes.size()));
        }
        ::close(fd);
        job->path = path.string();
        job->growthPub = std::make_shared<qx::SourceGrowthPub>();
        job->growthPub->mode.store(qx::kGrowthGrowing);
        job->growthPub->sparse.store(sparse);
        job->durationUs = 64'000'000;  // 1 s per MiB below
    }
};

constexpr std::int64_t kMiB = 1 << 20;

TEST(MissingSpans, AppendingFileMissesEverythingAfterItsEnd) {
    // The index (read from the head of a download) already knows where every second lies.
    ScanFile f(4 * kMiB, {{0, 4 * kMiB}}, false);
    for (std::int64_t s = 1; s <= 64; ++s) f.job->byteTimeMap.emplace_back(s * kMiB, s * 1'000'000);
    const qx::TimeSpans spans = qx::qxRunPendingScan(*f.job);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0], (std::pair<std::int64_t, std::int64_t>{4'000'000, 64'000'000}));
}

TEST(MissingSpans, HolesOfAPartialDownloadBecomeTheirTimeSpans) {
    // 64 MiB preallocated; data everywhere but [8, 12) MiB and the tail from 60 MiB.
    ScanFile f(64 * kMiB, {{0, 8 * kMiB}, {12 * kMiB, 60 * kMiB}}, true);
    qx::TimeSpans spans = qx::qxRunPendingScan(*f.job);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0], (std::pair<std::int64_t, std::int64_t>{8'000'000, 12'000'000}));
    EXPECT_EQ(spans[1], (std::pair<std::int64_t, std::int64_t>{60'000'000, 64'000'000}));

    // Not the job's business any more: cancelled, or the source is not growing.
    f.job->cancelled.store(true);
    EXPECT_TRUE(qx::qxRunPendingScan(*f.job).empty());
}

TEST(MissingSpans, ZerosWrittenOutAreFoundBySampling) {
    // A downloader that wrote zeros instead of leaving holes: 1 MiB blocks are sampled.
    ScanFile f(16 * kMiB, {{0, 4 * kMiB}, {6 * kMiB, 16 * kMiB}}, true);
    {
        const int fd = ::open(f.path.c_str(), O_WRONLY);
        const std::vector<std::uint8_t> zeros(2 * kMiB, 0);
        ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 4 * kMiB), static_cast<ssize_t>(zeros.size()));
        ::close(fd);
    }
    f.job->durationUs = 16'000'000;
    const qx::TimeSpans spans = qx::qxRunPendingScan(*f.job);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0], (std::pair<std::int64_t, std::int64_t>{4'000'000, 6'000'000}));
}

}  // namespace
