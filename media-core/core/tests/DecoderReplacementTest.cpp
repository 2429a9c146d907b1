// The decode thread's reaction to failing packets with scripted decoders: the
// lane's trigger after six hardware-path failures, the replay into software
// and the return to the hardware path, the rebuild's cool-down and the Dolby
// Vision metadata report. Waits are on observed results, never on time.
#include "core/policies/EngineErrors.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

platform::PixelBufferRef makePicture() {
    platform::PixelBufferRef buffer;
    platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &buffer);
    return buffer;
}

// What a scripted decoder does with one packet: a picture, nothing (still
// buffering) or an error.
enum class Outcome { picture, nothing, error };

// What the decoders were told and given, by decoder name, in order: "scan
// on", "scan off", "deinterlace", and "decode N" for the packet at time N.
struct CallLog {
    std::mutex m;
    std::map<std::string, std::vector<std::string>> calls;
    void add(const std::string& decoder, std::string what) {
        std::lock_guard lock(m);
        calls[decoder].push_back(std::move(what));
    }
    std::vector<std::string> of(const std::string& decoder) {
        std::lock_guard lock(m);
        return calls[decoder];
    }
};

// A decoder whose answer per packet time comes from its script; one picture
// per packet at the packet's time.
class Scripted : public qx::CoreVideoDecoder {
public:
    Scripted(bool hardware, int serial, std::function<Outcome(bool, int, std::int64_t)> script,
             std::shared_ptr<CallLog> log = nullptr)
        : hardware_(hardware), serial_(serial), script_(std::move(script)), log_(std::move(log)) {}
    void setQxLogId(std::uint32_t) override {}
    int setup(const AVCodecParameters*, std::int64_t, std::int64_t) override { return 0; }
    void setInterpolationScanEnabled(bool enabled, const AVCodecParameters* par) override {
        if (log_) log_->add(decoderName(), enabled && par ? "scan on" : enabled ? "scan on without parameters" : "scan off");
    }
    void requestFrameLocalDeinterlacingForKnownCodedContent() override {
        if (log_) log_->add(decoderName(), "deinterlace");
    }
    qx::DecodedVideoOutput decodePacket(const AVPacket* pkt) override {
        qx::DecodedVideoOutput out;
        lastError_ = 0;
        if (!pkt) return out;
        if (log_) log_->add(decoderName(), "decode " + std::to_string(pkt->pts));
        switch (script_(hardware_, serial_, pkt->pts)) {
        case Outcome::picture:
            out.buffer = makePicture();
            out.ptsUs = pkt->pts;
            break;
        case Outcome::nothing: break;
        case Outcome::error: lastError_ = errorCode; break;
        }
        return out;
    }
    void flush() override {}
    void shutdown() override {}
    bool isHardwareDecoding() const override { return hardware_; }
    std::uint8_t decodingBackend() const override { return hardware_ ? 1 : 0; }
    std::string decoderName() const override { return (hardware_ ? "hw#" : "sw#") + std::to_string(serial_); }
    int lastError() const override { return lastError_; }
    int errorCode = AVERROR_INVALIDDATA;

private:
    const bool hardware_;
    const int serial_;
    std::function<Outcome(bool, int, std::int64_t)> script_;
    std::shared_ptr<CallLog> log_;
    int lastError_ = 0;
};

class Factory : public qx::CoreComponents {
public:
    std::function<Outcome(bool, int, std::int64_t)> script;
    std::atomic<int> hardwareMade{0}, softwareMade{0};
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<qx::CoreRenderer> makeRenderer(const std::shared_ptr<platform::gpu::Layer>&, std::uint32_t) override {
        return nullptr;
    }
    std::unique_ptr<qx::CoreVideoDecoder> makeHardwareVideoDecoder() override {
        return std::make_unique<Scripted>(true, ++hardwareMade, script, log);
    }
    std::unique_ptr<qx::CoreVideoDecoder> makeSoftwareVideoDecoder() override {
        return std::make_unique<Scripted>(false, ++softwareMade, script, log);
    }
    std::unique_ptr<qx::CoreAudioDecoder> makeAudioDecoder() override { return nullptr; }
    std::shared_ptr<qx::CoreAudioOutput> makeAudioOutput() override { return nullptr; }
};

