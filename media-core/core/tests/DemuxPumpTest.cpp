// The demux pump on its own, with a consumer that empties the queues it
// routes into: the thread owns the demuxer while it runs, every video and
// audio packet reaches its queue tagged with the seek generation, the end of
// file is marked for both pipelines and the loop sleeps there until a seek
// request, which the pump serves itself, a pause holds the reading until
// unpaused, and a stop ends every sleep and takes the demuxer back. The
// format context is the demux thread's while it runs: a call from another
// thread is an owner violation, counted in a release build and fatal in a
// checking build.
#include "core/threads/DemuxPump.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "demux/Demuxer.hpp"
#include "demux/SourceReadFailure.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/OwnerCheck.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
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

// Ends a rehearsal of failing reads however the test leaves.
struct ReadFailure {
    explicit ReadFailure(int err) { qx::setSourceReadFailureForTesting(err); }
    ~ReadFailure() { qx::setSourceReadFailureForTesting(0); }
    ReadFailure(const ReadFailure&) = delete;
    ReadFailure& operator=(const ReadFailure&) = delete;
};

// The pump's notices need a living core to reach (none here); only the index
// prefetch question is asked, on the demux thread.
class QuietClient : public qx::DemuxPumpClient {
public:
    explicit QuietClient(qx::DemuxPump& pump) : pump_(pump) {}
    void seekMaySearchForContent(std::int64_t) override {}
    void contentScanReady(std::int64_t) override {}
    void seekFailed(std::int64_t, std::int64_t) override {}
    void seekTargetHoldsNoContent(std::int64_t, std::int64_t, std::int64_t) override {}
    void readsFailing(std::int64_t, int) override {}
    void videoIsolated(std::int64_t) override {}
    void durationFound(std::int64_t, std::int64_t) override {}
    void damageRecorded(std::int64_t) override {}
    void audioTrackSwitched(std::int64_t, int) override {}
    bool indexPrefetchAllowed(std::int64_t) const override {
        if (!pump_.owner().isCurrent()) offOwnerCalls.fetch_add(1);
        return false;
    }
    mutable std::atomic<int> offOwnerCalls{0};

private:
    qx::DemuxPump& pump_;
};

