// The demux thread with the demuxer's prefetch services on a (pretended)
// network volume: the sequential read-ahead and the keep-alive run beside
// playback, which still reads the whole file, and a stop ends them. (When the
// index prefetch may start is checked in DemuxPrefetchPolicyTest: the clips
// are read to their end before playback ever leaves room for it.)
#include "CoreTestFixture.hpp"

#include "demux/VolumeKind.hpp"

#include <filesystem>

namespace coretest {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

class DemuxPrefetchCoreTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        qx::setRemoteVolumeOverrideForTesting(true);
    }
    void TearDown() override { qx::setRemoteVolumeOverrideForTesting(std::nullopt); }
    bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, std::chrono::seconds(20)); }
    // A copy extended with a hole: a large file that costs no disk.
    std::filesystem::path padded(const char* fixture, std::int64_t size) {
        const auto path = scratch.copyOf(fixture);
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
        return path;
    }
};

TEST_F(DemuxPrefetchCoreTest, SequentialReadAheadRunsBesidePlaybackThatReadsTheWholeFile) {
    auto core = makeCore();
    const auto counters = components->counters;
    ASSERT_TRUE(openAndSettle(*core, padded("h264_aac_faststart.mp4", 64 * kMiB)));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    ASSERT_TRUE(runUntil([&] { return demuxPump.atEof(); }));
    ASSERT_TRUE(runUntil([&] { return counters->videoDrains.load() >= 1 && counters->audioDrains.load() == 1; }));
    EXPECT_GE(counters->videoPacketsDecoded.load(), 40);
    // The first packet asked for 16 MiB ahead; the worker read them.
    ASSERT_TRUE(runUntil([&] { return demuxPump.services().prefetchStats().scrubJobsEnded >= 1; }));
    EXPECT_GE(demuxPump.services().prefetchStats().scrubRangeJobs, 1);
    EXPECT_GE(demuxPump.services().prefetchStats().scrubBytes, 16 * kMiB);
    core->stop();
    EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
}

// An audio-only session has no first picture to wait for: the keep-alive
// starts with its first turn and ends with the stop.
TEST_F(DemuxPrefetchCoreTest, KeepAliveRunsForTheSessionAndEndsWithTheStop) {
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, scratch.copyOf("flac.flac")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    ASSERT_TRUE(runUntil([&] { return demuxPump.services().prefetchStats().keepAliveStarts == 1; }));
    core->stop();
    ASSERT_TRUE(runUntil([&] { return demuxPump.services().prefetchStats().keepAliveEnded == 1; }));
    EXPECT_EQ(demuxPump.services().prefetchStats().keepAliveStarts, 1);
}

}  // namespace
}  // namespace coretest
