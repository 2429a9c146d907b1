// The decode thread reads a failing GOP back from a real file: a hardware-path
// stand-in (the engine's software decoder reporting the hardware backend)
// fails chosen packets of the file, the readback re-reads the GOP through a
// view of the file's bytes, and the pictures that reach the frame queue are
// checked by their times: none twice, none missing. Waits are on observed
// results, never on time.
#include "GopReadbackSupport.hpp"

#include "core/policies/BitstreamLayoutFromCodec.hpp"
#include "core/session/RealCoreComponents.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace {

using readbacktest::FileVideo;

// What the stand-ins share: the packet positions the hardware path fails,
// whether it still decodes them (late: their pictures come out only when it
// is drained, as a hardware decoder's queued output does), and every
// position it was given.
struct HardwareScript {
    std::mutex m;
    std::set<std::int64_t> failing;
    bool late = false;
    std::vector<std::int64_t> received;
};

class HardwareStandIn : public qx::CoreVideoDecoder {
public:
    explicit HardwareStandIn(std::shared_ptr<HardwareScript> script)
        : script_(std::move(script)), inner_(qx::makeRealCoreComponents()->makeSoftwareVideoDecoder()) {}
    void setQxLogId(std::uint32_t id) override { inner_->setQxLogId(id); }
    int setup(const AVCodecParameters* par, std::int64_t num, std::int64_t den) override {
        return inner_->setup(par, num, den);
    }
    qx::DecodedVideoOutput decodePacket(const AVPacket* pkt) override {
        lastError_ = 0;
        if (!pkt && !withheld_.empty()) {
            qx::DecodedVideoOutput out = std::move(withheld_.front());
            withheld_.erase(withheld_.begin());
            return out;
        }
        bool failing = false, late = false;
        if (pkt) {
            std::lock_guard lock(script_->m);
            script_->received.push_back(pkt->pos);
            failing = script_->failing.count(pkt->pos) > 0;
            late = script_->late;
        }
        if (failing && !late) {
            lastError_ = AVERROR_INVALIDDATA;
            return {};
        }
        qx::DecodedVideoOutput out = inner_->decodePacket(pkt);
        if (failing) {
            if (out.buffer) withheld_.push_back(std::move(out));
            lastError_ = AVERROR_INVALIDDATA;
            return {};
        }
        lastError_ = out.buffer ? 0 : inner_->lastError();
        return out;
    }
    void flush() override {
        withheld_.clear();
        inner_->flush();
    }
    void setCatchUpTargetUs(std::int64_t us) override { inner_->setCatchUpTargetUs(us); }
    void shutdown() override { inner_->shutdown(); }
    bool isHardwareDecoding() const override { return true; }
    std::uint8_t decodingBackend() const override { return 1; }
    std::string decoderName() const override { return "hardware stand-in"; }
    int lastError() const override { return lastError_; }

private:
    std::shared_ptr<HardwareScript> script_;
    std::unique_ptr<qx::CoreVideoDecoder> inner_;
    std::vector<qx::DecodedVideoOutput> withheld_;
    int lastError_ = 0;
};

class StandInComponents : public qx::CoreComponents {
public:
    std::shared_ptr<HardwareScript> script = std::make_shared<HardwareScript>();
    std::shared_ptr<qx::CoreRenderer> makeRenderer(const std::shared_ptr<platform::gpu::Layer>&, std::uint32_t) override {
        return nullptr;
    }
    std::unique_ptr<qx::CoreVideoDecoder> makeHardwareVideoDecoder() override {
        return std::make_unique<HardwareStandIn>(script);
    }
    std::unique_ptr<qx::CoreVideoDecoder> makeSoftwareVideoDecoder() override {
        return real_->makeSoftwareVideoDecoder();
    }
    std::unique_ptr<qx::CoreAudioDecoder> makeAudioDecoder() override { return nullptr; }
    std::shared_ptr<qx::CoreAudioOutput> makeAudioOutput() override { return nullptr; }

private:
    std::shared_ptr<qx::CoreComponents> real_ = qx::makeRealCoreComponents();
};

