// Damaged files played with the engine's real components: the hardware-path
// stand-in fails damaged pictures as a hardware decoder does, and the decode
// thread's fallback lane or the reopen on another video track keeps the
// picture going.
#include "CoreTestFixture.hpp"

#include "core/session/RealCoreComponents.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdlib>

namespace coretest {
namespace {

struct VideoSample {
    std::int64_t pos = -1;
    int size = 0;
    bool key = false;
};

// The video samples of a file in decode order (stream 0 unless told).
std::vector<VideoSample> videoSamples(const std::filesystem::path& path, int stream = 0) {
    std::vector<VideoSample> out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.string().c_str(), nullptr, nullptr) < 0) return out;
    AVPacket* pkt = av_packet_alloc();
    while (pkt && av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == stream) out.push_back({pkt->pos, pkt->size, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

// Overwrites bytes [from, from + count) with a fixed noise pattern.
void garble(std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
    std::uint32_t x = 0x9E3779B9u;
    for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        bytes[i] = static_cast<std::uint8_t>(x);
    }
}

class DecoderFallbackSession : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> makeRealCore() {
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, true, qx::makeRealCoreComponents());
        core->setDelegate(delegate);
        return core;
    }
    // Plays a file to its end; the pictures the decode thread queued.
    std::int64_t picturesToTheEnd(const std::filesystem::path& path) {
        auto core = makeRealCore();
        EXPECT_TRUE(openAndSettle(*core, path));
        EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
        EXPECT_TRUE(loop.runUntil([&] { return core->state() == S::QXPlayerStateEnded; }, std::chrono::seconds(40)));
        const std::int64_t pictures = qx::innerForTesting(*core).video().decodedFrames();
        core->stop();
        return pictures;
    }
};

TEST_F(DecoderFallbackSession, ACutInsideMidGopSamplesPlaysToTheEndWithMorePicturesThanWithoutTheLane) {
    // The second sample of GOPs 2 and 4 (a reference picture) loses the back
    // half of its slice data: the hardware path fails it and every picture
    // after it in its GOP. The first damaged GOP arms the lane; the second is
    // replayed into software, which conceals.
    const auto path = scratch.copyOf("h264_aac_6s.mp4");
    const auto samples = videoSamples(path);
    ASSERT_GT(samples.size(), 100u);
    auto bytes = brimlo::testing::readFile(path);
    int keys = 0, damaged = 0;
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        if (!samples[i].key || (++keys != 2 && keys != 4)) continue;
        const VideoSample& s = samples[i + 1];
        ASSERT_GE(s.pos, 0);
        garble(bytes, static_cast<std::size_t>(s.pos) + static_cast<std::size_t>(s.size) / 2,
               static_cast<std::size_t>(s.size) / 2);
        ++damaged;
    }
    ASSERT_EQ(damaged, 2);
    brimlo::testing::writeFile(path, bytes);

    ::setenv("QX_RESILIENT", "0", 1);  // dry run: damage is noted, nothing switches
    const std::int64_t without = picturesToTheEnd(path);
    ::unsetenv("QX_RESILIENT");
    const std::int64_t with = picturesToTheEnd(path);
    EXPECT_GT(with, without + 10) << "the replayed GOP shows its pictures";
    EXPECT_LE(with, static_cast<std::int64_t>(samples.size()));
}

TEST_F(DecoderFallbackSession, AFirstVideoTrackThatNeverDecodesReopensOnceOnTheSecond) {
    // two_video.mkv: the first track's only frame is garbled (its size and
    // parameter sets stay), the second track plays.
    const auto path = scratch.copyOf("two_video.mkv");
    const auto samples = videoSamples(path, 0);
    ASSERT_EQ(samples.size(), 1u);
    auto bytes = brimlo::testing::readFile(path);
    garble(bytes, static_cast<std::size_t>(samples[0].pos), static_cast<std::size_t>(samples[0].size));
    brimlo::testing::writeFile(path, bytes);

    auto core = makeRealCore();
    int openings = 0;
    delegate->onState = [&](QXPlayerCore&, QXPlayerState state) {
        if (state == S::QXPlayerStateOpening) ++openings;
    };
    ASSERT_TRUE(openAndSettle(*core, path));
    auto& inner = qx::innerForTesting(*core);
    ASSERT_TRUE(loop.runUntil([&] { return openings == 2 && core->state() == S::QXPlayerStatePlaying &&
                                           inner.video().decodedFrames() > 0; },
                              std::chrono::seconds(30)));
    // Pictures now: the first track never gave one.
    // The second track plays to the end without asking again.
    ASSERT_TRUE(loop.runUntil([&] { return core->state() == S::QXPlayerStateEnded; }, std::chrono::seconds(30)));
    EXPECT_EQ(openings, 2);
    EXPECT_EQ(delegate->failures(), 0);
}

TEST_F(DecoderFallbackSession, ASingleVideoTrackThatNeverDecodesAsksOnceAndFallsBackOnItsAudio) {
    // Every video sample garbled: no other track to go to, the request is
    // not repeated, and the audio plays on.
    const auto path = scratch.copyOf("h264_aac_6s.mp4");
    auto bytes = brimlo::testing::readFile(path);
    for (const VideoSample& s : videoSamples(path))
        garble(bytes, static_cast<std::size_t>(s.pos), static_cast<std::size_t>(s.size));
    brimlo::testing::writeFile(path, bytes);
    auto core = makeRealCore();
    int openings = 0;
    delegate->onState = [&](QXPlayerCore&, QXPlayerState state) {
        if (state == S::QXPlayerStateOpening) ++openings;
    };
    ASSERT_TRUE(openAndSettle(*core, path));
    auto& inner = qx::innerForTesting(*core);
    ASSERT_TRUE(loop.runUntil([&] { return inner.videoTrackGivenUp() || core->state() == S::QXPlayerStateFailed; },
                              std::chrono::seconds(30)));
    EXPECT_TRUE(inner.alternateVideoTrackRequested());
    // At most the one software reopen of the file; never one for another track.
    EXPECT_LE(openings, 2);
}

}  // namespace
}  // namespace coretest
