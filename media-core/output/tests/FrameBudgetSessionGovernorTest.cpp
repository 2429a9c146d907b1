// The session governor second by second on explicit times: late-drop
// pressure lowering and raising the count, a single session never lowered,
// the caps, a calibration disturbed or held at a cap, and a latency drift
// starting a re-test.
#include "output/FrameBudgetSessionGovernor.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qx;

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kStart = 1'000 * kSecond;

// A governor after an engine build with 3 calibrated sessions, run once a
// second with the late drops of each second.
class Governed {
public:
    explicit Governed(unsigned sessions = 3) : sessions_(sessions) {
        calib.calibratedSessions = sessions;
        calib.latencySec = 0.1;
        governor.resetForEngine(now, 0);
        governor.governorLastUs = now;
    }
    BudgetGovernorDecision second(std::uint64_t lateDrops, unsigned busy = 1, double latencySec = 0.1,
                                  double pairDeviceSec = 0.0) {
        now += kSecond;
        lateDrops_ += lateDrops;
        BudgetGovernorInputs in;
        in.engineReady = true;
        in.sessions = sessions_;
        in.busy = busy;
        in.latencySec = latencySec;
        in.lateDrops = lateDrops_;
        in.ringNearlyFull = true;
        in.thermalCap = thermalCap;
        in.memoryCap = memoryCap;
        in.admissible = [](unsigned) { return true; };
        in.pairDeviceSec = pairDeviceSec;
        in.frameSec = 0.041667;
        BudgetGovernorDecision d = governBudgetSessions(governor, calib, recalib, in, now, 1);
        if (d.apply) sessions_ = *d.apply;
        turnedOff_ = turnedOff_ || d.turnOff;
        return d;
    }
    unsigned sessions() const { return sessions_; }
    bool turnedOff() const { return turnedOff_; }

    std::int64_t now = kStart;
    QXBudgetGovernor governor;
    QXBudgetCalibration calib;
    bool recalib = false;
    std::uint32_t thermalCap = 0, memoryCap = 0;

private:
    unsigned sessions_;
    std::uint64_t lateDrops_ = 0;
    bool turnedOff_ = false;
};

