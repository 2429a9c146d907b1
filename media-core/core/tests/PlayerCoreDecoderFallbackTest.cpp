// Damaged files played with the engine's real components: the hardware-path
// stand-in fails damaged pictures as a hardware decoder does, and the decode
// thread's fallback lane or the reopen on another video track keeps the
// picture going.
#include "CoreTestFixture.hpp"

#include "RealDecodingComponents.hpp"

#include "core/session/RealCoreComponents.hpp"
#include "platform/AudioHardware.hpp"
#include "platform/Bundle.hpp"
#include "platform/DisplayLink.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdlib>
#include <string>

namespace coretest {
namespace {

struct VideoSample {
    std::int64_t pos = -1;  // where the demuxer says the sample is (MP4: its bytes)
    int size = 0;
    bool key = false;
    std::vector<std::uint8_t> head;  // its first bytes
};

// The video samples of a file in decode order (stream 0 unless told).
std::vector<VideoSample> videoSamples(const std::filesystem::path& path, int stream = 0) {
    std::vector<VideoSample> out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.string().c_str(), nullptr, nullptr) < 0) return out;
    AVPacket* pkt = av_packet_alloc();
    while (pkt && av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == stream)
            out.push_back({pkt->pos, pkt->size, (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                           std::vector<std::uint8_t>(pkt->data, pkt->data + std::min(pkt->size, 16))});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

// The pictures the hardware-path decoder alone gives for a file's first
// stream (no fallback lane, no rebuild): what playback showed before either.
std::int64_t hardwarePathPictures(const std::filesystem::path& path) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.string().c_str(), nullptr, nullptr) < 0) return -1;
    std::int64_t pictures = -1;
    auto decoder = qx::makeRealCoreComponents()->makeHardwareVideoDecoder();
    AVPacket* pkt = av_packet_alloc();
    if (avformat_find_stream_info(ctx, nullptr) >= 0 && decoder && pkt &&
        decoder->setup(ctx->streams[0]->codecpar, ctx->streams[0]->time_base.num, ctx->streams[0]->time_base.den) == 0) {
        pictures = 0;
        while (av_read_frame(ctx, pkt) >= 0) {
            if (pkt->stream_index == 0 && decoder->decodePacket(pkt).buffer) ++pictures;
            av_packet_unref(pkt);
        }
        for (int i = 0; i < 64 && decoder->decodePacket(nullptr).buffer; ++i) ++pictures;
        decoder->shutdown();
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return pictures;
}

// Overwrites bytes [from, from + count) with a fixed noise pattern.
void garble(std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
    std::uint32_t x = 0x9E3779B9u;
    for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        bytes[i] = static_cast<std::uint8_t>(x);
    }
}

// Where a sample's bytes begin in the file: at or shortly after the position
// the demuxer gives (Matroska's is the block's, before its header); npos when
// they are not found.
std::size_t sampleOffset(const std::vector<std::uint8_t>& bytes, const VideoSample& s) {
    const std::size_t from = static_cast<std::size_t>(s.pos);
    for (std::size_t at = from; at < from + 64 && at + s.head.size() <= bytes.size(); ++at)
        if (std::equal(s.head.begin(), s.head.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) return at;
    return std::string::npos;
}

// A view whose display link ticks in real time, so pictures are taken from the queue.
class TickingHostView : public QXHeadlessHostView {
public:
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override {
        return platform::makeGridDisplayLink(60.0, std::move(onTick));
    }
};

// Records the media information's decoder row each time the core says its decoder changed.
class DecoderRowDelegate : public RecordingDelegate {
public:
    void playerCoreDidChangeDecoder(QXPlayerCore& core) override {
        rows.push_back(core.mediaStatus().mediaInfo()[platform::localizedString("media.decoder")]);
    }
    std::vector<std::string> rows;
};

class DecoderFallbackSession : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> makeRealCore() {
        platform::AudioHardware::shared().forceNullOutput();
        auto core = qx::makePlayerCoreForTesting(std::make_shared<TickingHostView>(), false,
                                                 std::make_shared<qx::RealDecodingComponents>());
        core->setDelegate(delegate);
        return core;
    }
    // Plays a file to its end; the pictures the decode thread queued.
    std::int64_t picturesToTheEnd(const std::filesystem::path& path) {
        auto core = makeRealCore();
        EXPECT_TRUE(openAndSettle(*core, path));
        EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
        EXPECT_TRUE(loop.runUntil([&] { return core->state() == S::QXPlayerStateEnded; }, std::chrono::seconds(40)));
        const std::int64_t pictures = qx::videoPipelineForTesting(*core).decodedFrames();
        core->stop();
        return pictures;
    }
};

