// The audio-gap planner on a virtual clock: which gaps are jumped, how the
// video coverage's holes decide the jumped range, and how long it waits for
// the video (paused time never counts).
#include "core/threads/AudioGapPlanner.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// One second in microseconds, the unit of all times in these tests.
constexpr std::int64_t kS = 1'000'000;

struct Hole {
    std::int64_t from, to;
};

// Builds coverage that starts at 0 and reaches maxPtsUs. Holes are stored in the order given, and
// there must be no more of them than the arrays in ContentCoverage can hold.
qx::ContentCoverage coverage(std::int64_t maxPtsUs, std::vector<Hole> holes = {}) {
    qx::ContentCoverage c;
    c.startUs = 0;
    c.maxPtsUs = maxPtsUs;
    for (const Hole& h : holes) {
        c.holeFrom[c.holeCount] = h.from;
        c.holeTo[c.holeCount] = h.to;
        ++c.holeCount;
    }
    return c;
}

// A planner environment whose clock moves only when the planner sleeps.
struct VirtualEnvironment {
    std::int64_t now = 0;
    std::int64_t sleptUs = 0;
    // A maximum of -1 lies before any timestamp, so by default no video has been seen.
    qx::ContentCoverage cov = coverage(-1);
    std::int64_t buffered = 48'000;
    bool eof = false, abandoned = false, paused = false;
    // Runs after every sleep (the test changes the world there).
    std::function<void(VirtualEnvironment&)> afterSleep;

    // The callbacks capture this and read the fields live, so a change made in afterSleep is seen
    // at the planner's next query. The VirtualEnvironment has to outlive the returned object and
    // stay where it is.
    qx::AudioGapEnvironment env(bool hasVideo = true, std::int64_t frameIntervalUs = 40'000) {
        qx::AudioGapEnvironment e;
        e.hasVideo = hasVideo;
        e.frameIntervalUs = frameIntervalUs;
        e.coverage = [this] { return cov; };
        e.outputBufferedFrames = [this] { return buffered; };
        e.demuxAtEof = [this] { return eof; };
        e.abandoned = [this] { return abandoned; };
        e.paused = [this] { return paused; };
        e.nowUs = [this] { return now; };
        e.sleepUs = [this](std::int64_t us) {
            // The clock moves before the hook runs, so afterSleep compares against the time after
            // the sleep.
            now += us;
            sleptUs += us;
            if (afterSleep) afterSleep(*this);
        };
        return e;
    }
};

TEST(AudioGapPlannerTest, CoverageDecidesTheJumpedRange) {
    struct Case {
        const char* name;
        std::int64_t from, to;
        qx::ContentCoverage cov;
        int jump;
        std::int64_t jumpFrom, jumpTo;
    };
    // At the default 40 ms frame interval the minimum is 1 s and the margin 200 ms. A hole
    // starting at 10.1 s is 100 ms from the gap's start, so it snaps to 10 s. In the three-hole
    // case clipping to [10, 20) s leaves 1.5, 4 and 1.5 s, and the 4 s hole wins. In the last case
    // 19.4 to 20 s leaves 0.6 s, below the minimum, so there is no jump.
    const std::vector<Case> cases = {
        {"a 0.9 s gap is never jumped", 10 * kS, 10'900'000, coverage(30 * kS, {{10 * kS, 11 * kS}}), 0, 0, 0},
        {"a 1.0 s gap may be", 10 * kS, 11 * kS, coverage(30 * kS, {{10 * kS, 11 * kS}}), 1, 10 * kS, 11 * kS},
        {"a hole inside the gap is jumped as it is", 10 * kS, 20 * kS, coverage(30 * kS, {{11 * kS, 19 * kS}}), 1,
         11 * kS, 19 * kS},
        {"hole ends within the margin snap to the gap's ends", 10 * kS, 20 * kS,
         coverage(30 * kS, {{10'100'000, 20 * kS}}), 1, 10 * kS, 20 * kS},
        {"video through the gap: filled", 10 * kS, 20 * kS, coverage(30 * kS), 0, 0, 0},
        {"the largest clipped hole wins", 10 * kS, 20 * kS,
         coverage(30 * kS, {{5 * kS, 11'500'000}, {13 * kS, 17 * kS}, {18 * kS, 19'500'000}}), 1, 13 * kS, 17 * kS},
        {"a hole shorter than the minimum after clipping: filled", 10 * kS, 20 * kS,
         coverage(30 * kS, {{19'400'000, 25 * kS}}), 0, 0, 0},
    };
    for (const Case& c : cases) {
        VirtualEnvironment v;
        v.cov = c.cov;
        const qx::AudioGapDecision d = qx::planAudioGap(c.from, c.to, v.env());
        EXPECT_EQ(d.plan.jump, c.jump) << c.name;
        // The range is compared only for a jump; the zeros in the other rows are placeholders.
        if (c.jump) {
            EXPECT_EQ(d.plan.fromUs, c.jumpFrom) << c.name;
            EXPECT_EQ(d.plan.toUs, c.jumpTo) << c.name;
        }
        EXPECT_EQ(v.sleptUs, 0) << c.name << ": the video had passed, no wait";
    }
}

