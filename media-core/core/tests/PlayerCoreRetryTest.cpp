#include "CoreTestFixture.hpp"

#include "platform/MainExecutor.hpp"

#include <algorithm>

namespace coretest {
namespace {

// two_video.mkv with its first video track made sizeless: no width and height
// in the track header and its only frame moved to the second track, so stream
// analysis cannot find a size either.
std::filesystem::path sizelessFirstTrack(const brimlo::testing::ScratchDir& scratch) {
    const auto path = scratch.copyOf("two_video.mkv");
    auto bytes = brimlo::testing::readFile(path);
    auto replace = [&](std::vector<std::uint8_t> from, std::vector<std::uint8_t> to) {
        auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
        EXPECT_NE(it, bytes.end());
        if (it != bytes.end()) std::copy(to.begin(), to.end(), it);
    };
    replace({0xB0, 0x82, 0x01, 0x40}, {0xB0, 0x82, 0x00, 0x00});  // PixelWidth 320 -> 0
    replace({0xBA, 0x81, 0xF0}, {0xBA, 0x81, 0x00});              // PixelHeight 240 -> 0
    // The first SimpleBlock of track 1 (ID 0xA3, one-byte size... eight-byte
    // sizes, track number 0x81, keyframe flags) goes to track 2.
    for (std::size_t i = 0; i + 12 < bytes.size(); ++i) {
        if (bytes[i] != 0xA3) continue;
        int len = 1;
        while (len <= 8 && !(bytes[i + 1] & (0x80 >> (len - 1)))) ++len;
        if (len > 8) continue;
        const std::size_t track = i + 1 + len;
        if (bytes[track] == 0x81 && bytes[track + 3] == 0x80) {
            bytes[track] = 0x82;
            break;
        }
    }
    brimlo::testing::writeFile(path, bytes);
    return path;
}

TEST_F(CoreTest, ASizelessFirstVideoTrackReopensWithTheNextOneAtTheRequestedStart) {
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    delegate->events.clear();

    // The retry's own open sets the position to the start it reopens at; read
    // it on the main thread's next turn after the retry announced opening.
    int openings = 0;
    double retryStart = -1;
    delegate->onState = [&](QXPlayerCore& c, QXPlayerState state) {
        if (state == S::QXPlayerStateOpening && ++openings == 2)
            platform::postToMain([&] { retryStart = c.position(); });
    };
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(sizelessFirstTrack(scratch).string()), 0.8, nullptr));
    ASSERT_TRUE(loop.runUntil([&] { return openings == 2 && core->state() != S::QXPlayerStateOpening; },
                              std::chrono::seconds(20)));
    EXPECT_EQ(delegate->states(), (std::vector<S>{S::QXPlayerStateIdle, S::QXPlayerStateOpening, S::QXPlayerStateIdle,
                                                  S::QXPlayerStateOpening, S::QXPlayerStatePlaying}));
    EXPECT_EQ(delegate->failures(), 0);
    EXPECT_EQ(core->mediaStatus().videoInfo().width, 160);  // the second track plays
    // The retry reopened at this open's start, not at what the previous file left.
    EXPECT_EQ(retryStart, 0.8);
}

}  // namespace
}  // namespace coretest
