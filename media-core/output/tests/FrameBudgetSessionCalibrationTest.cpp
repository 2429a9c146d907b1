// The session calibration's rules on explicit times: size classes and the
// key, how a stored result starts (verify, or a full search), verification
// within and outside its band, the full search's order and its best sample,
// windows that do not count, the time limit, and the cap restart.
#include "output/FrameBudgetSessionCalibration.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace qx;
using Dictionary = platform::DefaultsValue::Dictionary;
using Outcome = QXBudgetCalibration::Outcome;

constexpr std::int64_t kStart = 100'000'000;  // the uptime when calibration begins
const QXBudgetCalibration::Admissible kAll = [](unsigned) { return true; };

TEST(FrameBudgetSessionCalibration, SizeClassesAndKey) {
    EXPECT_STREQ(budgetCalibSizeClass(1920, 1080), "1080");  // 2,073,600 pixels
    EXPECT_STREQ(budgetCalibSizeClass(1280, 720), "sd");
    EXPECT_STREQ(budgetCalibSizeClass(3840, 1600), "4k");  // 6,144,000
    EXPECT_STREQ(budgetCalibSizeClass(1500, 1199), "sd");  // 1,798,500
    EXPECT_EQ(budgetCalibKey(1920, 1080, "Latitude 7490", 12, 5), "dev.brimloplayer.frc.calib.1080.Latitude 7490.12.5");
}

TEST(FrameBudgetSessionCalibration, StoredResultStartsVerifyOrFull) {
    struct Case {
        const char* name;
        std::optional<Dictionary> stored;
        std::int32_t mode;
        unsigned sessions;
        double tp;
    } cases[] = {
        {"nothing stored", std::nullopt, kCalibFull, 3, 0.0},
        {"two sessions", budgetCalibRecord(2, 20.0, 80.0), kCalibVerify, 2, 20.0},
        {"stored 0", budgetCalibRecord(0, 20.0, 80.0), kCalibFull, 3, 0.0},
        {"stored 9", budgetCalibRecord(9, 20.0, 80.0), kCalibFull, 3, 0.0},
        {"sessions of the wrong kind", Dictionary{{"sessions", platform::DefaultsValue("two")}}, kCalibFull, 3, 0.0},
        {"no sessions", Dictionary{{"pairsPerSec", platform::DefaultsValue(20.0)}}, kCalibFull, 3, 0.0},
    };
    for (const Case& c : cases) {
        const BudgetCalibStart s = budgetCalibStartFromStored(c.stored);
        EXPECT_EQ(s.mode, c.mode) << c.name;
        EXPECT_EQ(s.sessions, c.sessions) << c.name;
        EXPECT_DOUBLE_EQ(s.persistedTp, c.tp) << c.name;
    }
}

// Drives one calibration: each window opens after its warm-up with the ring
// full and reports the given throughput with enough pairs and saturation.
class Driver {
public:
    explicit Driver(std::int32_t mode, unsigned sessions, double storedTp = 0.0,
                    QXBudgetCalibration::Admissible admissible = kAll)
        : admissible_(std::move(admissible)) {
        calib.key = "dev.brimloplayer.frc.calib.1080.Test.12.5";
        calib.begin(mode, sessions, storedTp, kBudgetCalibBuildWarmSec, now, admissible_);
    }
    // Warms up, opens the window and measures it once.
    Outcome measure(double pairsPerSec, std::uint64_t pairs = 60, std::uint64_t saturated = 40) {
        EXPECT_EQ(calib.poll(now, true, 1), QXBudgetCalibration::Poll::warming);
        now = calib.warmUntilUs;
        EXPECT_EQ(calib.poll(now, false, 1), QXBudgetCalibration::Poll::warming) << "waits for a full ring";
        EXPECT_EQ(calib.poll(now, true, 1), QXBudgetCalibration::Poll::opened);
        now += 5'000'000;
        calib.saturated = saturated;
        EXPECT_EQ(calib.poll(now, true, 1), QXBudgetCalibration::Poll::measure);
        return calib.conclude(now, {pairs, pairsPerSec, 0.08}, admissible_);
    }
    std::int64_t now = kStart;
    QXBudgetCalibration calib;

private:
    QXBudgetCalibration::Admissible admissible_;
};

TEST(FrameBudgetSessionCalibration, VerificationConfirmsWithinItsBand) {
    Driver d(kCalibVerify, 2, 20.0);
    EXPECT_EQ(d.calib.description(), "verify:2(warm)");
    const Outcome o = d.measure(15.5);  // 0.775 of the stored throughput
    EXPECT_EQ(o.kind, Outcome::finished);
    EXPECT_EQ(o.sessions, 2u);
    EXPECT_DOUBLE_EQ(o.pairsPerSec, 15.5);  // stored again with the new value
    EXPECT_TRUE(o.store);
    EXPECT_FALSE(d.calib.calibrating);
    EXPECT_EQ(d.calib.description(), "done(2)");
    EXPECT_DOUBLE_EQ(d.calib.latencySec, 0.08);
}