class Events : public qx::DecoderEventsClient, public qx::DecodeReports {
public:
    void decoderReplaced(std::int64_t) override { ++replaced; }
    void doviMetadataUnsupported(std::int64_t, std::int64_t) override { ++doviReports; }
    std::atomic<int> replaced{0}, doviReports{0};
    bool requestAlternateVideoTrack(const std::string&, bool*) override {
        ++alternateRequests;
        return false;
    }
    void resilienceLog(const std::string& line) override {
        std::lock_guard lock(m);
        lines.push_back(line);
    }
    void noteVideoDamage(std::int64_t fromUs, std::int64_t untilUs) override {
        std::lock_guard lock(m);
        damage.emplace_back(fromUs, untilUs);
    }
    std::atomic<int> alternateRequests{0};
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::pair<std::int64_t, std::int64_t>> damage;
};

class DecoderReplacementTest : public ::testing::Test {
protected:
    DecoderReplacementTest() {
        shared.running.store(true);
        shared.decode.resetForSession(0);
    }
    void TearDown() override {
        shared.running.store(false);
        pipeline.wake();
        pipeline.packets().close();
        pipeline.stop();
    }
    // The session's first decoder (serial 0; the hardware path's unless told).
    void begin(bool dryRun = false, bool hardware = true) {
        pipeline.adoptDecoder(std::make_unique<Scripted>(hardware, 0, factory->script, factory->log));
        pipeline.resetForSession(dryRun);
    }
    // The decode thread takes packets [from, to) and ends once they are all
    // done (the queue closes behind them); state is then read without races.
    // GOPs of 20 packets, 1 µs apart: pts 0, 20, 40 … are key frames.
    void decode(std::int64_t from, std::int64_t to, std::vector<std::uint8_t> keyBytes = {}) {
        pipeline.packets().reopen();
        qx::VideoPipeline::SessionStart session;
        session.demuxAtEof = &demuxAtEof;
        session.events = &events;
        session.reports = &events;
        session.keepAlive = keepAlive;
        session.components = factory;
        qx::CodecParPtr par(avcodec_parameters_alloc());
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_H264;
        par->width = 16;
        par->height = 16;
        session.codecPar = std::move(par);
        session.restampIntervalUs = restampIntervalUs;
        session.replacementScan = replacementScan;
        // Length-prefixed units: the damaged packets are all zero, nothing in them decodable.
        if (!damaged.empty() || !cut.empty()) session.repair.layout = qx::BitstreamLayout{1, 4, false, 3};
        pipeline.start(std::move(session));
        for (std::int64_t pts = from; pts < to; ++pts) {
            qx::PacketPtr pkt(av_packet_alloc());
            if (damaged.count(pts) && av_new_packet(pkt.get(), 8) == 0) std::fill_n(pkt->data, 8, 0);
            // A slice, then a length running past the end: cut to the slice.
            const std::uint8_t cutBytes[] = {0, 0, 0, 3, 0x41, 0x9A, 0x80, 0, 0, 0, 9, 0x41};
            if (cut.count(pts) && av_new_packet(pkt.get(), sizeof cutBytes) == 0)
                std::copy(std::begin(cutBytes), std::end(cutBytes), pkt->data);
            if (pts % 20 == 0) {
                // (av_new_packet resets the flags.)
                if (!keyBytes.empty() && av_new_packet(pkt.get(), static_cast<int>(keyBytes.size())) == 0)
                    std::copy(keyBytes.begin(), keyBytes.end(), pkt->data);
                pkt->flags |= AV_PKT_FLAG_KEY;
            }
            pkt->pts = pkt->dts = pts;
            pipeline.packets().push(qx::TaggedPacket::media(std::move(pkt), 0));
            pipeline.wake();
        }
        pipeline.packets().close();
        pipeline.wake();
        pipeline.stop();
    }
    std::vector<std::int64_t> routed() {
        return pipeline.frames().peekFirst<std::int64_t>(pipeline.frames().capacity(),
                                                         [](const qx::DecodedFrame& f) { return f.ptsUs; });
    }
    static bool strictlyIncreasing(const std::vector<std::int64_t>& t) {
        return std::adjacent_find(t.begin(), t.end(), [](auto a, auto b) { return a >= b; }) == t.end();
    }

