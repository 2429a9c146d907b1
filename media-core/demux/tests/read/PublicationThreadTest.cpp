// The stream table's publications are read from other threads while the
// demux owner opens, analyses, reads and closes (run under ThreadSanitizer).
#include "ReadFixture.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(PublicationThreads, OtherThreadsReadWhileTheOwnerWorks) {
    qx::Demuxer d;
    std::atomic<bool> stop{false};
    // Counts finished polls so that the owner can wait for ten before it sets the stop flag.
    // Without that wait, a reader thread scheduled late could end having read almost nothing.
    std::atomic<int> polls{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const int alt = d.alternateVideoStream(-1);
            EXPECT_TRUE(alt == -1 || alt == -2 || alt == 0);
            if (auto ids = d.tsPcrIdentities()) {
                for (const auto& id : *ids) EXPECT_GE(id.streamIndex, 0);
            }
            std::uint64_t dev, ino;
            std::int64_t size, mtime;
            // The four outputs start uninitialised and are looked at only when the call returns
            // true, since a poll can fall between a close and the next open.
            if (d.openSourceIdentity(dev, ino, size, mtime)) {
                EXPECT_GT(size, 0);
            }
            (void)d.endOfStream();
            EXPECT_GE(d.durationUs(), 0);
            polls.fetch_add(1);
            std::this_thread::yield();
        }
    });
    // One demuxer goes through all four files, so the reader also polls across each close and
    // reopen.
    for (const char* fixture : {"h264_aac.ts", "h264_flac.mkv", "hevc_aac.ts", "h264_aac.mp4"}) {
        ASSERT_EQ(d.open(brimlo::testing::fixturePath(fixture), false), 0);
        ASSERT_EQ(d.analyzeStreams(), 0);
        d.markAltVideoReopening();
        d.publishAltVideoCandidates();
        d.applyStreamDiscard(d.videoIndex(), d.audioIndex());
        const qxtest::ReadTally t = qxtest::readToEnd(d);
        EXPECT_EQ(t.result, 0);
        EXPECT_TRUE(d.endOfStream());
        d.close();
    }
    while (polls.load() < 10) std::this_thread::yield();
    stop.store(true);
    // The reader uses the demuxer by reference and must end before it is destroyed.
    reader.join();
}

}  // namespace
