// The video pipeline's decode loop: a scripted decoder, a packet queue the test
// fills, the frame queue the pictures are routed into, and the seek signals
// set the way the demux thread and the seek code set them. Waits are on observed results (generous deadline), never on time.
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "platform/PixelFormat.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
}

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the decode thread of qx::VideoPipeline against a fake decoder and checks which packets get
// decoded, which pictures come out and which signals change. push() tags a packet with a seek
// generation, queues it and wakes the loop; the decoder logs the call before it answers, and the
// surviving pictures are read through routedFrames(). Tests steer the loop through the atomics in
// SharedSignals. A test with several rounds ends each with stop(), then sets running, reopens the
// packet queue and empties the frame queue; the decoder's log carries on across rounds.
platform::PixelBufferRef makePicture() {
    platform::PixelBufferRef buffer;
    platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &buffer);
    return buffer;
}

// Gives one picture per packet at the packet's time (time base 1/1,000,000),
// none with an error for the packets it is told to fail, and a number of
// delayed pictures at the end-of-stream drain.
class ScriptedDecoder : public qx::CoreVideoDecoder {
public:
    // Matched against the packet's pts. Read on the decode thread without a lock, so fill it
    // before start().
    std::set<std::int64_t> failing;
    int delayedPictures = 0;
    // Atomic because a test sets it while the decode thread is running.
    std::atomic<bool> drainFails{false};
    std::function<void()> whileDecoding;  // runs inside each packet decode

    void setQxLogId(std::uint32_t) override {}
    int setup(const AVCodecParameters*, std::int64_t, std::int64_t) override { return 0; }
    // A null packet asks for the drain, and each such call hands out at most one delayed picture.
    // An output without a buffer and with lastError_ at 0 therefore means the drain is complete.
    qx::DecodedVideoOutput decodePacket(const AVPacket* pkt) override {
        qx::DecodedVideoOutput out;
        if (!pkt) {
            note("drain");
            lastError_ = 0;
            if (delayedPictures > 0) {
                --delayedPictures;
                out.buffer = makePicture();
                // The counter has already gone down, so two delayed pictures get 1,000,001 and
                // then 1,000,000, well clear of the packet times in the drain test.
                out.ptsUs = 1'000'000 + delayedPictures;
            } else if (drainFails) {
                lastError_ = AVERROR_INVALIDDATA;
            }
            return out;
        }
        // Logged before the hook and the failure check, so failed packets count too. Seeing this
        // entry does not yet mean that the picture has been routed, which is why several tests
        // wait for both.
        note("decode " + std::to_string(pkt->pts));
        if (whileDecoding) whileDecoding();
        if (failing.count(pkt->pts)) {
            lastError_ = AVERROR_INVALIDDATA;
            return out;
        }
        lastError_ = 0;
        out.buffer = makePicture();
        out.ptsUs = pkt->pts;
        return out;
    }
    void flush() override { note("flush"); }
    void setCatchUpTargetUs(std::int64_t targetUs) override {
        std::lock_guard lock(m_);
        targets_.push_back(targetUs);
    }
    void shutdown() override {}
    bool isHardwareDecoding() const override { return false; }
    std::uint8_t decodingBackend() const override { return 0; }
    std::string decoderName() const override { return "scripted"; }
    int lastError() const override { return lastError_; }

    std::vector<std::string> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    // Compares whole entries: "decode 1" does not count "decode 10".
    int count(const std::string& what) const {
        std::lock_guard lock(m_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), what));
    }
    std::vector<std::int64_t> targets() const {
        std::lock_guard lock(m_);
        return targets_;
    }

private:
    void note(std::string e) {
        std::lock_guard lock(m_);
        events_.push_back(std::move(e));
    }
    // Guards the two lists, which the decode thread appends to while the test thread reads copies.
    mutable std::mutex m_;
    std::vector<std::string> events_;
    std::vector<std::int64_t> targets_;
    int lastError_ = 0;  // decode thread only
};

struct Routed {
    std::int64_t ptsUs, generation;
    bool operator==(const Routed&) const = default;
};

// Makes the pipeline's decoder and keeps a handle on it for the test.
ScriptedDecoder& adoptScriptedDecoder(qx::VideoPipeline& pipeline) {
    auto decoder = std::make_unique<ScriptedDecoder>();
    // Taken before the move, which leaves the unique_ptr empty. The object itself stays where it
    // is, so the reference holds for as long as the pipeline keeps the decoder.
    ScriptedDecoder& handle = *decoder;
    pipeline.adoptDecoder(std::move(decoder));
    return handle;
}

