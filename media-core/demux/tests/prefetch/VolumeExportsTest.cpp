// The recent-file warmer's exports: the volume heartbeat and the speculative
// open warm-up.
#include "PrefetchFixture.hpp"

#include "BrimloPlayerZovudArod/QXVolumeWarmUp.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

namespace {

TEST(VolumeHeartbeat, AnswersForArgumentsAndVolumes) {
    const std::string fixture = brimlo::testing::fixturePath("h264_aac.mp4").string();
    EXPECT_EQ(QXVolumeHeartbeatBeat(nullptr, 1000, nullptr), -1);
    EXPECT_EQ(QXVolumeHeartbeatBeat(fixture.c_str(), 0, nullptr), -1);
    EXPECT_EQ(QXVolumeHeartbeatBeat(fixture.c_str(), 1000, nullptr), -1);  // a local volume

    qxtest::RemoteVolumeScope remote(true);
    brimlo::testing::ScratchDir dir;
    const auto empty = dir.path() / "empty.mp4";
    brimlo::testing::writeFile(empty, {});
    EXPECT_EQ(QXVolumeHeartbeatBeat(empty.c_str(), 1000, nullptr), -2);
    EXPECT_EQ(QXVolumeHeartbeatBeat((dir.path() / "missing.mp4").c_str(), 1000, nullptr), -2);
    EXPECT_EQ(QXVolumeHeartbeatBeat(dir.path().c_str(), 1000, nullptr), -2);  // not a regular file

    // A long interval: the second beat on the same volume is throttled but still names the device.
    const auto copy = dir.copyOf("h264_aac.mp4");
    std::int32_t device = 0;
    const std::int32_t first = QXVolumeHeartbeatBeat(copy.c_str(), 3600 * 1000, &device);
    EXPECT_TRUE(first == 1 || first == 0);  // another test may have touched this volume
    EXPECT_NE(device, 0);
    std::int32_t again = 0;
    EXPECT_EQ(QXVolumeHeartbeatBeat(copy.c_str(), 3600 * 1000, &again), 0);
    EXPECT_EQ(again, device);
}

int alwaysYield(void*) { return 1; }

TEST(SpeculativeOpenWarm, ReadsMatroskaAndMp4Only) {
    const std::string mp4 = brimlo::testing::fixturePath("h264_aac.mp4").string();
    const std::string mkv = brimlo::testing::fixturePath("h264_flac.mkv").string();
    const std::string ts = brimlo::testing::fixturePath("h264_aac.ts").string();
    EXPECT_EQ(QXSpeculativeOpenWarm(nullptr, nullptr, nullptr, 0, 1), -1);
    EXPECT_EQ(QXSpeculativeOpenWarm("/nonexistent/file.mp4", nullptr, nullptr, 0, 1), -1);
    EXPECT_EQ(QXSpeculativeOpenWarm(ts.c_str(), nullptr, nullptr, 0, 1), -3);
    EXPECT_GT(QXSpeculativeOpenWarm(mp4.c_str(), nullptr, nullptr, 0.4, 1.0), 0);
    EXPECT_GT(QXSpeculativeOpenWarm(mkv.c_str(), nullptr, nullptr, 1.0, 0.5), 0);
    // Audio only: no video stream, nothing read.
    const std::string audio = brimlo::testing::fixturePath("opus.opus").string();
    EXPECT_EQ(QXSpeculativeOpenWarm(audio.c_str(), nullptr, nullptr, 0, 1), -3);
    // A caller that always yields gets nothing (the open itself gives way too).
    EXPECT_LE(QXSpeculativeOpenWarm(mp4.c_str(), alwaysYield, nullptr, 0, 1), 0);
}

}  // namespace