    qx::SharedSignals shared;
    std::atomic<bool> demuxAtEof{false};
    qx::VideoPipeline pipeline{0, shared, 256, 256};
    std::shared_ptr<Factory> factory = std::make_shared<Factory>();
    Events events;
    std::shared_ptr<int> keepAlive = std::make_shared<int>(0);
    std::set<std::int64_t> damaged;  // packets sent all zero
    std::set<std::int64_t> cut;      // packets sent with a broken tail after a slice
    std::int64_t restampIntervalUs = 0;
    std::function<qx::VideoPipeline::ReplacementScan()> replacementScan;
};

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t t = from; t < to; ++t) out.push_back(t);
    return out;
}

std::vector<std::int64_t> joined(std::vector<std::vector<std::int64_t>> parts) {
    std::vector<std::int64_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(DecoderReplacementTest, SixHardwareFailuresAfterAKeyFrameReplayTheKeptGopInSoftwareOncePerGop) {
    // The hardware path fails 6 packets of the first GOP (arming the lane), 5
    // of the second (nothing happens), from the 5th packet on in the third
    // (the sixth failure replays it); software decodes everything.
    factory->script = [](bool hardware, int, std::int64_t pts) {
        if (!hardware) return Outcome::picture;
        const std::int64_t inGop = pts % 20, gop = pts / 20;
        const bool fails = (gop == 0 && inGop >= 5 && inGop < 11) || (gop == 1 && inGop >= 5 && inGop < 10) ||
                           (gop == 2 && inGop >= 5);
        return fails ? Outcome::error : Outcome::picture;
    };
    begin();
    decode(0, 40);
    EXPECT_EQ(factory->softwareMade.load(), 0);
    decode(40, 60);
    EXPECT_EQ(factory->softwareMade.load(), 1);
    EXPECT_EQ(pipeline.laneCounters().switchesToSoftware, 1);
    EXPECT_EQ(pipeline.decoderBackend(), 0);
    EXPECT_EQ(pipeline.decoderName(), "sw#1");
    const auto t = routed();
    EXPECT_TRUE(strictlyIncreasing(t)) << "no picture twice";
    // Every picture of the replayed GOP is there, the hardware path's first four included.
    for (std::int64_t pts = 40; pts < 60; ++pts) EXPECT_NE(std::find(t.begin(), t.end(), pts), t.end()) << pts;
    // The damage the replay covered: from the key frame to the frontier.
    std::lock_guard lock(events.m);
    ASSERT_EQ(events.damage.size(), 1u);
    EXPECT_EQ(events.damage[0].first, 40);
}

TEST_F(DecoderReplacementTest, AReplayWhosePicturesReachOnlyTheFrontierStillSwitches) {
    // Arm in the first GOP; in the second the hardware path fails from packet
    // 6 on, and software gives pictures only up to what was already shown.
    factory->script = [](bool hardware, int, std::int64_t pts) {
        const std::int64_t inGop = pts % 20;
        if (!hardware) return inGop <= 5 ? Outcome::picture : Outcome::nothing;
        return inGop >= 6 && inGop < 12 ? Outcome::error : Outcome::picture;
    };
    begin();
    decode(0, 32);
    EXPECT_EQ(pipeline.laneCounters().switchesToSoftware, 1);
    EXPECT_EQ(pipeline.decoderBackend(), 0);
    EXPECT_TRUE(strictlyIncreasing(routed()));
}

TEST_F(DecoderReplacementTest, ReturnsToHardwareAreCountedFailedWhenUnconfirmedAndStopAfterTheThird) {
    // Hardware decoders made for a return accept the key frame without a
    // picture and then fail; the session's first decoder fails mid-GOP.
    factory->script = [](bool hardware, int serial, std::int64_t pts) {
        if (!hardware) return Outcome::picture;
        const std::int64_t inGop = pts % 20;
        if (inGop == 0) return Outcome::nothing;
        return inGop >= 2 || serial > 0 ? Outcome::error : Outcome::picture;
    };
    begin();
    decode(0, 140);
    // Key frames 40, 60, 80 try to return; from 100 on the session stays on software.
    EXPECT_EQ(factory->hardwareMade.load(), 3);
    EXPECT_EQ(pipeline.laneCounters().returnsToHardware, 3);
    EXPECT_EQ(pipeline.laneCounters().switchesToSoftware, 4);
    EXPECT_EQ(pipeline.decoderBackend(), 0);
    EXPECT_TRUE(strictlyIncreasing(routed()));
}

TEST_F(DecoderReplacementTest, ASoftwareErrorInTheGopSkipsTheNextReturnOnly) {
    // Arm in GOP 0, switch in GOP 1 (at packet 27); software fails packet 30.
    factory->script = [](bool hardware, int, std::int64_t pts) {
        if (!hardware) return pts == 30 ? Outcome::error : Outcome::picture;
        return pts < 40 && pts % 20 >= 2 && pts % 20 < 8 ? Outcome::error : Outcome::picture;
    };
    begin();
    decode(0, 60);
    EXPECT_EQ(factory->hardwareMade.load(), 0);  // key 40 stays on software
    EXPECT_EQ(pipeline.decoderBackend(), 0);
    decode(60, 80);
    EXPECT_EQ(factory->hardwareMade.load(), 1);  // key 60 goes back
    EXPECT_EQ(pipeline.decoderBackend(), 1);
}

TEST_F(DecoderReplacementTest, DryRunNeverSwitches) {
    factory->script = [](bool hardware, int, std::int64_t pts) {
        return hardware && pts % 20 >= 2 ? Outcome::error : Outcome::picture;
    };
    begin(true);
    decode(0, 60);
    EXPECT_EQ(factory->softwareMade.load(), 0);
    EXPECT_EQ(pipeline.decoderBackend(), 1);
}

TEST_F(DecoderReplacementTest, TheSameBrokenInBandParameterSetsAreNotRebuiltTwiceWithinTheCoolDown) {
    // Every key packet carries the same SPS/PPS; nothing decodes them.
    factory->script = [](bool, int, std::int64_t) { return Outcome::error; };
    begin();
    const std::vector<std::uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80,
                                           0, 0, 0, 1, 0x65, 0x88};
    decode(0, 41, key);
    // One attempt at key 0 (a hardware and a software candidate); keys 20 and 40 wait out the cool-down.
    EXPECT_EQ(factory->hardwareMade.load(), 1);
    EXPECT_EQ(factory->softwareMade.load(), 1);
    EXPECT_EQ(pipeline.laneCounters().rebuilds, 0);
}

