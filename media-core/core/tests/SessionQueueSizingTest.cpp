#include "core/queues/SessionQueueSizing.hpp"

#include <gtest/gtest.h>

namespace {
using namespace qx;

TEST(SessionQueueSizing, FrameQueueWantsAboutSeventyFiveMegabytesBetweenTwoAndEightFrames) {
    struct Case { int w, h; double fps; std::int64_t bytes; int wanted, minimum; };
    const Case cases[] = {
        {320, 240, 25, 230400, 8, 4},      // small pictures: the ceiling of 8
        {3840, 2160, 60, 24883200, 6, 8},  // 4K60: an eighth of a second (8) capped by 150 MiB (6)
        {7680, 4320, 24, 99532800, 2, 3},  // 8K: one frame over the ceiling, floor 2; minimum ceil(3)
        {0, 1, 0, 3, 8, 4},                // no picture, unknown fps
    };
    for (const auto& c : cases) {
        const FrameQueueSizing s = frameQueueSizing(c.w, c.h, c.fps);
        EXPECT_EQ(s.bytesPerFrame, c.bytes) << c.w << "x" << c.h;
        EXPECT_EQ(s.wanted, c.wanted) << c.w << "x" << c.h;
        EXPECT_EQ(s.minimum, c.minimum) << c.w << "x" << c.h;
    }
}

TEST(SessionQueueSizing, VideoPacketCapacityFollowsTheStreamRateAndTheVolume) {
    struct Case { bool video, remote; double fps; std::int64_t bitRate, fileSize; double dur; std::size_t want; };
    const Case cases[] = {
        {false, false, 25, 0, 0, 0, 48},                  // no video
        {true, false, 25, 0, 0, 0, 48},                   // no estimate, local
        {true, true, 25, 0, 0, 0, 96},                    // no estimate, remote
        {true, false, 25, 8000000, 0, 0, 48},             // 40 kB per frame: 838 → capped at 48
        {true, false, 24, 80000000000, 0, 0, 2},          // absurd rate: at least 2
        {true, false, 25, 200000000, 0, 0, 33},           // 1 MB per frame: 33 packets
        {true, true, 25, 200000000, 0, 0, 134},           // remote: 128 MiB / 1 MB
        {true, true, 25, 8000000, 0, 0, 192},             // remote ceiling
        {true, false, 0, 240000000, 0, 0, 33},  // unknown fps counts as 30
        // No bit rate: 85 % of the file's average rate. 100 MB over 10 s at 25 fps = 340 kB/frame → 98 → 48.
        {true, false, 25, 0, 100000000, 10, 48},
        {true, false, 25, 0, 2000000000, 10, 4},          // 6.8 MB/frame → 4
        {true, false, 25, 0, 100000000, 0, 48},           // file size without a duration: no estimate
    };
    for (const auto& c : cases)
        EXPECT_EQ(videoPacketCapacity(c.video, c.remote, c.fps, c.bitRate, c.fileSize, c.dur), c.want)
            << c.bitRate << " " << c.fileSize << " remote " << c.remote;
}

TEST(SessionQueueSizing, AudioPacketCapacityHoldsEightSecondsWithinItsBounds) {
    EXPECT_EQ(audioPacketCapacity(0, "aac"), 768u);          // unknown duration
    EXPECT_EQ(audioPacketCapacity(21333, "aac"), 768u);      // 375 packets: the floor
    EXPECT_EQ(audioPacketCapacity(5000, "pcm_s16le"), 1600u);
    EXPECT_EQ(audioPacketCapacity(0, "truehd"), 9604u);      // 833 µs assumed
    EXPECT_EQ(audioPacketCapacity(-5, "mlp"), 9604u);
    EXPECT_EQ(audioPacketCapacity(100, "flac"), 16384u);     // the ceiling
}

TEST(SessionQueueSizing, AResumePositionIsFoldedOnlyInsideTheFile) {
    // Inside: targets at the start, held two frames before the end.
    FoldedStart f = foldedStart(5.0, 60.0, 40000, 0);
    EXPECT_TRUE(f.folded);
    EXPECT_DOUBLE_EQ(f.activeStartSeconds, 5.0);
    EXPECT_EQ(f.audioNextPtsUs, 5000000);
    EXPECT_EQ(f.displayTargetUs, 5000000);
    // Near the beginning or within a second of the end: no fold, audio at the stream's start.
    for (double s : {0.0, 0.5, 59.0, 70.0}) {
        f = foldedStart(s, 60.0, 40000, 120000);
        EXPECT_FALSE(f.folded) << s;
        EXPECT_EQ(f.audioNextPtsUs, 120000) << s;
        EXPECT_EQ(f.displayTargetUs, -1) << s;
    }
    EXPECT_EQ(foldedStart(1.0, 0, 40000, -7).audioNextPtsUs, 0);  // unknown duration; negative start counts as 0
    // A huge frame interval keeps the target at or after 0.
    EXPECT_EQ(foldedStart(1.0, 3.0, 10000000, 0).displayTargetUs, 0);
}

}  // namespace