TEST(FrameBudgetSessionGovernor, RunsAtMostOnceASecond) {
    Governed g;
    BudgetGovernorInputs in;
    in.engineReady = true;
    in.sessions = 3;
    in.lateDrops = 50;
    EXPECT_FALSE(governBudgetSessions(g.governor, g.calib, g.recalib, in, g.now + 999'999, 1).ran);
    in.engineReady = false;
    EXPECT_FALSE(governBudgetSessions(g.governor, g.calib, g.recalib, in, g.now + kSecond, 1).ran);
    EXPECT_EQ(g.governor.lateDropsSeen, 0u);
}

TEST(FrameBudgetSessionGovernor, LateDropPressure) {
    struct Case {
        const char* name;
        unsigned sessions;
        std::vector<std::uint64_t> drops;  // one entry a second
        unsigned busy;
        unsigned expected;
    } cases[] = {
        {"one bursty second changes nothing", 3, {5, 0}, 1, 3},
        {"two in a row lower 3 to 2", 3, {5, 5}, 1, 2},
        {"not in a row", 3, {5, 2, 5}, 1, 3},
        {"no pair in flight", 3, {5, 5}, 0, 3},
        {"one session is never lowered", 1, {9, 9, 9, 9}, 1, 1},
        {"at most one step a minute", 3, {5, 5, 5, 5, 5, 5}, 1, 2},
    };
    for (const Case& c : cases) {
        Governed g(c.sessions);
        for (const std::uint64_t d : c.drops) g.second(d, c.busy);
        EXPECT_EQ(g.sessions(), c.expected) << c.name;
    }
}

TEST(FrameBudgetSessionGovernor, QuietMinutesRaiseTheCountBack) {
    Governed g;
    g.second(5);
    g.second(5);
    ASSERT_EQ(g.sessions(), 2u);
    ASSERT_EQ(g.governor.pressureCap, 2u);
    // A second with 1 or 2 late drops restarts the quiet time.
    for (int s = 0; s < 100; ++s) g.second(0);
    g.second(1);
    for (int s = 0; s < 120; ++s) g.second(0);
    EXPECT_EQ(g.sessions(), 2u);
    g.second(0);  // more than 120 s since the last late drop
    EXPECT_EQ(g.sessions(), 3u);
    EXPECT_EQ(g.governor.pressureCap, 0u) << "cleared at the calibrated count";
}

TEST(FrameBudgetSessionGovernor, CapsLowerTheTarget) {
    Governed g(4);
    g.calib.calibratedSessions = 4;
    g.thermalCap = 2;
    EXPECT_EQ(g.second(0).apply, 2u);
    g.thermalCap = 0;
    g.memoryCap = 3;
    EXPECT_EQ(g.second(0).apply, 3u);
    g.memoryCap = 0;
    EXPECT_EQ(g.second(0).apply, 4u);
}

TEST(FrameBudgetSessionGovernor, DuringCalibration) {
    Governed g;
    g.calib.begin(kCalibFull, 3, 0.0, 8.0, g.now, [](unsigned) { return true; });
    // The calibration steers: no count applied, a burst spoils the window.
    BudgetGovernorDecision d = g.second(10);
    EXPECT_FALSE(d.apply);
    EXPECT_TRUE(g.calib.disturbed);
    // A thermal cap of 2 while trying 4 restarts the trial at 2.
    g.calib.trial = 4;
    g.calib.queue = {4, 2};
    g.thermalCap = 2;
    BudgetGovernorInputs in;
    in.engineReady = true;
    in.sessions = 4;
    in.thermalCap = 2;
    d = governBudgetSessions(g.governor, g.calib, g.recalib, in, g.now + 2 * kSecond, 1);
    EXPECT_EQ(d.apply, 2u);
    EXPECT_EQ(g.calib.trial, 2u);
    EXPECT_EQ(g.calib.queue, (std::vector<std::uint32_t>{2}));
    EXPECT_FALSE(g.calib.disturbed);
}

TEST(FrameBudgetSessionGovernor, LatencyDriftStartsAHillClimb) {
    Governed g;
    g.governor.hillLastUs = g.now - 300 * kSecond;
    BudgetGovernorDecision d;
    for (int s = 0; s < 30; ++s) {
        d = g.second(0, 1, 0.15);  // 1.5 times the calibrated latency
        ASSERT_FALSE(d.hillClimb) << s;
    }
    d = g.second(0, 1, 0.15);  // 30 s since the drift began
    EXPECT_TRUE(d.hillClimb);
    EXPECT_TRUE(g.calib.calibrating);
    EXPECT_EQ(g.calib.mode, kCalibHill);
    EXPECT_EQ(g.calib.queue, (std::vector<std::uint32_t>{3, 4, 2}));
    EXPECT_EQ(g.governor.hillLastUs, g.now);

    // A recent hill climb holds the next one back; back in the band stops the timing.
    Governed recent;
    recent.governor.hillLastUs = recent.now;
    for (int s = 0; s < 60; ++s) EXPECT_FALSE(recent.second(0, 1, 0.15).hillClimb);
    recent.second(0, 1, 0.11);
    EXPECT_EQ(recent.governor.driftSinceUs, 0);
}

TEST(FrameBudgetSessionGovernor, LiftedCapAsksForARetest) {
    Governed g;
    g.recalib = true;
    const BudgetGovernorDecision d = g.second(0);
    EXPECT_TRUE(d.hillClimb);
    EXPECT_FALSE(g.recalib);
}

// Below one session: fewer segments, then off, from late drops that persist
// while pairs are in flight or from pairs that take more of the device than
// their frames leave; a quiet run, or a burst that does not persist, keeps
// smoothing on. Each second: late drops, pairs in flight, a pair's device time.
TEST(FrameBudgetSessionGovernor, BackOffBelowOneSessionEndsInOff) {
    struct Second {
        std::uint64_t drops;
        unsigned busy;
        double pairSec;
    };
    struct Case {
        const char* name;
        unsigned sessions;
        std::vector<Second> seconds;
        unsigned expectedSessions;
        std::uint32_t expectedStride;
        int expectedOffAt;  // the second (from 1) that turned smoothing off, 0: never
    };
    // One frame is 41.7 ms; pairs get three quarters of the gaps admitted:
    // 31 ms at every segment, 62 ms at one in two, 125 ms at one in four.
    const Second late{9, 1, 0.01}, quiet{0, 1, 0.01}, slowPairs{0, 1, 0.2}, idleDrops{9, 0, 0.01};
    auto repeat = [](Second s, int n) { return std::vector<Second>(static_cast<std::size_t>(n), s); };
    const Case cases[] = {
        {"a quiet run stays on", 1, repeat(quiet, 300), 1, 1, 0},
        {"a quiet run of three sessions keeps them", 3, repeat(quiet, 300), 3, 1, 0},
        {"one late second stays on", 1, {late, quiet, late, quiet, late, quiet}, 1, 1, 0},
        {"late drops without pairs in flight are not smoothing's", 1, repeat(idleDrops, 30), 1, 1, 0},
        {"two late seconds admit half the segments", 1, {late, late}, 1, 2, 0},
        {"the hold spaces the steps", 1, repeat(late, 4), 1, 2, 0},
        {"persisting late drops end in off", 1, repeat(late, 8), 1, 4, 8},
        {"pairs of five frames' time turn it off at once", 1, repeat(slowPairs, 8), 1, 1, 2},
        {"measured slow pairs count with none in flight", 1, repeat(Second{0, 0, 0.2}, 8), 1, 1, 2},
        {"slow pairs turn several sessions off at once", 3, repeat(slowPairs, 14), 3, 1, 2},
        {"pairs within the share of one segment in four go there at once", 1, repeat(Second{0, 1, 0.1}, 60), 1, 4,
         0},
        {"pairs within one segment in two: one session at that spacing", 3, repeat(Second{0, 1, 0.05}, 60), 1, 2, 0},
        {"pairs within the device's share stay on", 1, repeat(Second{0, 1, 0.02}, 60), 1, 1, 0},
    };
    for (const Case& c : cases) {
        Governed g(c.sessions);
        int offAt = 0;
        for (std::size_t i = 0; i < c.seconds.size(); ++i) {
            const Second& s = c.seconds[i];
            const bool wasOff = g.turnedOff();
            g.second(s.drops, s.busy, 0.1, s.pairSec);
            if (!wasOff && g.turnedOff()) offAt = static_cast<int>(i) + 1;
        }
        EXPECT_EQ(g.sessions(), c.expectedSessions) << c.name;
        EXPECT_EQ(g.governor.segmentStride, c.expectedStride) << c.name;
        EXPECT_EQ(offAt, c.expectedOffAt) << c.name;
        EXPECT_EQ(g.governor.turnedOff, c.expectedOffAt != 0) << c.name;
    }
}

TEST(FrameBudgetSessionGovernor, OffStaysOffAndQuietWidensTheShareAgain) {
    Governed off(1);
    for (int s = 0; s < 8; ++s) off.second(9);
    ASSERT_TRUE(off.turnedOff());
    // Nothing more is decided for this engine, not even on a quiet run.
    for (int s = 0; s < 200; ++s) {
        const BudgetGovernorDecision d = off.second(0);
        EXPECT_FALSE(d.ran && (d.apply || d.segmentStride || d.turnOff || d.hillClimb)) << s;
    }
    EXPECT_TRUE(off.governor.turnedOff);
    // A new engine starts over with every segment admitted.
    off.governor.resetForEngine(off.now, 0);
    EXPECT_FALSE(off.governor.turnedOff);
    EXPECT_EQ(off.governor.segmentStride, 1u);

    Governed backedOff(1);
    backedOff.second(9);
    backedOff.second(9);
    ASSERT_EQ(backedOff.governor.segmentStride, 2u);
    for (int s = 0; s < 120; ++s) backedOff.second(0);
    EXPECT_EQ(backedOff.governor.segmentStride, 2u);
    backedOff.second(0);  // more than 120 s without a late drop
    EXPECT_EQ(backedOff.governor.segmentStride, 1u);
    EXPECT_FALSE(backedOff.turnedOff());
}

}  // namespace