TEST_F(DecoderFallbackSession, ACutInsideMidGopSamplesPlaysToTheEndWithMorePicturesThanWithoutTheLane) {
    // The second sample of GOPs 2 and 4 (a reference picture) is cut half
    // way through its slice data: the hardware path fails it and every picture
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
        // The NAL unit ends half way: zeros from there on.
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(s.pos + s.size / 2), s.size - s.size / 2, 0);
        ++damaged;
    }
    ASSERT_EQ(damaged, 2);
    brimlo::testing::writeFile(path, bytes);

    const std::int64_t before = hardwarePathPictures(path);
    ASSERT_GT(before, 0);
    ASSERT_LT(before, static_cast<std::int64_t>(samples.size()) - 20) << "the hardware path fails the damaged GOPs";
    auto rows = std::make_shared<DecoderRowDelegate>();
    delegate = rows;
    const std::int64_t with = picturesToTheEnd(path);
    EXPECT_GT(with, before + 10) << "the replayed GOP shows its pictures";
    // The decoder row follows the replacement: the software decoder's name.
    const std::string software = qx::makeRealCoreComponents()->makeSoftwareVideoDecoder()->decoderName();
    ASSERT_FALSE(rows->rows.empty());
    EXPECT_EQ(rows->rows.front(), software.empty() ? platform::localizedString("media.value.none") : software);
    EXPECT_LE(with, static_cast<std::int64_t>(samples.size()));
}

TEST_F(CoreTest, AnUndecodableVideoTrackReopensTheFileOnceOnAnotherTrack) {
    auto core = makeCore();
    // The reopen's own open sets the position to where it reopens; read it
    // on the main thread's next turn after it announced opening.
    int openings = 0;
    double reopenedAt = -1;
    delegate->onState = [&](QXPlayerCore& c, QXPlayerState state) {
        if (state == S::QXPlayerStateOpening && ++openings == 2)
            platform::postToMain([&] { reopenedAt = c.position(); });
    };
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("two_video.mkv"), 0.5));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& reports = qx::statusReportsForTesting(*core);
    auto& signals = qx::sharedSignalsForTesting(*core);
    const double position = core->position();
    bool pending = true;
    EXPECT_TRUE(reports.requestAlternateVideoTrack("test", &pending));
    EXPECT_FALSE(pending);
    EXPECT_FALSE(reports.requestAlternateVideoTrack("test", nullptr)) << "once per session";
    ASSERT_TRUE(loop.runUntil([&] { return openings == 2 && core->state() != S::QXPlayerStateOpening; },
                              std::chrono::seconds(20)));
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_DOUBLE_EQ(reopenedAt, position) << "at the position";
    // The new session may ask again; the exclusion accumulates, so no track is left.
    EXPECT_FALSE(signals.videoAltRetryRequested.load());
    EXPECT_FALSE(reports.requestAlternateVideoTrack("test", nullptr));
    loop.runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(openings, 2);

    // A single video track: no, and never asked again in that session.
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    EXPECT_FALSE(reports.requestAlternateVideoTrack("test", nullptr));
    EXPECT_TRUE(signals.videoAltRetryRequested.load());
}

TEST_F(DecoderFallbackSession, AFileWhoseFirstVideoTrackIsGarbledPlaysItsSecond) {
    // two_video.mkv: stream 0 a 320x240 track, stream 1 a 160x120 one. Every
    // sample of the first garbled: the decode thread fails it, the session
    // asks for another track once, and the file reopens on stream 1.
    const auto path = scratch.copyOf("two_video.mkv");
    auto bytes = brimlo::testing::readFile(path);
    const auto first = videoSamples(path, 0);
    ASSERT_FALSE(first.empty());
    for (const VideoSample& s : first) {
        // The block's own header stays: the demuxer still hands the sample
        // to the first track. Its first NAL unit keeps its length and header.
        const std::size_t at = sampleOffset(bytes, s);
        ASSERT_NE(at, std::string::npos);
        garble(bytes, at + 5, static_cast<std::size_t>(s.size) - 5);
    }
    brimlo::testing::writeFile(path, bytes);
    auto core = makeRealCore();
    int openings = 0;
    delegate->onState = [&](QXPlayerCore&, QXPlayerState state) {
        if (state == S::QXPlayerStateOpening) ++openings;
    };
    ASSERT_TRUE(openAndSettle(*core, path));
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    EXPECT_EQ(core->mediaStatus().videoInfo().width, 320);
    ASSERT_TRUE(loop.runUntil([&] { return openings == 2 && core->state() == S::QXPlayerStatePlaying; },
                              std::chrono::seconds(30)));
    EXPECT_EQ(core->mediaStatus().videoInfo().width, 160) << "the second video track";
    ASSERT_TRUE(loop.runUntil([&] { return core->state() == S::QXPlayerStateEnded; }, std::chrono::seconds(30)));
    EXPECT_GT(videoPipeline.decodedFrames(), 30);
    EXPECT_EQ(openings, 2);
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
    auto& signals = qx::sharedSignalsForTesting(*core);
    ASSERT_TRUE(loop.runUntil([&] { return qx::videoTrackGivenUpForTesting(*core) || core->state() == S::QXPlayerStateFailed; },
                              std::chrono::seconds(30)));
    EXPECT_TRUE(signals.videoAltRetryRequested.load());
    // At most the one software reopen of the file; never one for another track.
    EXPECT_LE(openings, 2);
}

}  // namespace
}  // namespace coretest
