// The scrub prefetch worker and the policies that feed it: the neighbourhood
// of a seek target, sequential read-ahead and keyframe warming on remote
// volumes, and preempting or stopping a job in flight.
#include "PrefetchFixture.hpp"

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using qxtest::eventually;

constexpr std::int64_t kMiB = 1024 * 1024;

// The video index entry a backward seek to targetUs lands on.
const AVIndexEntry* keyframeAtOrBefore(qx::Demuxer& d, std::int64_t targetUs) {
    AVStream* st = d.formatContext()->streams[d.videoIndex()];
    const std::int64_t ts = av_rescale_q(targetUs + d.timelineOriginUs(), AV_TIME_BASE_Q, st->time_base);
    const int i = av_index_search_timestamp(st, ts, AVSEEK_FLAG_BACKWARD);
    return i < 0 ? nullptr : avformat_index_get_entry(st, i);
}

TEST(ScrubPrefetch, SeekNeighbourhoodReadsTheKeyframeBeforeTheTarget) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(brimlo::testing::fixturePath("h264_aac.mp4"), true), 0);
    const AVIndexEntry* key = keyframeAtOrBefore(d, 1500000);
    ASSERT_NE(key, nullptr);

    ASSERT_TRUE(d.prefetchSeekNeighborhood(1500000, 1, 0, false));
    const qx::ScrubSubmission s = d.lastScrubSubmission();
    ASSERT_EQ(s.ranges.size(), 1u);
    EXPECT_EQ(s.ranges[0].offset, key->pos);
    EXPECT_GE(s.ranges[0].length, 128 * 1024);  // clamped to 128 KiB … 2 MiB
    EXPECT_LE(s.ranges[0].length, 2 * kMiB);
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().scrubJobsEnded >= 1; }));
    EXPECT_EQ(d.prefetchStats().scrubRangeJobs, 1);
    EXPECT_GT(d.prefetchStats().scrubBytes, 0);
    EXPECT_EQ(d.auxWorkerCount(), 1);  // the worker waits for the next job

    // Two times on the same keyframe give one range.
    ASSERT_TRUE(d.prefetchSeekNeighborhood(1500000, 2, 40000, false));
    EXPECT_EQ(d.lastScrubSubmission().ranges.size(), 1u);
    // Nothing usable: no times, or only negative ones.
    EXPECT_FALSE(d.prefetchSeekNeighborhood(1000000, 0, 0, false));
    EXPECT_FALSE(d.prefetchSeekNeighborhood(-2000000, 1, 0, false));

    d.close();
    EXPECT_TRUE(eventually([&] { return d.auxWorkerCount() == 0; }));
}

TEST(ScrubPrefetch, WithoutAnIndexTheShadowContextSeeksToTheTime) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(brimlo::testing::fixturePath("h264_aac.ts"), true), 0);
    ASSERT_GE(d.videoIndex(), 0);
    ASSERT_EQ(avformat_index_get_entries_count(d.formatContext()->streams[d.videoIndex()]), 0);
    ASSERT_TRUE(d.prefetchSeekNeighborhood(1000000, 1, 0, false));
    EXPECT_TRUE(d.lastScrubSubmission().ranges.empty());
    EXPECT_EQ(d.lastScrubSubmission().targetUs, 1000000 + d.timelineOriginUs());
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().scrubJobsEnded >= 1; }));
    EXPECT_EQ(d.prefetchStats().scrubTimeJobs, 1);
    EXPECT_EQ(d.prefetchStats().shadowOpens, 1);
    EXPECT_GT(d.prefetchStats().shadowPackets, 0);
    EXPECT_LE(d.prefetchStats().shadowPackets, 64);
}

TEST(ScrubPrefetch, SequentialReadAheadOnlyOnRemoteVolumes) {
    brimlo::testing::ScratchDir dir;
    const auto path = qxtest::paddedCopy(dir.path(), "h264_aac_faststart.mp4", 64 * kMiB);
    {
        qx::Demuxer d;
        ASSERT_EQ(d.open(path, true), 0);
        d.prefetchSequentialAhead(16 * kMiB);
        EXPECT_TRUE(d.lastScrubSubmission().ranges.empty());
        EXPECT_EQ(d.auxWorkerCount(), 0);
    }
    qxtest::RemoteVolumeScope remote(true);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, true), 0);
    ASSERT_TRUE(d.remoteVolume());
    d.prefetchSequentialAhead(16 * kMiB);
    const qx::ScrubSubmission s = d.lastScrubSubmission();
    ASSERT_EQ(s.ranges.size(), 2u);
    EXPECT_GE(s.ranges[0].offset, 2 * kMiB);
    EXPECT_EQ(s.ranges[0].length, 8 * kMiB);
    EXPECT_EQ(s.ranges[1].offset, s.ranges[0].offset + 8 * kMiB);
    EXPECT_EQ(s.ranges[1].length, 8 * kMiB);
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().scrubJobsEnded >= 1; }));
    EXPECT_GE(d.prefetchStats().scrubBytes, 16 * kMiB);
    EXPECT_EQ(d.prefetchStats().assistThreads, 1);  // four pieces of 4 MiB, read by two threads
}