TEST_F(DecoderReplacementTest, InBandParameterSetsThatDecodeReplaceTheDecoderAfterOneFailure) {
    // The session's decoder fails the key packet; a rebuilt hardware decoder decodes everything.
    factory->script = [](bool hardware, int serial, std::int64_t) {
        return hardware && serial > 0 ? Outcome::picture : Outcome::error;
    };
    begin();
    const std::vector<std::uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
    decode(0, 10, key);
    EXPECT_EQ(pipeline.laneCounters().rebuilds, 1);
    EXPECT_EQ(pipeline.decoderName(), "hw#1");
    EXPECT_EQ(routed().size(), 10u);
    EXPECT_EQ(shared.decode.decErrStreak.load(), 0);
}

TEST_F(DecoderReplacementTest, WithoutParameterSetsASoftwareDecoderIsNeverRebuilt) {
    factory->script = [](bool, int, std::int64_t) { return Outcome::error; };
    begin(false, false);
    decode(0, 61);
    EXPECT_EQ(factory->hardwareMade.load() + factory->softwareMade.load(), 0);
    EXPECT_EQ(shared.decode.decErrStreak.load(), 61);
}

TEST_F(DecoderReplacementTest, AHardwarePathThatKeepsFailingWithoutParameterSetsAsksForAnotherTrackOnce) {
    // Past twelve failures a key packet tries a software candidate; it
    // decodes nothing either, so the session asks for another video track.
    factory->script = [](bool, int, std::int64_t) { return Outcome::error; };
    begin();
    decode(0, 61);
    EXPECT_EQ(factory->softwareMade.load(), 1);  // key 20; keys 40 and 60 wait out the cool-down
    EXPECT_TRUE(pipeline.softwareCandidateRejected());
    // Keys 40 and 60 qualify as key 20 did (the hardware path, a long
    // streak, no parameter sets) and ask nothing more.
    EXPECT_EQ(events.alternateRequests.load(), 1);
}

