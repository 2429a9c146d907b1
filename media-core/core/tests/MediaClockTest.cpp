/*
 * Moves a media clock by hand through its hand-offs between audio position and wall clock, its
 * rate changes and its re-anchoring after seeks. Time comes from two counters: uptime in
 * microseconds, which the clock reads through a lambda, and the fake output's played frames.
 * Moving both is normal playback; moving uptime alone is a starved or stopped output. Hand-off and
 * take-back are decided in ticks, so a test has to tick at the moments it wants noticed.
 */
#include "core/clock/AudioOutputClockSource.hpp"
#include "core/clock/MediaClock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

namespace {

// An audio output whose counters the test moves by hand.
class FakeAudioSource : public qx::MediaClockAudioSource {
public:
    std::int64_t clockFrames() const override { return frames.load(); }
    bool isRunning() const override { return running.load(); }
    std::int64_t bufferedFrames() const override { return buffered.load(); }
    bool rateSwitchPending() const override { return switchPending.load(); }
    std::int64_t rateSwitchPlayedFrame() const override { return switchFrame.load(); }

    // Atomic because the last test adds frames from a writer thread while the main thread's ticks
    // read them.
    std::atomic<std::int64_t> frames{0};
    std::atomic<bool> running{true};
    // One second at 48 kHz, so the output does not look starved until a test lowers it.
    std::atomic<std::int64_t> buffered{48000};
    std::atomic<bool> switchPending{false};
    std::atomic<std::int64_t> switchFrame{-1};
};

class MediaClockTest : public ::testing::Test {
protected:
    MediaClockTest() : clock(7, [this] { return uptime.load(); }) {
        audio = std::make_shared<FakeAudioSource>();
    }

    void withAudio() {
        clock.setAudioSource(audio);
        clock.setAudioActive(true);
    }
    // Plays ms of audio: uptime and the played frames move together.
    void play(std::int64_t ms) {
        // 48 frames per millisecond is 48 kHz: play(250) adds 250,000 us of uptime and 12,000
        // frames.
        uptime += ms * 1000;
        audio->frames += ms * 48;
    }
    // Time passes but the device plays nothing (starved).
    void starve(std::int64_t ms) { uptime += ms * 1000; }
    // Plays a second of audio from 0, then starves the output past the
    // hand-off threshold; whether the wall clock took over.
    [[nodiscard]] bool playASecondThenStarve() {
        withAudio();
        clock.anchorForSeek(0);
        play(1000);
        audio->buffered = 0;
        // This tick only starts the starvation timer; without it the 310 ms would not be counted
        // and the next tick could not hand off. Media time stays at 1,000,000, since the played
        // frames stand still at 48,000.
        tick(0, true);
        starve(310);
        return tick(0, true).handedOff;
    }

    qx::MediaClockTickResult tick(std::int64_t gen = 0, bool audioQueueEmpty = false, bool videoQueueEmpty = false,
                                  bool eof = false) {
        return clock.selectOnTick({gen, audioQueueEmpty, videoQueueEmpty, eof});
    }