class Events : public qx::DecoderEventsClient, public qx::DecodeReports {
public:
    void decoderReplaced(std::int64_t) override {}
    void doviMetadataUnsupported(std::int64_t, std::int64_t) override {}
    bool requestAlternateVideoTrack(const std::string&, bool*) override { return false; }
    void resilienceLog(const std::string&) override {}
    void noteVideoDamage(std::int64_t, std::int64_t) override {}
};

template <typename Pred>
bool waitFor(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One session of the decode thread over a file's video packets.
class Session {
public:
    // checkPackets: the decode thread's packet checks run with the file's
    // framing; frameIntervalUs: the timeline mapping's frame interval.
    Session(const char* fixture, int container, bool checkPackets = false, std::int64_t frameIntervalUs = 0) {
        shared.running.store(true);
        shared.decode.resetForSession(0);
        video = readbacktest::readFileVideo(brimlo::testing::fixturePath(fixture));
        if (video.packets.size() < 100) return;
        auto first = std::make_unique<HardwareStandIn>(components->script);
        if (first->setup(video.par.get(), video.timeBase.num, video.timeBase.den) != 0) return;
        pipeline.adoptDecoder(std::move(first));
        pipeline.resetForSession();
        qx::VideoPipeline::SessionStart session;
        session.timeBase = video.timeBase;
        session.demuxAtEof = &demuxAtEof;
        session.events = &events;
        session.reports = &events;
        session.keepAlive = keepAlive;
        session.components = components;
        session.codecPar.reset(avcodec_parameters_alloc());
        avcodec_parameters_copy(session.codecPar.get(), video.par.get());
        session.readbackContainer = container;
        if (checkPackets)
            session.repair.layout = qx::bitstreamLayoutFor(video.par->codec_id, video.par->extradata,
                                                           static_cast<std::size_t>(video.par->extradata_size));
        session.timelineEpoch.frameIntervalUs = frameIntervalUs;
        session.captureSourceView = [bytes = video.bytes, read = bytesRead] {
            return readbacktest::viewOver(bytes, nullptr, read);
        };
        pipeline.start(std::move(session));
        started = true;
    }
    ~Session() { finish(); }

    // The hardware path fails the six packets up to trigger.
    void failSixUpTo(int trigger) {
        std::lock_guard lock(components->script->m);
        for (int i = trigger - 5; i <= trigger; ++i) components->script->failing.insert(video.packets[i]->pos);
    }
    void push(int from, int to, std::function<void(AVPacket&)> change = nullptr) {
        for (int i = from; i < to; ++i) {
            qx::PacketPtr pkt(av_packet_clone(video.packets[i].get()));
            if (change) change(*pkt);
            pipeline.packets().push(qx::TaggedPacket::media(std::move(pkt), shared.seekGeneration.load()));
            pipeline.wake();
        }
    }
    // Lets the decoder drain at the end of what was pushed.
    void endOfFile() {
        demuxAtEof.store(true);
        pipeline.wake();
        EXPECT_TRUE(waitFor([&] { return shared.decode.eofDrainedGen.load() == shared.seekGeneration.load(); }));
    }
    void finish() {
        shared.running.store(false);
        pipeline.packets().close();
        pipeline.wake();
        pipeline.stop();
    }
    std::vector<std::int64_t> routed() {
        return pipeline.frames().peekFirst<std::int64_t>(pipeline.frames().capacity(),
                                                         [](const qx::DecodedFrame& f) { return f.ptsUs; });
    }
    // The picture times of packets [0, end), in order.
    std::vector<std::int64_t> pictureTimes(int end) const {
        std::vector<std::int64_t> t;
        for (int i = 0; i < end; ++i) t.push_back(video.ptsUs(i));
        std::sort(t.begin(), t.end());
        return t;
    }
    // A trigger in the GOP after which every picture is later than every
    // picture of the packets before its six failures: the frontier then
    // leaves no hole.
    int cleanTrigger(int gop) const {
        const int key = video.keyIndex(gop), next = video.keyIndex(gop + 1);
        for (int t = key + 8; t + 3 < next; ++t) {
            std::int64_t before = INT64_MIN, after = INT64_MAX;
            for (int i = key; i <= t - 6; ++i) before = std::max(before, video.packets[i]->pts);
            for (int i = t - 5; i < static_cast<int>(video.packets.size()); ++i)
                after = std::min(after, video.packets[i]->pts);
            if (before < after) return t;
        }
        return -1;
    }
    std::string abortReason() const {
        const char* r = pipeline.lastReadbackAbortReason();
        return r ? r : "";
    }
    std::vector<std::int64_t> received() {
        std::lock_guard lock(components->script->m);
        return components->script->received;
    }

    bool started = false;
    qx::SharedSignals shared;
    std::atomic<bool> demuxAtEof{false};
    qx::VideoPipeline pipeline{0, shared, 1024, 1024};
    std::shared_ptr<StandInComponents> components = std::make_shared<StandInComponents>();
    Events events;
    std::shared_ptr<int> keepAlive = std::make_shared<int>(0);
    std::shared_ptr<std::atomic<std::int64_t>> bytesRead = std::make_shared<std::atomic<std::int64_t>>(0);
    FileVideo video;
};

bool strictlyIncreasing(const std::vector<std::int64_t>& t) {
    return std::adjacent_find(t.begin(), t.end(), [](auto a, auto b) { return a >= b; }) == t.end();
}

// Side data that makes a key packet too large for the fallback lane to keep its GOP.
void oversize(AVPacket& pkt) {
    if (pkt.flags & AV_PKT_FLAG_KEY)
        av_packet_new_side_data(&pkt, AV_PKT_DATA_WEBVTT_IDENTIFIER, (12 << 20) + 1);
}

TEST(GopReadbackPipeline, AFailingGopIsReadBackOnlyFromAContainerItCanReadAndAtMostFourTimes) {
    // Six packets in a row fail on the hardware path in each listed GOP; the
    // fallback lane keeps none of them (the first arms it mid-GOP, later ones
    // are too large to keep). Read back, software takes over at the frontier
    // and the hardware path comes back at the next key frame; every picture
    // reaches the frame queue once, in order, except in a GOP without a readback.
    struct Case {
        const char* what;
        const char* fixture;
        int container;
        std::vector<int> failingGops;
        std::int64_t readbacks;
    };
    const Case cases[] = {
        {"MP4 H.264", "h264_aac_6s.mp4", 1, {2}, 1},
        {"Matroska H.264", "h264_aac_30s.mkv", 2, {3}, 1},
        {"MPEG-TS", "h264_aac_30s.ts", 0, {3}, 0},
        {"a fifth failing GOP", "h264_aac_30s.mp4", 1, {1, 2, 3, 4, 5}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(c.fixture, c.container);
        ASSERT_TRUE(s.started);
        for (int gop : c.failingGops) {
            const int trigger = s.cleanTrigger(gop);
            ASSERT_GT(trigger, 0);
            s.failSixUpTo(trigger);
        }
        const int end = s.video.keyIndex(c.failingGops.back() + 2);
        ASSERT_GT(end, 0);
        s.push(0, end, oversize);
        s.endOfFile();
        EXPECT_EQ(s.pipeline.readbackCounters().started, c.readbacks);
        EXPECT_EQ(s.pipeline.readbackCounters().handedOver, c.readbacks) << s.abortReason();
        const auto times = s.routed();
        EXPECT_TRUE(strictlyIncreasing(times)) << "no picture twice";
        if (c.readbacks == static_cast<std::int64_t>(c.failingGops.size())) {
            EXPECT_EQ(times, s.pictureTimes(end)) << "none missing";
            EXPECT_EQ(s.pipeline.decoderBackend(), 1) << "back on the hardware path at the next key frame";
            EXPECT_GT(s.bytesRead->load(), 0);
        } else {
            EXPECT_LT(times.size(), s.pictureTimes(end).size()) << "the GOP without a readback loses pictures";
        }
    }
}

TEST(GopReadbackPipeline, AGapLeftByAFreedPacketIsReadBackAndTheCommitEndsIt) {
    // A packet in the middle of GOP 2 arrives all zero (the file holds it
    // intact): it is freed, and the next packet, on the hardware path that
    // decoded the GOP's key frame, starts the readback instead of waiting for
    // the next key frame. The GOP re-read from the file goes to software; its
    // hand-over ends the gap, so every picture up to the next key frame
    // reaches the frame queue once.
    Session s("h264_aac_6s.mp4", 1, true);
    ASSERT_TRUE(s.started);
    const int trigger = s.cleanTrigger(2);
    ASSERT_GT(trigger, 0);
    const int zeroed = trigger - 5;  // every picture before it is earlier than every one from it on
    const std::int64_t zeroedPos = s.video.packets[zeroed]->pos;
    const int end = s.video.keyIndex(3);
    ASSERT_GT(end, zeroed + 5);
    s.push(0, end, [&](AVPacket& pkt) {
        if (pkt.pos == zeroedPos && av_packet_make_writable(&pkt) >= 0) std::fill_n(pkt.data, pkt.size, 0);
    });
    s.endOfFile();
    EXPECT_EQ(s.pipeline.readbackCounters().started, 1);
    EXPECT_EQ(s.pipeline.readbackCounters().handedOver, 1) << s.abortReason();
    EXPECT_EQ(s.routed(), s.pictureTimes(end));
    const auto received = s.received();
    EXPECT_EQ(std::count(received.begin(), received.end(), zeroedPos), 0) << "the zeroed packet is never decoded";
}

// The hardware path still decodes the failing packets and gives their
// pictures when drained: the frontier reaches the trigger, so the readback
// waits for a mirrored picture later than it.
struct Waiting {
    Session s{"h264_aac_6s.mp4", 1};
    int trigger = -1, nextKey = -1;
    Waiting() {
        s.components->script->late = true;
        nextKey = s.video.keyIndex(3);
        trigger = nextKey - 2;
        s.failSixUpTo(trigger);
        s.push(0, trigger + 1);
    }
};

TEST(GopReadbackPipeline, AKeyPacketWhilePendingGivesTheMirroredPacketsBackToTheHardwarePath) {
    Waiting w;
    ASSERT_TRUE(w.s.started);
    w.s.push(w.trigger + 1, w.s.video.keyIndex(4));
    w.s.endOfFile();
    EXPECT_EQ(w.s.pipeline.readbackCounters().started, 1);
    EXPECT_EQ(w.s.pipeline.readbackCounters().handedOver, 0);
    EXPECT_EQ(w.s.pipeline.readbackCounters().mirrored, 1);
    EXPECT_EQ(w.s.abortReason(), "next_packet_boundary");
    // The mirrored packet reached the hardware path after all, in its place.
    const auto received = w.s.received();
    const auto at = std::find(received.begin(), received.end(), w.s.video.packets[w.trigger + 1]->pos);
    ASSERT_NE(at, received.end());
    ASSERT_NE(at + 1, received.end());
    EXPECT_EQ(*(at + 1), w.s.video.packets[w.nextKey]->pos);
    EXPECT_EQ(*(at - 1), w.s.video.packets[w.trigger]->pos);
    EXPECT_TRUE(strictlyIncreasing(w.s.routed()));
}

TEST(GopReadbackPipeline, ASeekWhilePendingFreesTheMirroredPackets) {
    Waiting w;
    ASSERT_TRUE(w.s.started);
    w.s.push(w.trigger + 1, w.trigger + 2);
    ASSERT_TRUE(waitFor([&] { return w.s.pipeline.readbackCounters().mirrored == 1; }));
    w.s.shared.decode.seekPending.store(true);
    w.s.pipeline.wake();
    ASSERT_TRUE(waitFor([&] { return w.s.pipeline.readbackCounters().abandoned == 1; }));
    // Seen at the top of the loop, or by the validity test of a step already under way.
    const std::string reason = w.s.abortReason();
    EXPECT_TRUE(reason == "seek_or_generation" || reason == "validity") << reason;
    w.s.finish();
    const auto received = w.s.received();
    EXPECT_EQ(std::count(received.begin(), received.end(), w.s.video.packets[w.trigger + 1]->pos), 0)
        << "never decoded";
}

TEST(GopReadbackPipeline, AReadbackStillPendingAfterTwoSecondsIsAbandoned) {
    Waiting w;
    ASSERT_TRUE(w.s.started);
    ASSERT_TRUE(waitFor([&] { return w.s.pipeline.readbackCounters().started == 1; }));
    ASSERT_TRUE(waitFor([&] { return w.s.pipeline.readbackCounters().abandoned == 1; }));
    EXPECT_EQ(w.s.abortReason(), "wait_timeout");
    EXPECT_EQ(w.s.pipeline.readbackCounters().handedOver, 0);
}

TEST(GopReadbackPipeline, AFailingGopAfterAFirstGopThatCameLateIsReadBackAndHandedOver) {
    // The first GOP arrives 100 s late, the rest at the file's own times:
    // the timeline mapping carries the later GOPs on from where the first
    // ended (the audio side agrees). GOP 2 fails on the hardware path; its
    // packets are found in the file by the times the file holds, and the
    // re-read GOP and the mirrored packets join the mapped timeline. Late:
    // the hardware path hands its pictures on when drained, so the hand-over
    // waits for mirrored packets.
    struct Case {
        const char* what;
        bool late;
    };
    for (const Case c : {Case{"failures without pictures", false}, Case{"pictures held until drained", true}}) {
        SCOPED_TRACE(c.what);
        Session s("h264_aac_30s.mp4", 1, false, 40000);
        ASSERT_TRUE(s.started);
        s.components->script->late = c.late;
        const int trigger = s.cleanTrigger(2);
        ASSERT_GT(trigger, 0);
        s.failSixUpTo(trigger);
        const std::int64_t lateUs = 100000000;
        const std::int64_t lateTicks = av_rescale_q(lateUs, AVRational{1, 1000000}, s.video.timeBase);
        s.shared.timelineEpoch.publish(lateUs, s.shared.seekGeneration.load());
        const int second = s.video.keyIndex(1), end = s.video.keyIndex(4);
        ASSERT_GT(second, 0);
        ASSERT_GT(end, trigger);
        s.push(0, second, [&](AVPacket& pkt) {
            if (pkt.pts != AV_NOPTS_VALUE) pkt.pts += lateTicks;
            if (pkt.dts != AV_NOPTS_VALUE) pkt.dts += lateTicks;
        });
        s.push(second, end, oversize);
        s.endOfFile();
        EXPECT_EQ(s.pipeline.readbackCounters().started, 1);
        EXPECT_EQ(s.pipeline.readbackCounters().handedOver, 1) << s.abortReason();
        if (c.late) {
            EXPECT_GT(s.pipeline.readbackCounters().mirrored, 0);
        }
        // Every picture on the mapped timeline, none twice; without pictures
        // held back, none missing either.
        const auto times = s.routed();
        ASSERT_FALSE(times.empty());
        EXPECT_GE(*std::min_element(times.begin(), times.end()), lateUs);
        EXPECT_EQ(std::set<std::int64_t>(times.begin(), times.end()).size(), times.size()) << "no picture twice";
        if (!c.late) {
            EXPECT_EQ(times.size(), static_cast<std::size_t>(end));
        }
        EXPECT_EQ(s.pipeline.decoderBackend(), 1) << "back on the hardware path at the next key frame";
    }
}

}  // namespace