TEST_F(DecoderReplacementTest, UnsupportedDolbyVisionMetadataOnSeveralPacketsIsReportedOnce) {
    platform::RunLoop loop;
    factory->script = [](bool, int, std::int64_t pts) { return pts == 0 ? Outcome::picture : Outcome::error; };
    begin();
    pipeline.adoptDecoder(std::make_unique<Scripted>(true, 0, factory->script));
    static_cast<Scripted*>(pipeline.decoder())->errorCode = qx::kPrepDoviUnsupported;
    decode(0, 10);
    while (loop.runOnce()) {
    }
    EXPECT_EQ(events.doviReports.load(), 1);
    // Not counted as ordinary failures, and nothing is rebuilt or replayed for it.
    EXPECT_EQ(shared.decode.decErrStreak.load(), 0);
    EXPECT_EQ(factory->hardwareMade.load() + factory->softwareMade.load(), 0);
}

TEST_F(DecoderReplacementTest, ADamagedPacketWithNothingDecodableIsFreedAndItsGopWaitsForTheNextKeyFrame) {
    // GOPs of 20 on a software decoder that decodes whatever it gets: a freed
    // packet counts as the track's failure, and nothing after it is decoded
    // until the next key frame, which resumes the pictures and the count.
    struct Case {
        const char* name;
        bool dryRun;
        std::set<std::int64_t> damaged;
        std::vector<std::int64_t> shownInFirstTwoGops;  // packets 0 to 39
        std::int32_t streakAfterThem;
    };
    const std::vector<Case> cases = {
        {"mid-GOP packet", false, {5}, joined({range(0, 5), range(20, 40)}), 0},
        {"two in the same GOP", false, {5, 9}, joined({range(0, 5), range(20, 40)}), 0},
        {"key packet", false, {20}, range(0, 20), 1},
        {"dry run: sent on as it is", true, {5}, range(0, 40), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        factory->script = [](bool, int, std::int64_t) { return Outcome::picture; };
        damaged = c.damaged;
        pipeline.frames().takeAll();
        shared.decode.resetForSession(0);
        begin(c.dryRun, false);
        decode(0, 40);
        EXPECT_EQ(routed(), c.shownInFirstTwoGops);
        EXPECT_EQ(shared.decode.decErrStreak.load(), c.streakAfterThem);
        decode(40, 45);
        EXPECT_EQ(routed().back(), 44) << "the key frame after the damage resumes";
        EXPECT_EQ(shared.decode.decErrStreak.load(), 0);
    }
    // Every packet of a track freed: the failures count on, as the decoder's would.
    damaged.clear();
    for (std::int64_t pts = 0; pts < 30; ++pts) damaged.insert(pts);
    pipeline.frames().takeAll();
    shared.decode.resetForSession(0);
    begin(false, false);
    decode(0, 30);
    EXPECT_TRUE(routed().empty());
    EXPECT_EQ(shared.decode.decErrStreak.load(), 30);
}

TEST_F(DecoderReplacementTest, OnTheHardwarePathAGapIsBridgedByReplayingTheKeptGopInSoftware) {
    // Packet 5 damaged: the lane arms inside GOP 0, which is not kept, so the
    // rest of GOP 0 waits out the gap. GOP 1 is kept from its key frame (the
    // hardware path decoded it); packet 25 is damaged, and the next intact
    // packet replays the GOP without it in software, which takes over.
    factory->script = [](bool, int, std::int64_t) { return Outcome::picture; };
    damaged = {5, 25};
    begin();
    decode(0, 40);
    EXPECT_EQ(factory->softwareMade.load(), 1);
    EXPECT_EQ(pipeline.laneCounters().switchesToSoftware, 1);
    EXPECT_EQ(pipeline.decoderBackend(), 0);
    EXPECT_EQ(routed(), joined({range(0, 5), range(20, 25), range(26, 40)}));
    EXPECT_EQ(shared.decode.decErrStreak.load(), 0) << "the replacement starts a new count";
}

TEST_F(DecoderReplacementTest, OnTheHardwarePathADamagedPacketThatIsCutGoesToSoftwareWithTheKeptGop) {
    // Packets 5 and 25 lose their tail; what is left still decodes. The first
    // arms the lane (GOP 0 is not kept, so the hardware path decodes it as
    // cut); the second is in a GOP kept from its key frame, which is replayed
    // in software before the cut packet, and software decodes from there on.
    factory->script = [](bool, int, std::int64_t) { return Outcome::picture; };
    cut = {5, 25};
    begin();
    decode(0, 40);
    EXPECT_EQ(factory->softwareMade.load(), 1);
    EXPECT_EQ(pipeline.laneCounters().switchesToSoftware, 1);
    EXPECT_EQ(pipeline.decoderBackend(), 0);
    EXPECT_EQ(routed(), range(0, 40)) << "every picture once";
}

// The decode calls a decoder got, as packet times in order.
std::vector<std::int64_t> decodedBy(CallLog& log, const std::string& decoder) {
    std::vector<std::int64_t> out;
    for (const std::string& call : log.of(decoder))
        if (call.rfind("decode ", 0) == 0) out.push_back(std::stoll(call.substr(7)));
    return out;
}

TEST_F(DecoderReplacementTest, ACutKeyFrameBeginsItsOwnGopAndNeverTakesDecodingBackToHardware) {
    // Software decodes everything, the session's hardware decoder everything
    // but what its script fails; a hardware decoder made later cannot
    // decode a cut packet (what the cut took away is missing).
    struct Case {
        const char* name;
        bool onSoftwareEarly;  // GOPs 0 and 1 fail six packets on hardware: software from packet 27 on
        std::set<std::int64_t> cut;
        std::int64_t end;
        int hardwareMade;
        int backendAtEnd;
        std::int64_t softwareFedFrom;  // the first packet the first software decoder got
        std::vector<std::int64_t> shown;  // empty: not checked beyond strictly increasing times
    };
    const std::vector<Case> cases = {
        {"a cut key frame on software: no hardware decoder is made", true, {40}, 60, 0, 0, 20, {}},
        {"three cut key frames on software, then an intact one: it returns", true, {40, 60, 80}, 101, 1, 1, 20, {}},
        {"a cut key frame on hardware with a kept GOP: software from the cut key frame on, no return", false,
         {5, 40}, 60, 0, 0, 40, range(0, 60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        factory = std::make_shared<Factory>();
        const bool early = c.onSoftwareEarly;
        factory->script = [early, cutPackets = c.cut](bool hardware, int serial, std::int64_t pts) {
            if (!hardware) return Outcome::picture;
            if (serial > 0) return cutPackets.count(pts) ? Outcome::error : Outcome::picture;
            return early && pts < 40 && pts % 20 >= 2 && pts % 20 < 8 ? Outcome::error : Outcome::picture;
        };
        cut = c.cut;
        pipeline.frames().takeAll();
        shared.decode.resetForSession(0);
        begin();
        decode(0, c.end);
        EXPECT_EQ(factory->hardwareMade.load(), c.hardwareMade);
        EXPECT_EQ(pipeline.decoderBackend(), c.backendAtEnd);
        const auto fed = decodedBy(*factory->log, "sw#1");
        ASSERT_FALSE(fed.empty());
        EXPECT_EQ(fed.front(), c.softwareFedFrom);
        EXPECT_TRUE(std::is_sorted(fed.begin(), fed.end())) << "every packet once, in order";
        EXPECT_TRUE(strictlyIncreasing(fed));
        const auto t = routed();
        EXPECT_TRUE(strictlyIncreasing(t)) << "no picture twice";
        if (!c.shown.empty()) {
            EXPECT_EQ(t, c.shown);
        }
    }
}

TEST_F(DecoderReplacementTest, AReplacementHardwareDecoderGetsTheScanAndDeinterlacingTheFirstOneHad) {
    // A rebuilt hardware decoder (the session's fails its key packet, whose
    // in-band parameter sets decode) and one a return makes (the session's
    // fails six packets of GOPs 0 and 1, software takes over, key 40 goes
    // back): each is told what is known before it decodes its key packet.
    const std::vector<std::uint8_t> parameterSets = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e,
                                                     0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
    struct Case {
        const char* name;
        bool rebuild;  // else a return
        bool interpolationOn, codedInterlaced;
        std::vector<std::string> before;  // the calls before the key packet's decode
    };
    const std::vector<Case> cases = {
        {"rebuild, progressive", true, true, false, {"scan on"}},
        {"rebuild, coded interlacing seen", true, true, true, {"deinterlace", "scan off"}},
        {"return, progressive", false, true, false, {"scan on"}},
        {"return, coded interlacing seen", false, true, true, {"deinterlace", "scan off"}},
        {"return, interpolation off", false, false, false, {}},
        {"return, interpolation off, coded interlacing seen", false, false, true, {"deinterlace"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        factory = std::make_shared<Factory>();
        if (c.rebuild) {
            factory->script = [](bool hardware, int serial, std::int64_t) {
                return hardware && serial > 0 ? Outcome::picture : Outcome::error;
            };
        } else {
            factory->script = [](bool hardware, int serial, std::int64_t pts) {
                return hardware && serial == 0 && pts < 40 && pts % 20 >= 2 && pts % 20 < 8 ? Outcome::error
                                                                                             : Outcome::picture;
            };
        }
        replacementScan = [c] { return qx::VideoPipeline::ReplacementScan{c.interpolationOn, c.codedInterlaced}; };
        pipeline.frames().takeAll();
        shared.decode.resetForSession(0);
        begin();
        if (c.rebuild) decode(0, 10, parameterSets);
        else decode(0, 50);
        ASSERT_EQ(factory->hardwareMade.load(), 1);
        EXPECT_EQ(pipeline.decoderName(), "hw#1");
        std::vector<std::string> expected = c.before;
        expected.push_back(c.rebuild ? "decode 0" : "decode 40");
        const auto calls = factory->log->of("hw#1");
        ASSERT_GE(calls.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(expected.size())),
                  expected);
        // Told once: nothing of it again later.
        for (std::size_t i = expected.size(); i < calls.size(); ++i) EXPECT_EQ(calls[i].rfind("decode ", 0), 0u) << i;
    }
}

TEST_F(DecoderReplacementTest, ARestampedSessionKeepsEvenlySpacedTimesThroughAReplay) {
    // The times of a restamped session are one interval apart whichever path
    // decoded the picture: the hardware path's before the failures, the
    // software replay's of the kept GOP, software's after it.
    factory->script = [](bool hardware, int, std::int64_t pts) {
        if (!hardware) return Outcome::picture;
        const std::int64_t inGop = pts % 20, gop = pts / 20;
        const bool fails = (gop == 0 && inGop >= 5 && inGop < 11) || (gop == 2 && inGop >= 5);
        return fails ? Outcome::error : Outcome::picture;
    };
    restampIntervalUs = 1000;
    begin();
    decode(0, 60);
    ASSERT_EQ(pipeline.laneCounters().switchesToSoftware, 1);
    const auto t = routed();
    // Six pictures of GOP 0 are lost to the failures that armed the lane; every other one is there.
    ASSERT_EQ(t.size(), 54u);
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i], static_cast<std::int64_t>(i) * 1000) << i;
}

}  // namespace