// Member order matters: shared comes first because the pipeline and the reference members are
// bound to it, and decoder comes after the pipeline it is adopted into.
class DecodeLoopTest : public ::testing::Test {
protected:
    DecodeLoopTest() {
        shared.running.store(true);
        pipeline.setQosHookForTesting([this](platform::Qos q) {
            std::lock_guard lock(routedMtx);
            qos.push_back(q);
        });
    }
    // The QoS hook writes to routedMtx and qos, which are declared after the pipeline and so
    // destroyed before it. The thread has to be stopped while they still exist.
    void TearDown() override { stop(); }

    void start() {
        qx::VideoPipeline::SessionStart session;
        session.timeBase = AVRational{1, 1000000};
        // The session gets only a pointer; the flag is a fixture member and outlives it.
        session.demuxAtEof = &demuxAtEof;
        pipeline.start(std::move(session));
        started = true;
    }
    void stop() {
        // Lets TearDown() follow a test that has already stopped its last round.
        if (!started) return;
        // Cleared before the wake, so that a loop woken by it finds the flag already down.
        running.store(false);
        wake();
        packets.close();
        pipeline.stop();
        started = false;
    }
    void wake() { pipeline.wake(); }
    void push(std::int64_t pts, std::int64_t gen, bool decodeOnly = false) {
        qx::PacketPtr pkt(av_packet_alloc());
        // With the session's time base of 1/1,000,000 the pts is also the picture's time in
        // microseconds. The packet carries no data, as the scripted decoder looks only at the pts.
        pkt->pts = pkt->dts = pts;
        packets.push(qx::TaggedPacket::media(std::move(pkt), gen, decodeOnly));
        // Woken after the push, so the packet is already there when the loop looks.
        wake();
    }
    // Polls for a result the loop produces; a hang fails the test instead of the suite.
    template <class Pred>
    bool eventually(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // The pictures the loop routed into the pipeline's frame queue.
    std::vector<Routed> routedFrames() {
        // Peeks without removing, so repeated polls see the same pictures and counts add up until
        // clearRouted().
        return pipeline.frames().peekFirst<Routed>(pipeline.frames().capacity(), [](const qx::DecodedFrame& f) {
            return Routed{f.ptsUs, f.generation};
        });
    }
    void clearRouted() { pipeline.frames().takeAll(); }
    std::size_t routedCount() { return routedFrames().size(); }
    std::vector<std::int64_t> routedTimes() {
        std::vector<std::int64_t> t;
        for (const auto& r : routedFrames()) t.push_back(r.ptsUs);
        return t;
    }
    // Lets a session start with the signals already reset for the current generation.
    void resetSignals() { signals.resetForSession(generation.load()); }

    qx::SharedSignals shared;
    std::atomic<bool>& running = shared.running;
    std::atomic<std::int64_t>& generation = shared.seekGeneration;
    qx::DecodeSignals& signals = shared.decode;
    std::atomic<bool> demuxAtEof{false};
    qx::VideoPipeline pipeline{0, shared, 64, 64};
    qx::BoundedQueue<qx::TaggedPacket>& packets = pipeline.packets();
    ScriptedDecoder& decoder = adoptScriptedDecoder(pipeline);
    bool started = false;
    std::mutex routedMtx;
    std::vector<platform::Qos> qos;
};

TEST_F(DecodeLoopTest, DecodeErrorsInTheMiddleOfAGopDoNotStopTheThread) {
    decoder.failing = {3, 4, 8, 9};
    resetSignals();
    start();
    for (std::int64_t pts = 0; pts < 10; ++pts) push(pts, 0);
    ASSERT_TRUE(eventually([&] { return decoder.count("decode 9") == 1; }));
    EXPECT_EQ(routedTimes(), (std::vector<std::int64_t>{0, 1, 2, 5, 6, 7}));
    EXPECT_EQ(signals.decErrStreak.load(), 2);  // 8 and 9 in a row; the earlier run was reset by 5
    // The thread is still there: the next good packet decodes and resets the streak.
    push(10, 0);
    // Six pictures from the first ten packets plus this one.
    ASSERT_TRUE(eventually([&] { return routedCount() == 7; }));
    EXPECT_EQ(signals.decErrStreak.load(), 0);
}

TEST_F(DecodeLoopTest, StalePacketsAreDroppedBeforeDecodingUnlessASeekBurstStillWantsThem) {
    // The current generation is 2 and one packet each of generations 0, 1 and 2 is queued. While a
    // seek is pending, burstBase is the oldest generation still wanted: base 1 lets packet 20
    // through, base 2 does not.
    struct Case {
        const char* name;
        bool seekPending;
        std::int64_t burstBase;
        std::vector<Routed> expected;
    } cases[] = {
        {"no seek: generation 0 is stale", false, 0, {{30, 2}}},
        {"burst from 1: generation 1 still wanted", true, 1, {{20, 1}, {30, 2}}},
        {"burst from 2: only the current one", true, 2, {{30, 2}}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        running.store(true);
        packets.reopen();
        clearRouted();
        // Stored before resetSignals(), which passes the current generation on.
        generation.store(2);
        resetSignals();
        signals.seekPending.store(c.seekPending);
        signals.seekBurstBaseGen.store(c.burstBase);
        // Queued before start(), so the signals are settled before the loop sees its first packet.
        push(10, 0);
        push(20, 1);
        push(30, 2);
        start();
        // The decoder's log spans the rounds, so packet 30 has been decoded once per round so far.
        ASSERT_TRUE(eventually([&] { return decoder.count("decode 30") == round && routedCount() == c.expected.size(); }));
        stop();
        EXPECT_EQ(routedFrames(), c.expected);
    }
    // Stale packets never reached the decoder.
    EXPECT_EQ(decoder.count("decode 10"), 0);
}

TEST_F(DecodeLoopTest, APictureWhosePacketWentStaleWhileDecodingIsReleased) {
    resetSignals();
    // A seek bumps the generation while the decoder works on the packet.
    decoder.whileDecoding = [&] {
        // The check for generation 0 makes the seek happen once, during packet 0. Marking the
        // demux seek as done for generation 1 as well keeps the loop from waiting before packet
        // 40.
        if (generation.load() == 0) generation.store(1), signals.seekDemuxDoneGen.store(1);
    };
    start();
    push(0, 0);
    ASSERT_TRUE(eventually([&] { return decoder.count("decode 0") == 1; }));
    push(40, 1);
    ASSERT_TRUE(eventually([&] { return routedCount() == 1; }));
    // Pictures are listed in routing order, so a surviving picture 0 would stand ahead of 40.
    EXPECT_EQ(routedFrames(), (std::vector<Routed>{{40, 1}}));
}

TEST_F(DecodeLoopTest, WaitsForTheDemuxSeekThenFlushesBeforeTheNextPacket) {
    generation.store(1);
    resetSignals();
    signals.seekDemuxDoneGen.store(0);  // the demux thread is still seeking for generation 1
    push(100, 1);
    start();
    // Must precede the store to seekDemuxDoneGen: that store releases the loop, which could
    // otherwise decode packet 100 before it sees the flush request.
    signals.flushPending.store(true);
    signals.seekDemuxDoneGen.store(1);
    wake();
    ASSERT_TRUE(eventually([&] { return routedCount() == 1; }));
    // The exact list also shows that nothing was decoded while the demux seek was outstanding.
    EXPECT_EQ(decoder.events(), (std::vector<std::string>{"flush", "decode 100"}));
}

TEST_F(DecodeLoopTest, TheEndOfStreamIsDrainedOncePerGeneration) {
    decoder.delayedPictures = 2;
    resetSignals();
    demuxAtEof.store(true);
    push(0, 0);
    push(40, 0);
    start();
    ASSERT_TRUE(eventually([&] { return signals.eofDrainedGen.load() == 0; }));
    EXPECT_EQ(routedCount(), 4u);            // two packets and two delayed pictures
    EXPECT_EQ(decoder.count("drain"), 3);    // two pictures, then the empty answer
    // A seek: new generation, flush, end of file again; drained again, once.
    decoder.drainFails = true;
    // The done generation is stored last, so the loop is not let into generation 1 before the
    // flush request is up. demuxAtEof is still true, so the new generation is at its end at once.
    signals.flushPending.store(true);
    generation.store(1);
    signals.seekDemuxDoneGen.store(1);
    wake();
    ASSERT_TRUE(eventually([&] { return signals.eofDrainedGen.load() == 1; }));
    // Three from generation 0 plus one: no delayed pictures are left, so the first call already
    // reports the error.
    EXPECT_EQ(decoder.count("drain"), 4);
    EXPECT_EQ(decoder.count("flush"), 1);
    EXPECT_EQ(signals.decErrStreak.load(), 1);  // the drain's error counts once
}

TEST_F(DecodeLoopTest, CatchUpTargetDecidesWhatTheDecoderMaySkipAndWhichPicturesGoOn) {
    // Packets at 60000 and 100000 run against a target of 100000. A decoderTarget of -1 gives the
    // decoder nothing to skip towards, yet in the first row the loop itself still holds back
    // picture 60000. Only the third row lets the early picture through.
    struct Case {
        const char* name;
        bool flashDone, firstPending;
        std::int64_t decoderTarget;
        std::vector<std::int64_t> shown;
        bool seekFramePending;
    } cases[] = {
        {"preview still wanted, first picture pending", false, true, -1, {100000}, false},
        {"preview shown", true, false, 100000, {100000}, true},
        {"preview still wanted after the first picture", false, false, -1, {60000, 100000}, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        running.store(true);
        packets.reopen();
        clearRouted();
        resetSignals();
        signals.catchUpTargetUs.store(100000);
        signals.seekFlashDone.store(c.flashDone);
        signals.firstFramePending.store(c.firstPending);
        push(60000, 0);
        push(100000, 0);
        start();
        ASSERT_TRUE(eventually([&] { return decoder.count("decode 100000") == round && routedCount() == c.shown.size(); }));
        // Ends the thread before the checks, so the targets and signals read below no longer
        // change.
        stop();
        EXPECT_EQ(routedTimes(), c.shown);
        // Targets pile up over the rounds; the last one belongs to this round.
        EXPECT_EQ(decoder.targets().back(), c.decoderTarget);
        EXPECT_EQ(signals.seekFramePending.load(), c.seekFramePending);
    }
}

TEST_F(DecodeLoopTest, DecodeOnlyPacketsDropTheirPicturesAndTheThreadResumesShowingAfterThem) {
    resetSignals();
    start();
    push(0, 0, true);
    push(40, 0, true);
    push(80, 0);
    push(120, 0);
    ASSERT_TRUE(eventually([&] { return routedCount() == 2; }));
    // Pictures 0 and 40 would head this list if the decode-only mark were ignored.
    EXPECT_EQ(routedTimes(), (std::vector<std::int64_t>{80, 120}));
}

TEST_F(DecodeLoopTest, ASeekRaisesThePriorityUntilTheTargetIsClearedAndNoSeekIsPending) {
    resetSignals();
    signals.seekPending.store(true);
    signals.catchUpTargetUs.store(500000);
    signals.seekBoostDecode.store(true);
    start();
    // Copies under the lock, because the hook may append from the decode thread at the same
    // moment.
    const auto qosSeen = [&] {
        std::lock_guard lock(routedMtx);
        return qos;
    };
    // The normal class first, then the boosted one.
    ASSERT_TRUE(eventually([&] { return qosSeen().size() == 2; }));
    signals.seekPending.store(false);
    wake();
    // Still boosted while the target stands.
    push(500000, 0);
    ASSERT_TRUE(eventually([&] { return routedCount() == 1; }));
    EXPECT_EQ(qosSeen().size(), 2u);
    // -1 stands for no target; with seekPending already false, both conditions for ending the
    // boost now hold.
    signals.catchUpTargetUs.store(-1);
    wake();
    ASSERT_TRUE(eventually([&] { return qosSeen().size() == 3; }));
    using Q = platform::Qos;
    EXPECT_EQ(qosSeen(), (std::vector<Q>{Q::userInitiated, Q::userInteractive, Q::userInitiated}));
}

TEST(DecodeQosTest, TheSettingSelectsTheClassAndAnythingElseIsUserInitiated) {
    using Q = platform::Qos;
    // Matching is case-sensitive: "UTILITY" falls back to userInitiated, as do an empty and an
    // unset value.
    const std::pair<std::optional<std::string>, Q> cases[] = {
        {std::nullopt, Q::userInitiated}, {"user_interactive", Q::userInteractive}, {"utility", Q::utility},
        {"background", Q::background},    {"UTILITY", Q::userInitiated},          {"", Q::userInitiated},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(qx::decodeQosFromSetting(value), expected) << value.value_or("<unset>");
}

}  // namespace
