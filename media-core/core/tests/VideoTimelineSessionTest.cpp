// Two transport stream recordings joined byte-wise, the second's clock
// starting over, played by the engine's real components: the decode thread
// maps the video's reset onto the continuous timeline as the audio thread
// maps the sound's, so the picture neither stalls nor runs ahead of the sound.
#include "CoreTestFixture.hpp"

#include "RealDecodingComponents.hpp"

#include "platform/AudioHardware.hpp"
#include "platform/DisplayLink.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace coretest {
namespace {

class TickingHostView : public QXHeadlessHostView {
public:
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override {
        return platform::makeGridDisplayLink(60.0, std::move(onTick));
    }
};

// Where the first video key packet at least `seconds` after the first video
// packet starts, and that packet's distance from the first in µs.
struct Cut {
    std::int64_t pos = -1;
    std::int64_t spanUs = 0;
};
Cut keyPacketAfter(const std::filesystem::path& path, double seconds) {
    Cut cut;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.string().c_str(), nullptr, nullptr) < 0) return cut;
    const int stream = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    std::int64_t first = AV_NOPTS_VALUE;
    while (stream >= 0 && pkt && cut.pos < 0 && av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == stream && pkt->pts != AV_NOPTS_VALUE) {
            const std::int64_t us = av_rescale_q(pkt->pts, ctx->streams[stream]->time_base, AVRational{1, 1000000});
            if (first == AV_NOPTS_VALUE) first = us;
            if ((pkt->flags & AV_PKT_FLAG_KEY) && us - first >= static_cast<std::int64_t>(seconds * 1e6))
                cut = {pkt->pos, us - first};
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return cut;
}

TEST_F(CoreTest, JoinedTransportStreamsWhoseClockRestartsPlayOnContinuously) {
    // The first 4 s of the recording, then the whole recording again: at the
    // join every time goes back by 4 s.
    const auto whole = brimlo::testing::fixturePath("h264_aac_30s.ts");
    const Cut cut = keyPacketAfter(whole, 4.0);
    ASSERT_GT(cut.pos, 0);
    ASSERT_EQ(cut.pos % 188, 0);
    const auto bytes = brimlo::testing::readFile(whole);
    std::vector<std::uint8_t> joined(bytes.begin(), bytes.begin() + cut.pos);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    const auto path = scratch.path() / "joined.ts";
    brimlo::testing::writeFile(path, joined);

    platform::AudioHardware::shared().forceNullOutput();
    auto core = qx::makePlayerCoreForTesting(std::make_shared<TickingHostView>(), false,
                                             std::make_shared<qx::RealDecodingComponents>());
    core->setDelegate(delegate);
    ASSERT_TRUE(openAndSettle(*core, path));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& damage = qx::damageEvidenceForTesting(*core);
    auto& mediaClock = qx::mediaClockForTesting(*core);

    // The position follows the pictures shown; watched on every turn of the main loop.
    std::vector<double> positions;
    const double past = static_cast<double>(cut.spanUs) / 1e6 + 3.0;
    const bool reached = loop.runUntil(
        [&] {
            positions.push_back(core->position());
            return positions.back() > past;
        },
        std::chrono::seconds(40));
    ASSERT_TRUE(reached) << "stalled at " << positions.back() << " s";
    // From 1 s on, well before the join: what the start-up shows (on a slow
    // machine the clock's time until the first pictures catch up) is not this
    // test's business.
    double worstBack = 0, worstAhead = 0;
    std::size_t first = 0;
    while (first < positions.size() && positions[first] < 1.0) ++first;
    for (std::size_t i = first + 1; i < positions.size(); ++i) {
        worstBack = std::max(worstBack, positions[i - 1] - positions[i]);
        worstAhead = std::max(worstAhead, positions[i] - positions[i - 1]);
    }
    EXPECT_LT(worstBack, 0.001) << "the picture went back in time";
    EXPECT_LT(worstAhead, 1.0) << "the picture skipped ahead";
    // Both sides mapped the reset; each to where its own stream of the first
    // recording ended (the sound is muxed up to 0.7 s apart from the picture).
    const std::int64_t video = damage.epochOffsetUs(true);
    EXPECT_NEAR(static_cast<double>(video), static_cast<double>(cut.spanUs), 100000.0);
    EXPECT_NEAR(static_cast<double>(damage.epochOffsetUs(false)), static_cast<double>(video), 750000.0);
    // The sound's clock and the picture agree.
    const double clock = static_cast<double>(mediaClock.approxMediaNowUs()) / 1e6;
    EXPECT_NEAR(core->position(), clock, 0.5);
    core->stop();
}

}  // namespace
}  // namespace coretest