TEST(AudioGapPlannerTest, AudioOnlyJumpsTheWholeGapAtOnce) {
    VirtualEnvironment v;
    // The coverage is still at its default of -1 here, so an immediate answer shows that an
    // audio-only plan does not wait for video.
    const qx::AudioGapDecision d = qx::planAudioGap(10 * kS, 15 * kS, v.env(false));
    EXPECT_EQ(d.plan.jump, 1);
    EXPECT_EQ(d.plan.fromUs, 10 * kS);
    EXPECT_EQ(d.plan.toUs, 15 * kS);
    EXPECT_EQ(v.sleptUs, 0);
}

TEST(AudioGapPlannerTest, LongFrameIntervalsRaiseTheMinimumAndTheMargin) {
    // Both limits behave as twice the frame interval with a floor. Twice 40 ms is 80 ms, so the
    // floors of 1 s and 200 ms hold; twice 600 ms gives a 1.2 s minimum, and twice 150 ms a 300 ms
    // margin.
    EXPECT_EQ(qx::audioGapMinimumUs(40'000), 1'000'000);
    EXPECT_EQ(qx::audioGapMinimumUs(600'000), 1'200'000);
    EXPECT_EQ(qx::audioGapMarginUs(40'000), 200'000);
    EXPECT_EQ(qx::audioGapMarginUs(150'000), 300'000);
}

TEST(AudioGapPlannerTest, WaitsForTheVideoThenUsesItsCoverage) {
    VirtualEnvironment v;
    v.cov = coverage(9 * kS);
    v.afterSleep = [](VirtualEnvironment& e) {
        // Until 200 ms the video stands at 9 s, short of the gap's start, so the planner has
        // nothing to decide on and must keep sleeping.
        if (e.now >= 200'000) e.cov = coverage(21 * kS, {{11 * kS, 19 * kS}});  // the demuxer gets past the gap
    };
    const qx::AudioGapDecision d = qx::planAudioGap(10 * kS, 20 * kS, v.env());
    EXPECT_EQ(d.plan.jump, 1);
    EXPECT_EQ(d.plan.fromUs, 11 * kS);
    EXPECT_EQ(d.reason, qx::AudioGapReason::videoCoverage);
    // An exact match shows that the coverage is read again after each sleep and that no further
    // sleep follows once it suffices.
    EXPECT_EQ(v.now, 200'000);
}

TEST(AudioGapPlannerTest, WhenTheVideoWillNotComeItJumpsFromWhereTheVideoEnded) {
    {
        VirtualEnvironment v;  // the demuxer reached the end of the file
        v.cov = coverage(12 * kS);
        v.eof = true;
        const qx::AudioGapDecision d = qx::planAudioGap(10 * kS, 20 * kS, v.env());
        EXPECT_EQ(d.reason, qx::AudioGapReason::videoEnded);
        // Video stops at 12 s and no more can come, so the remaining 8 s up to the gap's end are
        // jumped, well over the minimum.
        EXPECT_EQ(d.plan.jump, 1);
        EXPECT_EQ(d.plan.fromUs, 12 * kS);
        EXPECT_EQ(d.plan.toUs, 20 * kS);
    }
    {
        VirtualEnvironment v;  // the output runs dry while the planner waits
        v.cov = coverage(10'100'000);
        v.buffered = 4'800;
        const qx::AudioGapDecision d = qx::planAudioGap(10 * kS, 20 * kS, v.env());
        EXPECT_EQ(d.reason, qx::AudioGapReason::audioStarving);
        // The video ended at 10.1 s, only 100 ms into the gap, so the jump starts at the gap's own
        // start.
        EXPECT_EQ(d.plan.fromUs, 10 * kS);  // within the margin of the gap's start
        // The buffer is low from the outset, yet the planner still waits more than 50 ms before it
        // gives up on the video.
        EXPECT_GT(v.now, 50'000);
        EXPECT_LT(v.now, 100'000);
    }
    {
        VirtualEnvironment v;  // no video at all: nothing to jump from
        v.eof = true;
        // Coverage is at its default of -1, so even the end of the file gives no point to jump
        // from.
        EXPECT_EQ(qx::planAudioGap(10 * kS, 20 * kS, v.env()).plan.jump, 0);
    }
}

TEST(AudioGapPlannerTest, GivesUpAfterThreeSecondsOfPlayingButNeverWhilePaused) {
    VirtualEnvironment playing;
    playing.cov = coverage(9 * kS);
    const qx::AudioGapDecision d = qx::planAudioGap(10 * kS, 20 * kS, playing.env());
    EXPECT_EQ(d.reason, qx::AudioGapReason::undecided);
    EXPECT_EQ(d.plan.jump, 0);
    EXPECT_GT(playing.now, 3'000'000);
    // The 20 ms of slack allows for the planner's sleep step, since the limit is noticed only
    // after a sleep has ended.
    EXPECT_LT(playing.now, 3'020'000);

    VirtualEnvironment paused;
    paused.cov = coverage(9 * kS);
    paused.paused = true;
    paused.afterSleep = [](VirtualEnvironment& e) {
        if (e.now >= 600 * kS) e.paused = false;  // ten minutes paused, then playing again
    };
    const qx::AudioGapDecision p = qx::planAudioGap(10 * kS, 20 * kS, paused.env());
    EXPECT_EQ(p.reason, qx::AudioGapReason::undecided);
    EXPECT_GT(paused.now, 603 * kS);  // three seconds of playing after the pause
    // waitedUs leaves out the 600 s spent paused, although the virtual clock has passed 603 s by
    // then.
    EXPECT_LE(p.waitedUs, 3'010'000);
}

TEST(AudioGapPlannerTest, AStopOrASeekAbandonsThePlan) {
    VirtualEnvironment v;
    v.cov = coverage(9 * kS);
    // The flag turns true after the sleep that brings the clock to 20 ms, while the video is still
    // short of the gap.
    v.afterSleep = [](VirtualEnvironment& e) { e.abandoned = e.now >= 20'000; };
    const qx::AudioGapDecision d = qx::planAudioGap(10 * kS, 20 * kS, v.env());
    EXPECT_EQ(d.reason, qx::AudioGapReason::abandoned);
    EXPECT_EQ(d.plan.jump, 0);
    // An abandoned plan carries a zeroed range, not the gap it was asked about.
    EXPECT_EQ(d.plan.fromUs, 0);
    EXPECT_EQ(d.plan.toUs, 0);
}

}  // namespace
