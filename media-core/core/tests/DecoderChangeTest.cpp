// A decoder that changes its backend by itself (a Dolby Vision profile 10
// base layer moving to the direct dav1d path) is announced as a replacement
// is: the decode thread publishes the new backend and name and tells the
// coordinator once; the coordinator reads what was published.
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <string>

namespace {

// Pictures on the hardware path until packet `moveAt`, where it moves to
// software and says so once.
class MovingDecoder : public qx::CoreVideoDecoder {
public:
    explicit MovingDecoder(std::int64_t moveAt) : moveAt_(moveAt) {}
    void setQxLogId(std::uint32_t) override {}
    int setup(const AVCodecParameters*, std::int64_t, std::int64_t) override { return 0; }
    qx::DecodedVideoOutput decodePacket(const AVPacket* pkt) override {
        qx::DecodedVideoOutput out;
        if (!pkt) return out;
        if (pkt->pts == moveAt_) moved_ = changed_ = true;
        platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                                      &out.buffer);
        out.ptsUs = pkt->pts;
        return out;
    }
    void flush() override {}
    void shutdown() override {}
    bool isHardwareDecoding() const override { return !moved_; }
    std::uint8_t decodingBackend() const override { return moved_ ? 0 : 1; }
    std::string decoderName() const override { return moved_ ? "software" : "hardware"; }
    int lastError() const override { return 0; }
    bool consumeDecoderChange() override {
        const bool changed = changed_;
        changed_ = false;
        return changed;
    }

private:
    const std::int64_t moveAt_;
    bool moved_ = false;
    bool changed_ = false;
};

class Events : public qx::DecoderEventsClient, public qx::DecodeReports {
public:
    void decoderReplaced(std::int64_t) override { ++replaced; }
    void doviMetadataUnsupported(std::int64_t, std::int64_t) override {}
    bool requestAlternateVideoTrack(const std::string&, bool*) override { return false; }
    void resilienceLog(const std::string&) override {}
    void noteVideoDamage(std::int64_t, std::int64_t) override {}
    std::atomic<int> replaced{0};
};

TEST(DecoderChange, ADecoderThatMovedByItselfIsPublishedAndAnnouncedOnce) {
    platform::RunLoop loop;
    qx::SharedSignals shared;
    shared.running.store(true);
    shared.decode.resetForSession(0);
    qx::VideoPipeline pipeline{0, shared, 64, 64};
    pipeline.adoptDecoder(std::make_unique<MovingDecoder>(5));
    pipeline.resetForSession();
    EXPECT_EQ(pipeline.decoderBackend(), 1);
    EXPECT_EQ(pipeline.decoderName(), "hardware");

    Events events;
    std::atomic<bool> demuxAtEof{false};
    auto keepAlive = std::make_shared<int>(0);
    qx::VideoPipeline::SessionStart session;
    session.demuxAtEof = &demuxAtEof;
    session.events = &events;
    session.reports = &events;
    session.keepAlive = keepAlive;
    pipeline.start(std::move(session));
    for (std::int64_t pts = 0; pts < 20; ++pts) {
        qx::PacketPtr pkt(av_packet_alloc());
        if (pts == 0) pkt->flags |= AV_PKT_FLAG_KEY;
        pkt->pts = pkt->dts = pts;
        pipeline.packets().push(qx::TaggedPacket::media(std::move(pkt), 0));
        pipeline.wake();
    }
    pipeline.packets().close();
    pipeline.wake();
    pipeline.stop();

    // Published from the decode thread; the coordinator's turn comes on the main thread.
    EXPECT_EQ(pipeline.decoderBackend(), 0);
    EXPECT_EQ(pipeline.decoderName(), "software");
    while (loop.runOnce()) {
    }
    EXPECT_EQ(events.replaced.load(), 1);
    shared.running.store(false);
}

}  // namespace