// Empties the video and audio packet queues the way the pipelines do, counting what arrives.
class QueueConsumer {
public:
    QueueConsumer(qx::BoundedQueue<qx::TaggedPacket>& video, qx::BoundedQueue<qx::TaggedPacket>& audio)
        : thread_([this, &video, &audio] {
              while (!done_.load()) {
                  qx::TaggedPacket record;
                  while (video.popFor(record, 0)) {
                      videoPackets.fetch_add(1);
                      lastVideoGeneration.store(record.gen);
                  }
                  while (audio.popFor(record, 0)) {
                      if (record.isEndOfStream()) {
                          audioEnds.fetch_add(1);
                          lastAudioEndGeneration.store(record.gen);
                      } else {
                          audioPackets.fetch_add(1);
                      }
                  }
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~QueueConsumer() {
        done_.store(true);
        thread_.join();
    }
    std::atomic<std::int64_t> videoPackets{0}, audioPackets{0}, audioEnds{0};
    std::atomic<std::int64_t> lastVideoGeneration{-1}, lastAudioEndGeneration{-1};

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class DemuxPumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(pump.demuxer().open(brimlo::testing::fixturePath(clip()), analyze()), 0);
        qx::DemuxPump::Routing routing;
        routing.videoIndex = pump.demuxer().videoIndex();
        routing.audioIndex = pump.demuxer().audioIndex();
        routing.audioActive = true;
        ASSERT_GE(routing.videoIndex, 0);
        ASSERT_GE(routing.audioIndex, 0);
        pump.resetForSession(routing, {});
        signals.running.store(true);
    }
    void start(bool timesRestamped = false) {
        qx::DemuxPump::SessionStart session;
        session.timesRestamped = timesRestamped;
        session.client = &client;
        session.video = &video;
        session.audioPackets = &audioQueue;
        session.audioOnly = &audioOnly;
        session.damage = &damage;
        session.subtitles = &subtitles;
        session.audioLandingTrim = &landingTrim;
        pump.start(std::move(session));
    }
    void TearDown() override { stop(); }
    virtual const char* clip() const { return "h264_aac.mp4"; }
    // The stream analysis at the open (FLV announces its streams only in its packets).
    virtual bool analyze() const { return false; }
    void stop() {
        signals.running.store(false);
        pump.wake();
        pump.stop();
    }

    qx::SharedSignals signals;
    qx::VideoPipeline video{1, signals, 8, 2};
    qx::BoundedQueue<qx::TaggedPacket> audioQueue{16};
    std::atomic<bool> audioOnly{false};
    qx::DamageEvidence damage;
    qx::SubtitleFeed subtitles{1};
    qx::QXLandingTrimTargetUs landingTrim;
    qx::DemuxPump pump{1, signals, std::make_unique<qx::Demuxer>()};
    QuietClient client{pump};
    QueueConsumer consumer{video.packets(), audioQueue};
};

// While the demux thread runs, the demuxer is its alone: another thread
// reaching for it is a violation; what any thread may ask goes through the
// services, which are none.
TEST_F(DemuxPumpTest, WhileTheThreadRunsOtherThreadsAskTheServicesOnly) {
    start();
    ASSERT_TRUE(eventually([&] { return pump.owner().isBound(); }));
    const std::uint64_t violations = platform::ownerViolationCount();
    EXPECT_GE(pump.services().fileSizeBytes(), 0);
    (void)pump.services().sourceGrowthState();
    (void)pump.services().prefetchStats();
    EXPECT_EQ(pump.services().alternateVideoStream(pump.routing().videoIndex), -1);
    EXPECT_EQ(platform::ownerViolationCount(), violations);
    if (platform::ownerViolationsAbort()) return;  // the reach below would end the run
    (void)pump.demuxer();
    EXPECT_EQ(platform::ownerViolationCount(), violations + 1);
    // The pump counts the reach; the demuxer's own gate counts it again when
    // the demux thread happens to be inside one of its entries just then.
    (void)pump.formatContext();
    EXPECT_GE(platform::ownerViolationCount(), violations + 2);
    EXPECT_LE(platform::ownerViolationCount(), violations + 3);
}

TEST_F(DemuxPumpTest, ReadsToTheEndOnItsOwnThreadAndSleepsThereUntilASeek) {
    const std::uint64_t violations = platform::ownerViolationCount();
    EXPECT_FALSE(pump.owner().isBound());
    start();
    // The consumer drains the video queue before the audio queue: the audio
    // end can arrive while the last video packets are still queued.
    ASSERT_TRUE(eventually([&] {
        return pump.atEof() && consumer.audioEnds.load() == 1 &&
               consumer.videoPackets.load() == pump.demuxedVideoPackets();
    }));
    EXPECT_TRUE(pump.owner().isBound());
    EXPECT_FALSE(pump.owner().isCurrent());
    EXPECT_EQ(client.offOwnerCalls.load(), 0);
    EXPECT_EQ(platform::ownerViolationCount(), violations);
    EXPECT_EQ(pump.skipNotes(), 0);
    const std::int64_t videoAtEnd = consumer.videoPackets.load();
    EXPECT_GT(videoAtEnd, 10);
    EXPECT_EQ(pump.demuxedVideoPackets(), videoAtEnd);
    EXPECT_GT(consumer.audioPackets.load(), 10);
    EXPECT_EQ(consumer.lastVideoGeneration.load(), 0);
    EXPECT_GT(pump.lastDemuxedPos(), 0);

    // At the end the loop sleeps: nothing more comes until a seek is posted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(consumer.videoPackets.load(), videoAtEnd);
    EXPECT_EQ(consumer.audioEnds.load(), 1);
    // The pump serves the seek itself: the decode side is released for the
    // new generation, whose packets follow from the target on.
    signals.seekGeneration.store(1);
    signals.decode.catchUpTargetUs.store(0);
    pump.mailbox().post({0, 1, false, -1, 0, 0});
    pump.wake();
    ASSERT_TRUE(eventually([&] { return consumer.audioEnds.load() == 2; }));
    EXPECT_TRUE(pump.atEof());
    EXPECT_FALSE(pump.requestWaiting());
    EXPECT_EQ(signals.decode.seekDemuxDoneGen.load(), 1);
    EXPECT_TRUE(signals.decode.flushPending.load());
    EXPECT_EQ(damage.coverageStartUs(), 0);
    EXPECT_GT(consumer.videoPackets.load(), videoAtEnd);
    EXPECT_EQ(consumer.lastVideoGeneration.load(), 1);
    EXPECT_EQ(consumer.lastAudioEndGeneration.load(), 1);
    EXPECT_EQ(platform::ownerViolationCount(), violations);

    stop();
    EXPECT_FALSE(pump.owner().isBound());
}

TEST_F(DemuxPumpTest, APauseHoldsTheReadingUntilUnpausedAndAStopEndsTheSleep) {
    signals.paused.store(true);
    start();
    ASSERT_TRUE(eventually([&] { return pump.owner().isBound(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(consumer.videoPackets.load(), 0);
    EXPECT_FALSE(pump.atEof());

    signals.paused.store(false);
    pump.wakeFromPause();
    ASSERT_TRUE(eventually([&] { return consumer.videoPackets.load() > 0; }));

    // Paused again, mid-file or at its end: a stop still ends the thread at once.
    signals.paused.store(true);
    const auto t0 = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(pump.owner().isBound());
}

// A file longer than the reads made at open: the loop's own reads fail.
class DemuxPumpReadErrorTest : public DemuxPumpTest {
protected:
    const char* clip() const override { return "h264_aac_30s.mp4"; }
};

// Reads failing with an I/O error are retried after a growing back-off (up
// to 128 ms); the person waiting for a seek or a scrub does not sit it out:
// each ends the wait at once, and nothing else does.
TEST_F(DemuxPumpReadErrorTest, ABackOffEndsForASeekOrAScrubHintAndOnlyThen) {
    const ReadFailure failing(EIO);
    start();
    // Eight failed reads: the waits have grown to their longest.
    ASSERT_TRUE(eventually([&] { return pump.readBackOffs() >= 8; }));
    EXPECT_EQ(pump.readBackOffsCutShort(), 0) << "a back-off nothing asked to end ran its time";

    signals.seekGeneration.store(1);
    signals.decode.catchUpTargetUs.store(0);
    pump.mailbox().post({0, 1, false, -1, 0, 0});
    pump.wake();
    ASSERT_TRUE(eventually([&] { return pump.readBackOffsCutShort() >= 1; }));
    ASSERT_TRUE(eventually([&] { return !pump.requestWaiting(); })) << "the seek was served";
    EXPECT_EQ(pump.readBackOffsCutShort(), 1);

    // The next back-off starts long: a scrub hint ends it too.
    const std::int64_t waited = pump.readBackOffs();
    ASSERT_TRUE(eventually([&] { return pump.readBackOffs() > waited; }));
    pump.postScrubHint(500000, 0);
    ASSERT_TRUE(eventually([&] { return pump.readBackOffsCutShort() >= 2; }));
    stop();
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

// Equal presentation and decode times are evidence of a broken reorder only
// where composition offsets can be missing: H.264 or HEVC in the MP4 family.
struct ReorderCase {
    const char* clip;
    bool timesRestamped;
    bool suspected;
};

class DemuxPumpReorderTest : public DemuxPumpTest, public ::testing::WithParamInterface<ReorderCase> {
protected:
    const char* clip() const override { return GetParam().clip; }
    bool analyze() const override { return true; }
};

TEST_P(DemuxPumpReorderTest, EqualTimesRaiseTheReorderSuspicionOnlyInTheMp4Family) {
    start(GetParam().timesRestamped);
    ASSERT_TRUE(eventually([&] {
        return pump.atEof() && consumer.videoPackets.load() == pump.demuxedVideoPackets();
    }));
    stop();
    // Every clip holds more video packets than the suspicion counts.
    EXPECT_GT(pump.demuxedVideoPackets(), 48);
    EXPECT_EQ(pump.marks().reorderSuspected, GetParam().suspected);
}

INSTANTIATE_TEST_SUITE_P(Containers, DemuxPumpReorderTest,
                         ::testing::Values(ReorderCase{"h264_aac_nobf.mp4", false, true},
                                           ReorderCase{"h264_aac_nobf.mp4", true, false},
                                           ReorderCase{"h264_aac_nobf.ts", false, false},
                                           ReorderCase{"h264_aac_nobf.flv", false, false},
                                           ReorderCase{"h264_aac.mp4", false, false}));

}  // namespace
