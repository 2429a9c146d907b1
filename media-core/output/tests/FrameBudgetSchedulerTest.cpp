// The pair scheduler's plan on hand-made rings: expiry against deadlines,
// segments on fixed boundaries, admission by benefit while the simulated
// sessions finish every admitted pair in time, and the timing values.
#include "output/QXFrameBudgetScheduler.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using qx::QXBudgetPair;
using qx::QXBudgetTickTiming;

constexpr std::uint8_t P = qx::kBudgetPairPlanned, S = qx::kBudgetPairSelected, F = qx::kBudgetPairInFlight;

// A ring of scored pairs in state 0; the gaps in `unusable` are not planned.
std::vector<QXBudgetPair> plan(std::size_t gaps, float score, const std::vector<std::size_t>& unusable = {}) {
    std::vector<QXBudgetPair> p(gaps, QXBudgetPair{score, false, true, true, P});
    for (const std::size_t g : unusable) p[g] = QXBudgetPair{};
    return p;
}

std::string states(const std::vector<QXBudgetPair>& p) {
    std::string s;
    for (const auto& pair : p) s += static_cast<char>('0' + pair.state);
    return s;
}

// 24 fps: segments of 48 gaps, at least 4.
QXBudgetTickTiming timing24() {
    QXBudgetTickTiming t;
    t.frameSec = qx::budgetFrameSeconds(41'667, 1.0);
    t.fps = 24.0;
    t.slots = 1;
    return t;
}

TEST(FrameBudgetScheduler, TimingValues) {
    EXPECT_DOUBLE_EQ(qx::budgetFrameSeconds(41'667, 1.0), 0.041667);
    EXPECT_DOUBLE_EQ(qx::budgetFrameSeconds(0, 0.5), 0.083334);  // unknown interval: 24 fps
    EXPECT_DOUBLE_EQ(qx::budgetFrameSeconds(40'000, 0.0), 4.0);   // the rate is at least 0.01
    EXPECT_EQ(qx::budgetLeadSeconds(0.041667, 1), 0.0);
    EXPECT_DOUBLE_EQ(qx::budgetLeadSeconds(0.041667, 6), 0.104167);  // 41,667 x 5 / 2 us
    EXPECT_EQ(qx::budgetSegmentGaps(24.0), 48);
    EXPECT_EQ(qx::budgetSegmentGaps(2.0), 8);
    EXPECT_EQ(qx::budgetMinimumSegmentGaps(24.0), 4);
    EXPECT_EQ(qx::budgetMinimumSegmentGaps(60.0), 10);
    EXPECT_EQ(qx::budgetMinimumSegmentGaps(15.0), 3);  // 2.5 rounds away from zero, then at least 3
    EXPECT_EQ(qx::budgetMinimumSegmentGaps(21.0), 4);  // 3.5 rounds to 4
    EXPECT_EQ(qx::budgetSchedulerFps(0.5), 24.0);
}

// Each case: a plan, the timing, the oldest entry's seq; the states after
// the tick and the selected and rejected segment counts.
TEST(FrameBudgetScheduler, PlanTable) {
    struct Case {
        const char* name;
        std::vector<QXBudgetPair> plan;
        std::function<void(QXBudgetTickTiming&)> timing;
        std::uint64_t firstSeq;
        std::string states;
        std::uint64_t selected, rejected;
    };
    auto withScores = [](std::vector<QXBudgetPair> p, std::size_t from, std::size_t to, float score) {
        for (std::size_t g = from; g < to; ++g) p[g].score = score;
        return p;
    };
    auto withState = [](std::vector<QXBudgetPair> p, std::size_t g, std::uint8_t state) {
        p[g].state = state;
        return p;
    };
    // The tick's timing as most cases set it: paused (nothing expires), or
    // one session taking 0.13 s a pair with 0.5 s queued.
    const auto paused = [](QXBudgetTickTiming& t) { t.paused = true; };
    const auto halfSecondQueued = [](QXBudgetTickTiming& t) {
        t.leadSec = 0.5;
        t.latencySec = 0.13;
    };
    const std::vector<Case> cases = {
        {"paused: a late engine expires nothing", plan(6, 0.5f),
         [](QXBudgetTickTiming& t) {
             t.paused = true;
             t.latencySec = 10.0;
         },
         1, "111111", 1, 0},
        {"latency above lead + 0.03 s expires the oldest gap", plan(6, 0.5f),
         [](QXBudgetTickTiming& t) {
             t.leadSec = 0.1;
             t.latencySec = 0.08;
             t.slots = 8;
         },
         1, "411111", 1, 0},
        {"latency within lead + 0.03 s expires nothing", plan(6, 0.5f),
         [](QXBudgetTickTiming& t) {
             t.leadSec = 0.1;
             t.latencySec = 0.06;
             t.slots = 8;
         },
         1, "111111", 1, 0},
        {"a short tail after a boundary is never a candidate", plan(10, 0.5f), paused, 40, "1111111100", 1, 0},
        {"a short tail already in flight stays selected", withState(plan(10, 0.5f), 8, F), paused, 40, "1111111121", 2,
         0},
        {"a short head before a boundary joins the next segment", plan(10, 0.5f), paused, 46, "1111111111", 1, 0},
        {"a run shorter than the minimum is not started", plan(3, 0.5f), paused, 1, "000", 0, 0},
        {"cuts, unscored and still pairs are not segments",
         [] {
             auto p = plan(8, 0.5f);
             p[4].cut = true;
             p[5].score = 0.0f;
             return p;
         }(),
         paused, 1, "11110000", 1, 0},
        // One session, 0.13 s a pair, 0.5 s queued: one run of four fits,
        // the second run behind it would be late.
        {"of two equal sums the earlier is admitted", plan(9, 0.5f, {4}), halfSecondQueued, 1, "111140000", 1, 1},
        {"a candidate that fits alone but makes an admitted segment late is rejected",
         withScores(plan(9, 0.5f, {4}), 5, 9, 0.6f), halfSecondQueued, 1, "000041111", 1, 1},
        {"a second session admits both", plan(9, 0.5f, {4}),
         [](QXBudgetTickTiming& t) {
             t.leadSec = 0.5;
             t.latencySec = 0.13;
             t.slots = 2;
         },
         1, "111141111", 2, 0},
        {"busy sessions: the earlier run can no longer make it", plan(9, 0.5f, {4}),
         [](QXBudgetTickTiming& t) {
             t.leadSec = 0.5;
             t.latencySec = 0.13;
             t.slots = 2;
             t.busySec = {0.4, 0.4};
         },
         1, "000041111", 1, 1},
        {"a segment no longer selected goes back to planned", withState(plan(9, 0.5f, {4}), 5, S), halfSecondQueued, 1,
         "111140000", 1, 1},
        // Segments 1, 2 and 3 (of 48 gaps from seq 48 on; the last one 4 long).
        {"the governor's back-off admits one segment in two by its number", plan(100, 0.5f),
         [](QXBudgetTickTiming& t) {
             t.paused = true;
             t.segmentStride = 2;
         },
         48, std::string(48, '0') + std::string(48, '1') + "0000", 1, 0},
        {"a segment under way stays under the back-off", withState(plan(100, 0.5f), 5, F),
         [](QXBudgetTickTiming& t) {
             t.paused = true;
             t.segmentStride = 4;
         },
         48, "11111" + std::string("2") + std::string(42, '1') + std::string(52, '0'), 1, 0},
        {"late pairs of a segment in flight expire", withState(plan(6, 0.5f), 0, F),
         [](QXBudgetTickTiming& t) {
             t.leadSec = 0.2;
             t.latencySec = 0.1;
         },
         1, "211414", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.plan;
        QXBudgetTickTiming t = timing24();
        c.timing(t);
        const auto result = qx::planBudgetTick(p, c.firstSeq, t);
        EXPECT_EQ(states(p), c.states);
        EXPECT_EQ(result.selectedSegments, c.selected);
        EXPECT_EQ(result.rejectedSegments, c.rejected);
        std::uint64_t planned = 0;
        std::ptrdiff_t first = -1;
        for (std::size_t g = 0; g < p.size(); ++g) {
            if (p[g].state != S) continue;
            ++planned;
            if (first < 0) first = static_cast<std::ptrdiff_t>(g);
        }
        EXPECT_EQ(result.planned, planned);
        EXPECT_EQ(result.firstPlanned, first);
    }
}

}  // namespace