TEST(ScrubPrefetch, KeyframeWarmingTakesKeyframesFifteenSecondsApart) {
    qx::Demuxer local;
    ASSERT_EQ(local.open(brimlo::testing::fixturePath("h264_aac.mp4"), true), 0);
    std::int64_t last = -1;
    EXPECT_EQ(local.warmNextKeyframeClusters(0, &last), -1);  // local volume: nothing

    qxtest::RemoteVolumeScope remote(true);
    qx::Demuxer d;
    ASSERT_EQ(d.open(brimlo::testing::fixturePath("h264_aac.mp4"), true), 0);
    const int entries = avformat_index_get_entries_count(d.formatContext()->streams[d.videoIndex()]);
    ASSERT_GE(entries, 16);
    // A two-second file: only its first entry is taken (times before 0 count
    // from 0), and the walk reaches the end.
    last = -1;
    EXPECT_EQ(d.warmNextKeyframeClusters(0, &last), -1);
    const qx::ScrubSubmission s = d.lastScrubSubmission();
    ASSERT_EQ(s.ranges.size(), 1u);
    EXPECT_EQ(s.ranges[0].length, 512 * 1024);
    EXPECT_GE(last, 0);
    EXPECT_EQ(d.warmNextKeyframeClusters(entries - 1, &last), -1);  // at the last entry
}

// A job in flight ends at its next read once preempted, and close stops the
// worker; neither waits for the job to finish (it is 4 GiB long).
TEST(ScrubPrefetch, PreemptionAndCloseCutAJobShort) {
    brimlo::testing::ScratchDir dir;
    constexpr std::int64_t kSize = 4096 * kMiB;
    const auto path = qxtest::paddedCopy(dir.path(), "h264_aac_faststart.mp4", kSize);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, true), 0);
    const qx::ScrubPrefetchRange whole{0, kSize};
    ASSERT_TRUE(d.submitScrubRanges(&whole, 1));
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().scrubBytes > 0; }));
    d.preemptScrubTasks();
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().scrubJobsEnded == 1; }));
    EXPECT_EQ(d.prefetchStats().scrubJobsCut, 1);
    EXPECT_LT(d.prefetchStats().scrubBytes, kSize);

    ASSERT_TRUE(d.submitScrubRanges(&whole, 1));
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().scrubRangeJobs == 2; }));
    d.close();
    ASSERT_TRUE(eventually([&] { return d.auxWorkerCount() == 0; }));
    EXPECT_EQ(d.prefetchStats().scrubJobsCut, 2);
    EXPECT_LT(d.prefetchStats().scrubBytes, 2 * kSize);
    EXPECT_FALSE(d.submitScrubRanges(&whole, 1));  // no source, no worker
}

// After an abort the stopped worker stays referenced: no new one starts until close.
TEST(ScrubPrefetch, NoWorkerStartsBetweenAbortAndClose) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(brimlo::testing::fixturePath("h264_aac.mp4"), true), 0);
    ASSERT_TRUE(d.prefetchSeekNeighborhood(0, 1, 0, false));
    d.requestAbort();
    ASSERT_TRUE(eventually([&] { return d.auxWorkerCount() == 0; }));
    d.prefetchSeekNeighborhood(0, 1, 0, false);
    EXPECT_EQ(d.auxWorkerCount(), 0);
    EXPECT_EQ(d.prefetchStats().scrubRangeJobs + d.prefetchStats().scrubTimeJobs,
              d.prefetchStats().scrubJobsEnded);
}

// Workers read through a description of their own: moving the player's
// descriptor (and its read-ahead state) leaves the worker's alone.
TEST(ScrubPrefetch, WorkersGetTheirOwnDescriptionOfTheSameFile) {
    const int fd = ::open(brimlo::testing::fixturePath("h264_aac.mp4").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int worker = qx::qxOpenWorkerDescriptor(fd);
    ASSERT_GE(worker, 0);
    struct stat a {}, b {};
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(fstat(worker, &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_dev, b.st_dev);
    ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
    EXPECT_EQ(lseek(worker, 0, SEEK_CUR), 0);
    ::close(worker);
    ::close(fd);
    EXPECT_EQ(qx::qxOpenWorkerDescriptor(-1), -1);
}

}  // namespace