TEST(FrameBudgetSessionCalibration, VerificationOutsideItsBandSearchesAgain) {
    Driver d(kCalibVerify, 2, 20.0);
    const Outcome o = d.measure(14.0);  // 0.7
    EXPECT_TRUE(o.deviated);
    EXPECT_EQ(o.kind, Outcome::nextTrial);
    EXPECT_EQ(o.sessions, 3u);
    EXPECT_EQ(d.calib.mode, kCalibFull);
    EXPECT_EQ(d.calib.calibratedSessions, 0u);
    EXPECT_EQ(d.calib.queue, (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(d.calib.warmUntilUs, d.now + 1'500'000);
}

TEST(FrameBudgetSessionCalibration, FullSearchTriesOneWhenTwoWins) {
    Driver d(kCalibFull, 3);
    EXPECT_EQ(d.calib.queue, (std::vector<std::uint32_t>{3, 4, 2}));
    EXPECT_EQ(d.calib.calibratedSessions, 0u);
    struct Step {
        double tp;
        Outcome::Kind kind;
        unsigned next;
    } steps[] = {
        {30.0, Outcome::nextTrial, 4},
        {32.0, Outcome::nextTrial, 2},  // 32 is not above 33: 3 stays best
        {29.5, Outcome::nextTrial, 1},  // 29.5 >= 29.1: 2 replaces 3, so 1 is tried
        {20.0, Outcome::finished, 2},
    };
    for (const Step& s : steps) {
        const Outcome o = d.measure(s.tp);
        EXPECT_EQ(o.kind, s.kind) << s.tp;
        EXPECT_EQ(o.sessions, s.next) << s.tp;
    }
    EXPECT_EQ(d.calib.calibratedSessions, 2u);
}

TEST(FrameBudgetSessionCalibration, BestSample) {
    struct Case {
        const char* name;
        std::vector<QXBudgetCalibSample> samples;
        std::ptrdiff_t best;
    } cases[] = {
        {"none", {}, -1},
        {"only throughputs of 0", {{3, 0.0}, {4, -1.0}}, -1},
        {"more sessions need over 10 %", {{3, 30.0}, {4, 33.0}}, 0},
        {"more sessions with over 10 %", {{3, 30.0}, {4, 33.1}}, 1},
        {"fewer sessions within 3 %", {{3, 30.0}, {2, 29.1}}, 1},
        {"fewer sessions below 97 %", {{3, 30.0}, {2, 29.0}}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(budgetBestCalibSample(c.samples), c.best) << c.name;
}

TEST(FrameBudgetSessionCalibration, WindowsThatDoNotCountAndTheTimeLimit) {
    Driver d(kCalibFull, 3);
    d.now = kStart + 8'000'000;
    ASSERT_EQ(d.calib.poll(d.now, true, 1), QXBudgetCalibration::Poll::opened);
    // 60 pairs but only 10 saturated submissions: measuring goes on.
    d.calib.saturated = 10;
    d.now += 10'000'000;
    EXPECT_EQ(d.calib.conclude(d.now, {60, 30.0, 0.08}, kAll).kind, Outcome::keepMeasuring);
    // A seek restarts the window; a burst of late drops too.
    EXPECT_EQ(d.calib.poll(d.now, true, 2), QXBudgetCalibration::Poll::restarted);
    d.calib.disturbed = true;
    EXPECT_EQ(d.calib.poll(d.now, true, 2), QXBudgetCalibration::Poll::restartedByBurst);
    EXPECT_FALSE(d.calib.disturbed);
    // After 120 s it finishes with what it has: no sample in a full search
    // gives the trial, and nothing to store.
    d.now = kStart + 120'000'001;
    const Outcome o = d.calib.conclude(d.now, {60, 30.0, 0.08}, kAll);
    EXPECT_EQ(o.kind, Outcome::finished);
    EXPECT_EQ(o.sessions, 3u);
    EXPECT_FALSE(o.store);
    EXPECT_EQ(d.calib.description(), "done(3)");
}

TEST(FrameBudgetSessionCalibration, InadmissibleCountsAreSkipped) {
    const QXBudgetCalibration::Admissible upToThree = [](unsigned c) { return c <= 3; };
    Driver d(kCalibFull, 3, 0.0, upToThree);
    EXPECT_EQ(d.calib.queue, (std::vector<std::uint32_t>{3, 2}));
    EXPECT_EQ(d.measure(30.0).sessions, 2u);

    Driver hill(kCalibHill, 3);
    EXPECT_EQ(hill.calib.queue, (std::vector<std::uint32_t>{3, 4, 2}));
    Driver hillAtEight(kCalibHill, 8);
    EXPECT_EQ(hillAtEight.calib.queue, (std::vector<std::uint32_t>{8, 7}));
}

TEST(FrameBudgetSessionCalibration, CapRestartsTheTrialAtTheCap) {
    Driver d(kCalibFull, 3);
    EXPECT_EQ(d.measure(30.0).sessions, 4u);
    d.calib.restartAtCap(2, d.now);
    EXPECT_EQ(d.calib.trial, 2u);
    EXPECT_EQ(d.calib.queue, (std::vector<std::uint32_t>{2}));
    EXPECT_FALSE(d.calib.windowOpen);
    EXPECT_EQ(d.calib.warmUntilUs, d.now + 1'500'000);
    EXPECT_EQ(d.calib.description(), "full:2(warm)");
}

}  // namespace
