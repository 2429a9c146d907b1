// The broken reorder probe on real files: an MP4 whose H.264 has B-frames
// but whose composition offsets are gone ('ctts' renamed) is found broken and
// reopened once in software with frame times one interval apart; one without
// B-frames is acquitted; a stop ends the probe.
#include "CoreTestFixture.hpp"

#include "RealDecodingComponents.hpp"

#include "core/session/PlayerCoreInner.hpp"
#include "core/session/ReopenDecisions.hpp"
#include "core/threads/BrokenReorderProbe.hpp"
#include "platform/AudioHardware.hpp"
#include "platform/DisplayLink.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <string>

namespace coretest {
namespace {

// A copy of the fixture whose 'ctts' box is renamed 'free': every sample's
// presentation time is its decode time, as in files written without offsets.
std::filesystem::path withoutCompositionOffsets(const brimlo::testing::ScratchDir& scratch, const char* fixture) {
    const auto path = scratch.copyOf(fixture);
    auto bytes = brimlo::testing::readFile(path);
    const std::string tag = "ctts";
    auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    EXPECT_NE(at, bytes.end()) << fixture << " has composition offsets";
    if (at != bytes.end()) std::copy_n("free", 4, at);
    EXPECT_EQ(std::search(at, bytes.end(), tag.begin(), tag.end()), bytes.end()) << "one video track";
    brimlo::testing::writeFile(path, bytes);
    return path;
}

// What the demux thread hands the probe: the video stream's codec and
// configuration and its first key packet.
qx::ReorderProbeInput probeInput(const std::filesystem::path& path) {
    qx::ReorderProbeInput in;
    in.path = path.string();
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, in.path.c_str(), nullptr, nullptr) < 0) return in;
    const int stream = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    if (stream >= 0 && pkt) {
        const AVCodecParameters* par = ctx->streams[stream]->codecpar;
        in.codecId = par->codec_id;
        if (par->extradata) in.extradata.assign(par->extradata, par->extradata + par->extradata_size);
        while (in.packet.empty() && av_read_frame(ctx, pkt) >= 0) {
            if (pkt->stream_index == stream && (pkt->flags & AV_PKT_FLAG_KEY))
                in.packet.assign(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return in;
}

TEST(BrokenReorderProbe, Verdicts) {
    brimlo::testing::ScratchDir scratch;
    const qx::ReorderProbeInput broken = probeInput(withoutCompositionOffsets(scratch, "h264_aac_30s.mp4"));
    const qx::ReorderProbeInput plain = probeInput(brimlo::testing::fixturePath("carve_h264.mp4"));
    ASSERT_FALSE(broken.packet.empty());
    ASSERT_FALSE(plain.packet.empty());
    qx::ReorderProbeInput missing = broken;
    missing.path = (scratch.path() / "gone.mp4").string();
    qx::ReorderProbeInput noConfig = broken;
    noConfig.extradata.clear();
    noConfig.packet.assign(16, 0);

    struct Case {
        const char* name;
        const qx::ReorderProbeInput* input;
        bool cancelled;
        std::int64_t budgetUs;
        bool depthAtLeastOne, opened, bFrame, interrupted;
    };
    const Case cases[] = {
        {"B-frames without composition offsets", &broken, false, qx::kReorderProbeBudgetUs, true, true, true, false},
        {"no B-frames declared: acquitted without reading the file", &plain, false, qx::kReorderProbeBudgetUs, false,
         false, false, false},
        {"the file is gone: acquitted", &missing, false, qx::kReorderProbeBudgetUs, true, false, false, false},
        {"the early packet does not decode: acquitted", &noConfig, false, qx::kReorderProbeBudgetUs, false, false,
         false, false},
        // The stop of the open: the file is not even read, whatever time is left.
        {"cancelled", &broken, true, qx::kReorderProbeBudgetUs, true, false, false, true},
        {"out of time", &broken, false, 0, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        const qx::ReorderProbeVerdict v = qx::probeBrokenReorder(
            *c.input,
            [&] {
                ++asked;
                return c.cancelled;
            },
            c.budgetUs);
        EXPECT_EQ(v.declaredDepth >= 1, c.depthAtLeastOne) << v.declaredDepth;
        EXPECT_EQ(v.fileOpened, c.opened);
        EXPECT_EQ(v.bFrameFound, c.bFrame);
        EXPECT_EQ(v.broken(), c.bFrame);
        EXPECT_EQ(v.interrupted, c.interrupted);
        EXPECT_LE(v.packetsDecoded, qx::kReorderProbeMaxPackets);
        if (c.cancelled) {
            EXPECT_EQ(asked, 1) << "the cancellation ends the probe at its first question";
        }
    }
}

// A view whose display link ticks in real time, so pictures are taken from the queue.
class TickingHostView : public QXHeadlessHostView {
public:
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override {
        return platform::makeGridDisplayLink(60.0, std::move(onTick));
    }
};

class BrokenReorderSession : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> makeRealCore() {
        platform::AudioHardware::shared().forceNullOutput();
        auto core = qx::makePlayerCoreForTesting(std::make_shared<TickingHostView>(), false,
                                                 std::make_shared<qx::RealDecodingComponents>());
        delegate->onState = [this](QXPlayerCore&, QXPlayerState state) {
            if (state == S::QXPlayerStateOpening) ++openings;
        };
        core->setDelegate(delegate);
        return core;
    }
    // The times of the pictures waiting in the frame queue, in order.
    static std::vector<std::int64_t> queuedTimes(QXPlayerCore& core) {
        return qx::videoPipelineForTesting(core).frames().peekFirst<std::int64_t>(
            64, [](const qx::DecodedFrame& f) { return f.ptsUs; });
    }
    int openings = 0;
};

TEST_F(BrokenReorderSession, BFramesWithoutCompositionOffsetsReopenOnceWithRestampedTimes) {
    const auto path = withoutCompositionOffsets(scratch, "h264_aac_30s.mp4");
    auto core = makeRealCore();
    ASSERT_TRUE(openAndSettle(*core, path));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& reopen = qx::reopenDecisionsForTesting(*core);
    // 48 video packets with equal times, the probe, the reopen.
    ASSERT_TRUE(loop.runUntil([&] { return openings == 2 && core->state() == S::QXPlayerStatePlaying; },
                              std::chrono::seconds(30)));
    EXPECT_TRUE(reopen.sessionForcesSoftware());
    EXPECT_TRUE(reopen.sessionRestampsFrameTimes());
    // The reopened session does not probe again.
    const auto probe = reopen.reorderProbeForTesting();
    // The pictures waiting to be shown, as one snapshot of the queue.
    std::vector<std::int64_t> times;
    ASSERT_TRUE(loop.runUntil(
        [&] {
            times = queuedTimes(*core);
            return times.size() >= 4;
        },
        std::chrono::seconds(20)));
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_EQ(times[i] - times[i - 1], 40000) << "picture " << i << " of the queue";
    loop.runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(openings, 2) << "one reopen";
    EXPECT_EQ(reopen.reorderProbeForTesting(), probe);
    core->stop();
}

TEST_F(BrokenReorderSession, EqualTimesWithoutBFramesAreAcquitted) {
    auto core = makeRealCore();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("carve_h264.mp4")));
    auto& reopen = qx::reopenDecisionsForTesting(*core);
    ASSERT_TRUE(loop.runUntil([&] { return reopen.reorderProbeForTesting() && reopen.reorderProbeForTesting()->finished; },
                              std::chrono::seconds(20)));
    loop.runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(openings, 1);
    EXPECT_FALSE(reopen.sessionRestampsFrameTimes());
    core->stop();
}

TEST_F(BrokenReorderSession, AStopEndsTheProbeAndItsVerdictIsNotApplied) {
    const auto path = withoutCompositionOffsets(scratch, "h264_aac_30s.mp4");
    auto core = makeRealCore();
    ASSERT_TRUE(openAndSettle(*core, path));
    auto& reopen = qx::reopenDecisionsForTesting(*core);
    ASSERT_TRUE(loop.runUntil([&] { return reopen.reorderProbeForTesting() != nullptr; }, std::chrono::seconds(20)));
    const auto probe = reopen.reorderProbeForTesting();
    core->stop();
    EXPECT_TRUE(probe->cancelled);
    ASSERT_TRUE(loop.runUntil([&] { return probe->finished.load(); }, std::chrono::seconds(20)));
    loop.runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(openings, 1) << "no reopen after the stop";
    EXPECT_NE(core->state(), S::QXPlayerStatePlaying);
}

}  // namespace
}  // namespace coretest
