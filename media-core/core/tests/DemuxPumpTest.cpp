// The demux pump on its own, with a client that records what the loop hands
// it: the thread owns the demuxer while it runs, every packet reaches the
// client, the end of file is marked for both pipelines and the loop sleeps
// there until a seek request, a pause holds the reading until unpaused, and a
// stop ends every sleep and takes the demuxer back. The format context is the
// demux thread's while it runs: a call from another thread is an owner
// violation, counted in a release build and fatal in a checking build.
#include "core/session/PlayerCoreInner.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/VideoPipeline.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/OwnerCheck.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

extern "C" {
#include <libavcodec/packet.h>
}

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class RecordingClient : public qx::DemuxPumpClient {
public:
    explicit RecordingClient(qx::DemuxPump& pump) : pump_(pump) {}

    void applySessionStreamDiscard() override { ++discardsApplied; }
    bool serveSeekRequest(std::int64_t, std::int64_t& seekGeneration,
                          qx::QXSeekRequestMailbox::Request* served) override {
        const auto request = pump_.mailbox().take();
        if (!request) return false;
        if (qx::coreDemuxerSeekToUs(pump_.demuxer(), request->targetUs, 0) < 0) return false;
        pump_.clearAtEof();
        seekGeneration = request->gen;
        if (served) *served = *request;
        ++seeksServed;
        return true;
    }
    void drainDemuxRecoveryEvents() override {}
    void applyReadErrorVerdict(const qx::DemuxReadErrorVerdict&, int, std::int64_t) override { ++readErrors; }
    void routeDemuxedPacket(AVPacket* pkt, std::int64_t seekGeneration) override {
        if (!pump_.owner().isCurrent()) offOwnerCalls.fetch_add(1);
        if (!pump_.formatContext()) offOwnerCalls.fetch_add(1);
        if (pkt->stream_index == pump_.routing().videoIndex) {
            videoPackets.fetch_add(1);
            lastVideoGeneration.store(seekGeneration);
        } else if (pkt->stream_index == pump_.routing().audioIndex) {
            audioPackets.fetch_add(1);
        }
    }
    bool indexPrefetchAllowed(std::int64_t) const override { return false; }

    std::atomic<int> discardsApplied{0}, seeksServed{0}, readErrors{0}, offOwnerCalls{0};
    std::atomic<std::int64_t> videoPackets{0}, audioPackets{0}, lastVideoGeneration{-1};

private:
    qx::DemuxPump& pump_;
};

class DemuxPumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(pump.demuxer().open(brimlo::testing::fixturePath("h264_aac.mp4"), false), 0);
        qx::DemuxPump::Routing routing;
        routing.videoIndex = pump.demuxer().videoIndex();
        routing.audioIndex = pump.demuxer().audioIndex();
        routing.audioActive = true;
        ASSERT_GE(routing.videoIndex, 0);
        ASSERT_GE(routing.audioIndex, 0);
        pump.resetForSession(routing, {});
        signals.running.store(true);
    }
    void start() {
        qx::DemuxPump::SessionStart session;
        session.client = &client;
        session.video = &video;
        session.audioPackets = &audioQueue;
        session.audioOnly = &audioOnly;
        pump.start(std::move(session));
    }
    void TearDown() override { stop(); }
    void stop() {
        signals.running.store(false);
        pump.wake();
        pump.stop();
    }

    qx::SharedSignals signals;
    qx::VideoPipeline video{1, signals, 8, 2};
    qx::BoundedQueue<qx::TaggedPacket> audioQueue{16};
    std::atomic<bool> audioOnly{false};
    qx::DemuxPump pump{1, signals, std::make_unique<qx::Demuxer>()};
    RecordingClient client{pump};
};

TEST_F(DemuxPumpTest, ReadsToTheEndOnItsOwnThreadAndSleepsThereUntilASeek) {
    EXPECT_FALSE(pump.owner().isBound());
    start();
    ASSERT_TRUE(eventually([&] { return pump.atEof(); }));
    EXPECT_TRUE(pump.owner().isBound());
    EXPECT_FALSE(pump.owner().isCurrent());
    EXPECT_EQ(client.offOwnerCalls.load(), 0);
    EXPECT_EQ(client.discardsApplied.load(), 1);
    EXPECT_EQ(client.readErrors.load(), 0);
    const std::int64_t videoAtEnd = client.videoPackets.load();
    EXPECT_GT(videoAtEnd, 10);
    EXPECT_GT(client.audioPackets.load(), 10);
    // The audio side hears of the end once.
    qx::TaggedPacket record;
    ASSERT_TRUE(audioQueue.popFor(record, 1000));
    EXPECT_TRUE(record.isEndOfStream());
    EXPECT_EQ(audioQueue.size(), 0u);

    // At the end the loop sleeps: nothing more comes until a seek is posted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.videoPackets.load(), videoAtEnd);
    signals.seekGeneration.store(1);
    pump.mailbox().post({0, 1, false, -1, 0, 0});
    pump.wake();
    ASSERT_TRUE(eventually([&] { return client.seeksServed.load() == 1 && pump.atEof(); }));
    EXPECT_FALSE(pump.requestWaiting());
    EXPECT_GT(client.videoPackets.load(), videoAtEnd);
    EXPECT_EQ(client.lastVideoGeneration.load(), 1);
    ASSERT_TRUE(audioQueue.popFor(record, 1000));
    EXPECT_TRUE(record.isEndOfStream());
    EXPECT_EQ(record.gen, 1);

    stop();
    EXPECT_FALSE(pump.owner().isBound());
}

TEST_F(DemuxPumpTest, APauseHoldsTheReadingUntilUnpausedAndAStopEndsTheSleep) {
    signals.paused.store(true);
    start();
    ASSERT_TRUE(eventually([&] { return pump.owner().isBound(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.videoPackets.load(), 0);
    EXPECT_FALSE(pump.atEof());

    signals.paused.store(false);
    pump.wakeFromPause();
    ASSERT_TRUE(eventually([&] { return client.videoPackets.load() > 0; }));

    // Paused again, mid-file or at its end: a stop still ends the thread at once.
    signals.paused.store(true);
    const auto t0 = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(pump.owner().isBound());
}

TEST_F(DemuxPumpTest, TheFormatContextFromAnotherThreadWhileTheLoopRunsIsAViolation) {
    const std::uint64_t before = platform::ownerViolationCount();
    // Before the thread takes the demuxer over, the preparation may read it.
    EXPECT_NE(pump.formatContext(), nullptr);
    start();
    ASSERT_TRUE(eventually([&] { return pump.atEof(); }));
    EXPECT_EQ(platform::ownerViolationCount(), before) << "the loop's own reads are no violation";
    if (platform::ownerViolationsAbort()) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(pump.formatContext(), "DemuxPump::formatContext called off its owner thread");
    } else {
        pump.formatContext();
        EXPECT_EQ(platform::ownerViolationCount(), before + 1);
    }
    stop();
    // Joined: the demuxer is back with the caller.
    EXPECT_NE(pump.formatContext(), nullptr);
    EXPECT_EQ(platform::ownerViolationCount(), platform::ownerViolationsAbort() ? before : before + 1);
}

}  // namespace