    // Starts at 1,000 s, so raw uptime leaking into a media time shows up as a wrong value.
    // Declared before clock, whose lambda reads it, so that it outlives the clock.
    std::atomic<std::int64_t> uptime{1'000'000'000};
    qx::MediaClock clock;
    std::shared_ptr<FakeAudioSource> audio;
};

TEST_F(MediaClockTest, AudioClockFollowsPlayedFramesAndRules) {
    withAudio();
    clock.anchorForSeek(5'000'000);
    play(250);
    const auto r = tick();
    EXPECT_TRUE(r.audioRules);
    EXPECT_EQ(r.mediaUs, 5'250'000);
    EXPECT_EQ(clock.approxMediaNowUs(), 5'250'000);
    // The device's counter, not uptime, drives the audio clock.
    uptime += 40'000;
    EXPECT_EQ(clock.currentMediaNowUs(), 5'250'000);
}

TEST_F(MediaClockTest, WallClockRulesWithoutAudioOrStoppedOutput) {
    clock.anchorForSeek(1'000'000);
    uptime += 500'000;
    EXPECT_FALSE(clock.audioClockIsAuthoritative());
    EXPECT_EQ(tick().mediaUs, 1'500'000);

    withAudio();
    audio->running = false;
    clock.anchorWallClock(2'000'000);
    uptime += 100'000;
    const auto r = tick();
    EXPECT_FALSE(r.audioRules);
    EXPECT_EQ(r.mediaUs, 2'100'000);
}

// The adapter is the real one around a null output. Marking audio active is then not enough: the
// wall clock must keep ruling, and no take-back may be reported.
TEST_F(MediaClockTest, MissingEngineOutputLeavesTheWallClockRuling) {
    clock.setAudioSource(std::make_shared<qx::AudioOutputClockSource>(nullptr));
    clock.setAudioActive(true);
    clock.anchorForSeek(1'000'000);
    uptime += 30'000;
    const auto r = tick();
    EXPECT_FALSE(r.audioRules);
    EXPECT_FALSE(r.tookBack);
    EXPECT_EQ(r.mediaUs, 1'030'000);
}

// The starvation limit lies between 290 and 310 ms. Past it the wall clock takes over only if
// video is queued or the file has ended; a generation marked as drained skips the wait.
TEST_F(MediaClockTest, StarvationHandsOffAfterThresholdOrDrainedEnd) {
    struct Case {
        const char* name;
        std::int64_t starveMs;
        bool videoQueueEmpty;
        bool eof;
        bool drained;
        bool handedOff;
    };
    const Case cases[] = {
        {"0.29 s with frames queued keeps audio", 290, false, false, false, false},
        {"0.31 s with frames queued hands off", 310, false, false, false, true},
        {"0.31 s, nothing queued, not at end keeps audio", 310, true, false, false, false},
        {"0.31 s, nothing queued, at end of file hands off", 310, true, true, false, true},
        {"drained end of stream hands off on the first tick", 0, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audio = std::make_shared<FakeAudioSource>();
        qx::MediaClock clk(1, [this] { return uptime.load(); });
        clk.setAudioSource(audio);
        clk.setAudioActive(true);
        clk.anchorForSeek(0);
        // The ticks below carry generation 3, so 3 marks their own stream as drained and -1
        // matches none of them.
        clk.setAudioEofDrainedGen(c.drained ? 3 : -1);
        play(1000);
        audio->buffered = 0;
        auto r = clk.selectOnTick({3, true, c.videoQueueEmpty, c.eof});  // starvation begins
        const std::int64_t atStarve = 1'000'000;
        if (!c.drained) {
            EXPECT_TRUE(r.audioRules);
            starve(c.starveMs);
            r = clk.selectOnTick({3, true, c.videoQueueEmpty, c.eof});
        }
        EXPECT_EQ(r.handedOff, c.handedOff);
        EXPECT_EQ(clk.handedOff(), c.handedOff);
        // Either way the clock does not jump at the hand-off.
        EXPECT_EQ(r.mediaUs, atStarve);
        // The wall clock is anchored where the sound stopped, whatever uptime passed during the
        // starvation: after 310 ms starved and 100 ms more it reads 1,100,000, not 1,410,000.
        if (c.handedOff) {
            uptime += 100'000;
            EXPECT_EQ(clk.selectOnTick({3, true, c.videoQueueEmpty, c.eof}).mediaUs, atStarve + 100'000);
        }
    }
}

// Two starved stretches of 200 ms would add up to 400 ms and pass the limit if the timer ran on.
// Restarted, it counts 200 ms (no hand-off) and then 350 ms (hand-off).
TEST_F(MediaClockTest, StarvationTimerRestartsWhenAudioReturns) {
    withAudio();
    clock.anchorForSeek(0);
    audio->buffered = 0;
    tick(0, true);
    starve(200);
    audio->buffered = 100;
    tick(0, true);  // not starving: the timer resets
    audio->buffered = 0;
    tick(0, true);
    starve(200);
    EXPECT_FALSE(tick(0, true).handedOff);
    starve(150);
    EXPECT_TRUE(tick(0, true).handedOff);
}

// At 48 kHz, 4,799 frames are 99.98 ms and 4,800 are exactly 100 ms, so the two values sit on
// either side of the limit.
TEST_F(MediaClockTest, TakeBackNeedsHundredMillisecondsBuffered) {
    ASSERT_TRUE(playASecondThenStarve());
    uptime += 200'000;

    audio->buffered = 4799;
    auto r = tick();
    EXPECT_FALSE(r.tookBack);
    EXPECT_FALSE(r.audioRules);
    EXPECT_EQ(r.mediaUs, 1'200'000);  // the wall clock ran on from the hand-off

    // A drained end of stream of this generation never takes back.
    audio->buffered = 4800;
    clock.setAudioEofDrainedGen(0);
    EXPECT_FALSE(tick().tookBack);
    clock.setAudioEofDrainedGen(-1);

    // With the drained mark lifted, the same 4,800 frames suffice. Media time steps back by 200 ms
    // here, which the resync request in the next test avoids.
    r = tick();
    EXPECT_TRUE(r.tookBack);
    EXPECT_TRUE(r.audioRules);
    // Without a resync request the audio clock resumes where its sound is.
    EXPECT_EQ(r.mediaUs, 1'000'000);
}

TEST_F(MediaClockTest, TakeBackWithResyncContinuesFromTheWallClock) {
    ASSERT_TRUE(playASecondThenStarve());
    uptime += 190'000;
    const std::int64_t wall = tick(0, true).mediaUs;
    EXPECT_EQ(wall, 1'190'000);

    clock.requestResyncToNow();
    audio->buffered = 9600;
    const auto r = tick();
    EXPECT_TRUE(r.tookBack);
    EXPECT_EQ(r.mediaUs, wall);  // no jump at the take-back
    play(40);
    EXPECT_EQ(tick().mediaUs, wall + 40'000);
}

TEST_F(MediaClockTest, RateSwitchPendingCountsAtOldRateThenSplitsAtSwitchFrame) {
    withAudio();
    clock.anchorForSeek(0);
    play(1000);  // frame 48,000
    audio->switchPending = true;
    ASSERT_TRUE(clock.setPlaybackRate(2.0, {}));
    EXPECT_EQ(clock.audioClockNowUs(), 1'000'000);
    play(500);  // the output has not switched: all counts at 1x
    EXPECT_EQ(clock.audioClockNowUs(), 1'500'000);
    // The output switched at frame 60,000 (after 250 ms at 1x), then played 250 ms at 2x.
    audio->switchPending = false;
    audio->switchFrame = 60'000;
    // At frame 72,000, the 12,000 frames up to the switch are 250 ms at 1x and the 12,000 after it
    // 250 ms at 2x, so the reading is 1,750,000.
    EXPECT_EQ(clock.audioClockNowUs(), 1'000'000 + 250'000 + 500'000);

    // Explicit splits of played frames around the switch frame.
    EXPECT_EQ(clock.audioContentUsForFrames(60'000, 72'000), 500'000);      // after: new rate
    EXPECT_EQ(clock.audioContentUsForFrames(48'000, 60'000), 250'000);      // before: old rate
    EXPECT_EQ(clock.audioContentUsForFrames(54'000, 66'000), 125'000 + 250'000);
    // The rate is applied before truncating: 41.67 becomes 41, whereas truncating 20.83 first
    // would give 40. In the next line, truncating the sum of 62.5 would give 62 instead of 61.
    EXPECT_EQ(clock.audioContentUsForFrames(60'001, 60'001 + 1), 41);       // 20.83 us x 2, truncated
    EXPECT_EQ(clock.audioContentUsForFrames(59'999, 60'001), 20 + 41);      // each part truncated
}

// First round: 100 ms at 1x give 10,100,000, the request for 0.25 changes nothing, 20 ms more at
// 1x give 10,120,000, and the output switches at the current frame, 5,760. The 100 ms of the next
// round then add only 25,000.
TEST_F(MediaClockTest, RateChangesKeepTheAudioClockContinuous) {
    withAudio();
    clock.anchorForSeek(10'000'000);
    const double rates[] = {0.25, 5.0, 1.5, 0.5, 4.0, 1.0};
    std::int64_t expected = 10'000'000;
    double rate = 1.0;
    std::int64_t frameSwitch = 0;
    for (double next : rates) {
        SCOPED_TRACE(next);
        play(100);
        expected += static_cast<std::int64_t>(100'000 * rate);
        const std::int64_t before = clock.currentMediaNowUs();
        EXPECT_EQ(before, expected);
        audio->switchPending = true;
        ASSERT_TRUE(clock.setPlaybackRate(next, {}));
        EXPECT_EQ(clock.currentMediaNowUs(), before);  // no jump at the request
        play(20);  // still at the old rate until the output switches
        expected += static_cast<std::int64_t>(20'000 * rate);
        EXPECT_EQ(clock.currentMediaNowUs(), expected);
        frameSwitch = audio->frames.load();
        audio->switchFrame = frameSwitch;
        audio->switchPending = false;
        EXPECT_EQ(clock.currentMediaNowUs(), expected);
        rate = next;
    }
    EXPECT_DOUBLE_EQ(clock.playbackRate(), 1.0);
}

TEST_F(MediaClockTest, RateChangeOnTheWallClockKeepsContinuity) {
    ASSERT_TRUE(playASecondThenStarve());
    uptime += 90'000;
    const std::int64_t before = clock.wallClockNowUs();
    EXPECT_EQ(before, 1'090'000);
    // After a hand-off the wall clock keeps its own position: it stays at 1,090,000 and does not
    // move to the 1,080,000 passed in.
    ASSERT_TRUE(clock.setPlaybackRate(3.0, {false, 0, 1'080'000, false}));
    EXPECT_EQ(clock.wallClockNowUs(), before);
    uptime += 100'000;
    EXPECT_EQ(clock.wallClockNowUs(), before + 300'000);
}

TEST_F(MediaClockTest, RateChangeWithoutAudioAnchorsOnTheShownFrame) {
    clock.anchorForSeek(0);
    uptime += 1'000'000;
    // With no audio active the clock moves to the 980,000 passed in, although it had run to
    // 1,000,000. From there 400 ms at 0.25x add 100,000.
    ASSERT_TRUE(clock.setPlaybackRate(0.25, {false, 0, 980'000, false}));
    EXPECT_EQ(clock.wallClockNowUs(), 980'000);
    uptime += 400'000;
    EXPECT_EQ(clock.wallClockNowUs(), 1'080'000);
}

// The return value tells whether the rate changed. 1.0005 is too close to 1.0 to count as a
// change, a negative rate goes to the lower limit of 0.25, and NaN and the infinities leave the
// rate as it was.
TEST_F(MediaClockTest, RatesAreClampedAndNonFiniteRefused) {
    struct Case {
        double in;
        bool changed;
        double after;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {10.0, true, 5.0},   {0.1, true, 0.25},    {1.0005, false, 1.0},
        {std::nan(""), false, 1.0}, {inf, false, 1.0}, {-inf, false, 1.0}, {-2.0, true, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        qx::MediaClock clk(1, [this] { return uptime.load(); });
        clk.anchorForSeek(0);
        EXPECT_EQ(clk.setPlaybackRate(c.in, {}), c.changed);
        EXPECT_DOUBLE_EQ(clk.playbackRate(), c.after);
        uptime += 1000;
        EXPECT_EQ(clk.wallClockNowUs(), static_cast<std::int64_t>(1000 * c.after));
    }
}

// The picture lands at 10 s and the ring start record may replace it as the anchor. With 100 ms
// played, a start at 10,900,000 reads 11,000,000; one at 11,200,000 is too far off, so the clock
// reads 10,100,000.
TEST_F(MediaClockTest, LandingAnchorAdoptsRingStartWithinTolerance) {
    struct Case {
        const char* name;
        std::int64_t ringPts;
        bool useRing;
    };
    const Case cases[] = {
        {"0.9 s away adopts the ring start", 10'900'000, true},
        {"1.2 s away keeps the picture", 11'200'000, false},
        {"1.0 s away is still within tolerance", 11'000'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audio = std::make_shared<FakeAudioSource>();
        qx::MediaClock clk(1, [this] { return uptime.load(); });
        clk.setAudioSource(audio);
        clk.setAudioActive(true);
        clk.setFrameIntervalUs(40'000);
        audio->frames = 96'000;
        clk.anchorForSeek(10'000'000);
        clk.publishRingStart(c.ringPts, 96'000, 4);
        audio->frames = 96'000 + 4'800;  // 100 ms of the landing audio played
        clk.reanchorClockToPts(10'000'000, 4, false);
        EXPECT_FALSE(clk.landingAnchorPending());
        const std::int64_t expectBase = c.useRing ? c.ringPts : 10'000'000;
        EXPECT_EQ(clk.audioClockNowUs(), expectBase + 100'000);
        // Uptime has not moved since the anchor, so the extra 100,000 can only come from the
        // played frames.
        EXPECT_EQ(clk.wallClockNowUs(), expectBase + 100'000);  // the speaker position
    }
}

TEST_F(MediaClockTest, LandingAnchorWaitsForTheRingStartRecord) {
    withAudio();
    clock.setFrameIntervalUs(40'000);
    audio->frames = 48'000;
    clock.anchorForSeek(20'000'000);
    clock.publishRingStart(3'000'000, 0, 1);  // an older generation
    clock.reanchorClockToPts(20'000'000, 2, false);
    EXPECT_TRUE(clock.landingAnchorPending());
    EXPECT_EQ(clock.audioClockNowUs(), 20'000'000);

    play(40);
    EXPECT_FALSE(clock.adoptRingStartAnchorIfPublished(2));  // not published yet: nothing changes
    EXPECT_TRUE(clock.landingAnchorPending());
    EXPECT_EQ(clock.audioClockNowUs(), 20'040'000);

    clock.publishRingStart(19'980'000, 48'000, 2);
    EXPECT_TRUE(clock.adoptRingStartAnchorIfPublished(2));
    EXPECT_FALSE(clock.landingAnchorPending());
    // Frames count from the record's 48,000, so the 40 ms played during the wait are kept: the
    // reading goes from 20,040,000 to 20,020,000.
    EXPECT_EQ(clock.audioClockNowUs(), 19'980'000 + 40'000);
}

TEST_F(MediaClockTest, WaitingLandingAnchorEndsWhenTheSeekMovesOnOrWhilePaused) {
    withAudio();
    clock.anchorForSeek(0);
    clock.reanchorClockToPts(1'000'000, 5, true);  // paused: no wait
    EXPECT_FALSE(clock.landingAnchorPending());
    clock.reanchorClockToPts(1'000'000, 5, false);
    EXPECT_TRUE(clock.landingAnchorPending());
    clock.publishRingStart(1'000'000, 0, 5);
    // Asking for generation 6 ends the wait for 5, even though a record for 5 is there.
    clock.adoptRingStartAnchorIfPublished(6);
    EXPECT_FALSE(clock.landingAnchorPending());
    EXPECT_EQ(clock.audioClockNowUs(), 1'000'000);
}

// The call moves whichever clock rules at that moment: the audio clock while the output runs, the
// wall clock once running is false.
TEST_F(MediaClockTest, SteadyReanchorMovesTheRulingClock) {
    withAudio();
    clock.anchorForSeek(0);
    play(100);
    clock.applySteadyClockReanchorToPts(3'000'000);
    play(10);
    EXPECT_EQ(clock.audioClockNowUs(), 3'010'000);
    audio->running = false;
    clock.applySteadyClockReanchorToPts(4'000'000);
    uptime += 20'000;
    EXPECT_EQ(clock.currentMediaNowUs(), 4'020'000);
}

// The expected value is a lead plus a margin. The lead is the time to the refresh, capped at 0.1 s
// and then multiplied by the rate. The margin is an eighth of the frame interval, up to 3,000:
// 16,683 / 8 gives 2,085, while 40,000 / 8 = 5,000 is cut to 3,000.
TEST_F(MediaClockTest, PresentationClockLeadTable) {
    struct Case {
        double due;
        double rate;
        std::int64_t interval;
        std::int64_t expected;
    };
    const Case cases[] = {
        {0.25, 1.0, 40'000, 100'000 + 3'000},  // lead capped at 0.1 s
        {0.25, 2.0, 40'000, 200'000 + 3'000},  // x rate
        {0.008, 1.0, 24'007, 8'000 + 3'000},   // 24,007 / 8 truncated
        {0.008, 1.0, 24'008, 8'000 + 3'000},   // fixed branch
        {0.0, 1.0, 16'683, 2'085},
        {-0.004, 1.0, 16'683, 2'085},           // refresh already past: no lead
        {std::nan(""), 1.0, 16'683, 2'085},     // broken timestamp: no lead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        EXPECT_EQ(qx::MediaClock::presentationClockUs(0, c.due, c.rate, c.interval), c.expected);
    }
}

// The tolerance is measured from the last shown picture: a head at 5.9 s is 0.9 s from the shown
// 5.0 s and holds, although it is 1.9 s from the 4.0 s passed beside it.
TEST_F(MediaClockTest, QueueHeadReanchorRules) {
    withAudio();
    clock.setFrameIntervalUs(40'000);
    clock.anchorForSeek(0);
    clock.setLastPresentedPtsUs(5'000'000);
    // Within tolerance of what is shown: hold.
    EXPECT_FALSE(clock.shouldReanchorForQueueHead({5'900'000, 4'000'000, 0, true, false}));
    // Far ahead while audio of this generation plays: the picture holds.
    EXPECT_FALSE(clock.shouldReanchorForQueueHead({9'000'000, 5'000'000, 0, true, false}));
    // Audio drained: the clock may move.
    audio->buffered = 0;
    EXPECT_TRUE(clock.shouldReanchorForQueueHead({9'000'000, 5'000'000, 0, true, true}));
    // A head hole jump of this generation will move the audio clock by itself.
    EXPECT_FALSE(clock.shouldReanchorForQueueHead({9'000'000, 5'000'000, 0, true, true, 0, 9'000'000}));
    // Nothing shown yet: YES.
    clock.setLastPresentedPtsUs(0);
    audio->buffered = 4800;
    EXPECT_TRUE(clock.shouldReanchorForQueueHead({9'000'000, 5'000'000, 0, false, false}));
}

// The audio thread publishes records while the main thread ticks and anchors.
TEST_F(MediaClockTest, AudioThreadPublishingRacesNothing) {
    withAudio();
    clock.setFrameIntervalUs(40'000);
    clock.anchorForSeek(0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Record g holds g * 1000 us and g * 48 frames, both g milliseconds. A time and a frame
        // taken from different records would break this ratio, which the main loop checks.
        for (std::int64_t g = 0; !stop.load(); ++g) {
            clock.publishRingStart(g * 1000, g * 48, g);
            clock.setAudioRingEndPtsUs(g * 1000 + 500);
            if (g % 7 == 0) clock.requestResyncToNow();
            audio->frames += 48;
        }
    });
    // Keep the checks in this loop non-fatal: an ASSERT would return while the writer is still
    // joinable, and destroying a joinable std::thread terminates the process.
    for (int i = 0; i < 2000; ++i) {
        tick(i);
        const auto d = clock.coarseAnchorDecisionFor(5'000'000, i);
        if (d.useRingStart) {
            EXPECT_EQ(d.baseFrames * 1000, d.anchorUs * 48);  // one record, never a mix
        }
        clock.adoptRingStartAnchorIfPublished(i);
        (void)clock.playbackRate();
    }
    // The flag has to be set before the join, or the join would never return.
    stop = true;
    writer.join();
}

}  // namespace
