// The index prefetch: which sources it applies to, what it reads, and how a
// seek (preemption) and a timeline hover (deferral) hold it back.
#include "PrefetchFixture.hpp"

#include "demux/MkvCuesLocation.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

namespace {

using qxtest::eventually;

constexpr std::int64_t kMiB = 1024 * 1024;

// Size of the fixture's Cues element (header included).
std::int64_t cuesElementBytes(const std::string& fixture) {
    const auto file = brimlo::testing::readFile(brimlo::testing::fixturePath(fixture));
    const qx::MkvCuesLocation loc =
        qx::locateMkvCues(file.data(), std::min<std::size_t>(file.size(), kMiB), static_cast<std::int64_t>(file.size()));
    qx::MkvElementHeader h;
    if (loc.status != 1 || !qx::readMkvElementHeader(file.data() + loc.cuesOffset, 32, h)) return -1;
    return static_cast<std::int64_t>(h.headerLength + h.size);
}

TEST(IndexPrefetch, ReadsTheHeadAndTheCuesOfALargeMatroskaFileOnce) {
    brimlo::testing::ScratchDir dir;
    const auto path = qxtest::paddedCopy(dir.path(), "h264_flac.mkv", 40 * kMiB);
    const std::int64_t cues = cuesElementBytes("h264_flac.mkv");
    ASSERT_GT(cues, 0);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, true), 0);
    EXPECT_FALSE(d.indexPrefetchClaimed());
    d.prefetchIndexRegionAsync();
    EXPECT_TRUE(d.indexPrefetchClaimed());
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().indexRunsEnded == 1; }));
    const qx::PrefetchStats s = d.prefetchStats();
    EXPECT_EQ(s.indexRunsDone, 1);
    EXPECT_EQ(s.indexCuesBytes, cues);
    EXPECT_EQ(s.indexBytes, kMiB + 32 + cues);  // the head, the Cues header, the Cues
    EXPECT_TRUE(eventually([&] { return d.auxWorkerCount() == 0; }));

    d.prefetchIndexRegionAsync();  // once per open
    d.deferIndexPrefetch();        // a finished prefetch stays claimed
    EXPECT_TRUE(d.indexPrefetchClaimed());
    d.prefetchIndexRegionAsync();
    EXPECT_EQ(d.prefetchStats().indexRuns, 1);
}

TEST(IndexPrefetch, TransportStreamsHaveTheirTailRead) {
    brimlo::testing::ScratchDir dir;
    const auto path = qxtest::paddedCopy(dir.path(), "h264_aac.ts", 40 * kMiB);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, true), 0);
    d.prefetchIndexRegionAsync();
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().indexRunsEnded == 1; }));
    EXPECT_EQ(d.prefetchStats().indexBytes, kMiB);
    EXPECT_EQ(d.prefetchStats().indexCuesBytes, 0);
}

TEST(IndexPrefetch, SmallFilesAndOtherFormatsAreClaimedWithoutAWorker) {
    brimlo::testing::ScratchDir dir;
    for (const auto& path : {qxtest::paddedCopy(dir.path(), "h264_flac.mkv", 20 * kMiB),
                             qxtest::paddedCopy(dir.path(), "h264_aac_faststart.mp4", 40 * kMiB)}) {
        SCOPED_TRACE(path.filename().string());
        qx::Demuxer d;
        ASSERT_EQ(d.open(path, true), 0);
        d.prefetchIndexRegionAsync();
        EXPECT_TRUE(d.indexPrefetchClaimed());
        EXPECT_EQ(d.prefetchStats().indexRuns, 0);
        EXPECT_EQ(d.auxWorkerCount(), 0);
    }
}

TEST(IndexPrefetch, ASeekPreemptsItForTheRestOfTheOpen) {
    brimlo::testing::ScratchDir dir;
    const auto path = qxtest::paddedCopy(dir.path(), "h264_flac.mkv", 40 * kMiB);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, true), 0);
    d.preemptIndexPrefetch();
    EXPECT_TRUE(d.indexPrefetchPreempted());
    d.deferIndexPrefetch();
    d.prefetchIndexRegionAsync();
    EXPECT_FALSE(d.indexPrefetchClaimed());
    EXPECT_EQ(d.auxWorkerCount(), 0);
    // The next open starts afresh.
    ASSERT_EQ(d.open(path, true), 0);
    EXPECT_FALSE(d.indexPrefetchPreempted());
    d.prefetchIndexRegionAsync();
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().indexRunsEnded == 1; }));
    EXPECT_EQ(d.prefetchStats().indexRunsDone, 1);
}

// A hover returns an unfinished prefetch to unclaimed and the next call
// starts it again; a finished one stays claimed. Which of the two a deferral
// right after the start meets depends on the worker's pace: both are checked.
TEST(IndexPrefetch, ADeferralReturnsAnUnfinishedPrefetch) {
    brimlo::testing::ScratchDir dir;
    const auto path = qxtest::paddedCopy(dir.path(), "h264_flac.mkv", 40 * kMiB);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, true), 0);
    d.prefetchIndexRegionAsync();
    d.deferIndexPrefetch();
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().indexRunsEnded == 1; }));
    if (d.indexPrefetchClaimed()) {
        EXPECT_EQ(d.prefetchStats().indexRunsDone, 1);
        return;
    }
    d.prefetchIndexRegionAsync();
    EXPECT_TRUE(d.indexPrefetchClaimed());
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().indexRunsEnded == 2; }));
    EXPECT_GE(d.prefetchStats().indexRunsDone, 1);
}

}  // namespace
