// The backward random-access scan on transport streams made for it: a 12 s
// clip with keyframes 10 s apart (at 0 s and 10 s) shows the window growth,
// the limits, the fallback to the head and the abort.
#include "thumbnails/TsRapScan.hpp"

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

namespace {

struct Input {
    AVFormatContext* ctx = nullptr;
    int stream = -1;
    std::int64_t startUs = 0;
    explicit Input(const char* name) {
        const std::string path = brimlo::testing::fixturePath(name).string();
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return;
        avformat_find_stream_info(ctx, nullptr);
        stream = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        startUs = av_rescale_q(ctx->streams[stream]->start_time, ctx->streams[stream]->time_base, AVRational{1, 1'000'000});
    }
    ~Input() { avformat_close_input(&ctx); }
};

constexpr std::int64_t kSecond = 1'000'000;
// The clip's first keyframe follows the first picture's reorder delay.
constexpr std::int64_t kSlackUs = 100'000;

}  // namespace

TEST(TsRapScanTest, WindowsGrowThreefoldBackToTheFloorAndTakeTheLastKeyframeBeforeTheTarget) {
    Input in("thumb_sparse_gop.ts");
    ASSERT_GE(in.stream, 0);
    struct Case {
        const char* what;
        std::int64_t targetAfterStartUs;
        std::int64_t estimateUs;
        std::int64_t expectedKeyAfterStartUs;
        std::size_t windows;
        bool reachedFloor;
    } cases[] = {
        // 2.5 s, 7.5 s back, then the floor (from the head).
        {"no estimate, key 9.5 s back", 9'500'000, 0, 0, 3, true},
        // 1 s estimate: one window of 2.5 s holds the keyframe at 10 s.
        {"estimate, key close before", 10'300'000, kSecond, 10 * kSecond, 1, false},
        // The first window reaches the floor at once.
        {"target 1 s after the floor", kSecond, 0, 0, 1, true},
    };
    for (const Case& c : cases) {
        std::int64_t estimate = c.estimateUs;
        const qx::QXTsRapScanResult r = qx::qxTsRapScanBackward(in.ctx, in.stream, in.startUs + c.targetAfterStartUs,
                                                                in.startUs, qx::QXTsRapLimits{}, &estimate, nullptr, nullptr);
        ASSERT_GE(r.keyPos, 0) << c.what;
        ASSERT_NE(r.keyPacket.get(), nullptr) << c.what;
        EXPECT_NEAR(static_cast<double>(r.keyTimeUs - in.startUs), static_cast<double>(c.expectedKeyAfterStartUs),
                    kSlackUs) << c.what;
        EXPECT_LE(r.keyTimeUs, in.startUs + c.targetAfterStartUs) << c.what;
        EXPECT_EQ(r.windows.size(), c.windows) << c.what;
        EXPECT_EQ(r.reachedFloor, c.reachedFloor) << c.what;
        EXPECT_FALSE(r.fromHead) << c.what;
        EXPECT_FALSE(r.capped) << c.what;
        EXPECT_FALSE(r.keyframes.empty()) << c.what;
        EXPECT_GT(r.bytesRead, 0) << c.what;
    }
}

TEST(TsRapScanTest, LimitsFallBackToTheHeadAndAbortStopsAtOnce) {
    Input in("thumb_sparse_gop.ts");
    ASSERT_GE(in.stream, 0);
    const std::int64_t target = in.startUs + 9'500'000;

    // Two packets of the stream: the backward phase is capped, the head answers.
    qx::QXTsRapLimits few;
    few.maxPackets = 2;
    qx::QXTsRapScanResult r = qx::qxTsRapScanBackward(in.ctx, in.stream, target, in.startUs, few, nullptr, nullptr, nullptr);
    EXPECT_GE(r.keyPos, 0);
    EXPECT_TRUE(r.fromHead);
    EXPECT_FALSE(r.capped);
    EXPECT_NEAR(static_cast<double>(r.keyTimeUs - in.startUs), 0.0, kSlackUs);

    // A short span: the windows run out of span, the head answers.
    qx::QXTsRapLimits shortSpan;
    shortSpan.maxSpanUs = 4 * kSecond;
    r = qx::qxTsRapScanBackward(in.ctx, in.stream, target, in.startUs, shortSpan, nullptr, nullptr, nullptr);
    EXPECT_TRUE(r.spanExhausted);
    EXPECT_TRUE(r.fromHead);
    EXPECT_FALSE(r.capped);

    // The abort test ends the scan before it reads anything.
    const std::function<bool()> abort = [] { return true; };
    r = qx::qxTsRapScanBackward(in.ctx, in.stream, target, in.startUs, qx::QXTsRapLimits{}, nullptr, &abort, nullptr);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.keyPos, -1);
    EXPECT_EQ(r.keyPacket.get(), nullptr);
    EXPECT_EQ(r.bytesRead, 0);

    // A reader that fails after three packets: capped, no key anywhere.
    int reads = 0;
    qx::QXTsRapPacketReader failing;
    failing.read = [&](AVPacket* p, std::int64_t, std::int64_t& bytes) {
        if (++reads > 3) return AVERROR(EIO);
        const int ret = av_read_frame(in.ctx, p);
        bytes = ret >= 0 ? p->size : 0;
        return ret;
    };
    failing.reset = [] {};
    r = qx::qxTsRapScanBackward(in.ctx, in.stream, target, in.startUs, qx::QXTsRapLimits{}, nullptr, nullptr, &failing);
    EXPECT_TRUE(r.capped);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.keyPos, -1);

    // Moving hands the packet over.
    r = qx::qxTsRapScanBackward(in.ctx, in.stream, target, in.startUs, qx::QXTsRapLimits{}, nullptr, nullptr, nullptr);
    ASSERT_NE(r.keyPacket.get(), nullptr);
    qx::QXTsRapScanResult moved(std::move(r));
    EXPECT_EQ(r.keyPacket.get(), nullptr);
    EXPECT_NE(moved.keyPacket.get(), nullptr);

    EXPECT_EQ(qx::qxTsRapScanBackward(nullptr, 0, 0, 0, {}, nullptr, nullptr, nullptr).keyPos, -1);
    EXPECT_EQ(qx::qxTsRapScanBackward(in.ctx, 99, 0, 0, {}, nullptr, nullptr, nullptr).keyPos, -1);
}
