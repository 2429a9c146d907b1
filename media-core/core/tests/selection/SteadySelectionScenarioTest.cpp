// Steady selection over a run of display ticks: a small model of the render
// tick's use of the verdicts (judge the queue head until a Hold or TooFarAhead,
// a later Take replaces the earlier candidate as a late drop) driven by the
// clock values a display link would hand it at various rates and stalls.
#include "core/policies/QXFrameSelection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qx {
namespace {

using V = QXFrameSelectionVerdict;
constexpr int64_t kPeriod = 16'666; // truncate(1e6 / 60)
constexpr int64_t kInterval = 40'000; // 25 fps content

struct Tick {
    std::optional<int64_t> shownPts;
    int lateDrops = 0;
    int discarded = 0; // stale synthetic, other generation, before the seek target
    bool tooFarAhead = false;
    bool reachedSeekTarget = false;
};

// Owned by the test thread; stands in for the caller's frame queue.
class SteadyPicker {
public:
    std::deque<QXFrameCandidateMetadata> queue;
    QXSteadyFrameSelectionContext context{0, 0, -1, false, 1'000'000, kPeriod, true, true, 0};

    Tick tick(int64_t clockUs)
    {
        Tick out;
        context.clockUs = clockUs;
        context.haveCandidate = false;
        while (!queue.empty()) {
            const QXSteadyFrameVerdict v = qxEvaluateSteadyFrame(queue.front(), context);
            const auto verdict = static_cast<V>(v.verdict);
            if (verdict == V::Hold)
                break;
            if (verdict == V::TooFarAhead) {
                out.tooFarAhead = true;
                break;
            }
            const QXFrameCandidateMetadata f = queue.front();
            queue.pop_front();
            if (verdict != V::Take) {
                ++out.discarded;
                continue;
            }
            if (v.reachedSeekTarget) {
                out.reachedSeekTarget = true;
                context.pendingSeekTargetUs = -1;
            }
            if (out.shownPts)
                ++out.lateDrops;
            out.shownPts = f.ptsUs;
            context.haveCandidate = true;
        }
        return out;
    }
};

void fill(SteadyPicker& p, int count, int64_t intervalUs, int64_t startUs = 0, int64_t generation = 0)
{
    for (int i = 0; i < count; ++i)
        p.queue.push_back({startUs + i * intervalUs, generation, false, 0});
}

// ---- rates ------------------------------------------------------------------

struct RateRow {
    std::string name;
    int64_t frameIntervalUs;
    int rateNumerator; // media microseconds per tick = period * rate
    bool dropsExpected;
};

TEST(SteadySelectionScenario, RatesKeepOrderAndBoundedLag)
{
    const std::vector<RateRow> rows = {
        {"25 fps at 1x", kInterval, 1, false},
        {"25 fps at 2x", kInterval, 2, false},
        {"60 fps at 1x", kPeriod, 1, false},
        {"25 fps at 4x", kInterval, 4, true},
        {"60 fps at 2x", kPeriod, 2, true},
    };
    for (const auto& r : rows) {
        SteadyPicker p;
        fill(p, 200, r.frameIntervalUs);
        int64_t lastShown = -1;
        int drops = 0;
        int shown = 0;
        for (int t = 0; t < 120 && !p.queue.empty(); ++t) {
            const int64_t clock = int64_t{t} * kPeriod * r.rateNumerator;
            const Tick tick = p.tick(clock);
            EXPECT_FALSE(tick.tooFarAhead) << r.name;
            EXPECT_EQ(tick.discarded, 0) << r.name;
            drops += tick.lateDrops;
            if (!tick.shownPts)
                continue;
            ++shown;
            const int64_t pts = *tick.shownPts;
            EXPECT_GT(pts, lastShown) << r.name << " tick " << t;
            EXPECT_LE(pts, clock) << r.name << " tick " << t;
            // Lag stays under one frame plus one display period.
            EXPECT_GT(pts, clock - r.frameIntervalUs - kPeriod) << r.name << " tick " << t;
            lastShown = pts;
        }
        EXPECT_GT(shown, 0) << r.name;
        EXPECT_EQ(drops > 0, r.dropsExpected) << r.name << " drops " << drops;
    }
}

// ---- two due frames, late ticks ----------------------------------------------

struct LateRow {
    std::string name;
    std::vector<int64_t> framePts;
    std::vector<int64_t> clocks;
    std::vector<std::optional<int64_t>> shown; // per tick
    int lateDrops;
};

TEST(SteadySelectionScenario, DueFramesAndLateTicks)
{
    const std::vector<LateRow> rows = {
        {"two due frames, newer less than a period late: next tick",
         {0, 40'000}, {50'000, 66'666}, {0, 40'000}, 0},
        {"two due frames, newer a full period late: replaces the older",
         {0, 40'000}, {40'000 + kPeriod}, {40'000}, 1},
        {"three due frames, two a period late: only the newest",
         {0, 40'000, 80'000}, {80'000 + kPeriod}, {80'000}, 2},
        {"one missed tick at 60 fps: no drop, one period behind",
         {0, kPeriod, 2 * kPeriod, 3 * kPeriod, 4 * kPeriod},
         {0, kPeriod, 3 * kPeriod, 4 * kPeriod},
         {0, kPeriod, 2 * kPeriod, 3 * kPeriod}, 0},
        {"two missed ticks at 60 fps: one late drop",
         {0, kPeriod, 2 * kPeriod, 3 * kPeriod, 4 * kPeriod},
         {0, kPeriod, 4 * kPeriod},
         {0, kPeriod, 3 * kPeriod}, 1},
    };
    for (const auto& r : rows) {
        SteadyPicker p;
        for (int64_t pts : r.framePts)
            p.queue.push_back({pts, 0, false, 0});
        int drops = 0;
        for (size_t i = 0; i < r.clocks.size(); ++i) {
            const Tick tick = p.tick(r.clocks[i]);
            EXPECT_EQ(tick.shownPts, r.shown[i]) << r.name << " tick " << i;
            drops += tick.lateDrops;
        }
        EXPECT_EQ(drops, r.lateDrops) << r.name;
    }
}

// ---- clock stalls (audio underrun) and jumps --------------------------------

TEST(SteadySelectionScenario, AudioUnderrunHoldsThePicture)
{
    SteadyPicker p;
    fill(p, 50, kInterval);
    EXPECT_EQ(p.tick(0).shownPts, std::optional<int64_t>{0});
    EXPECT_EQ(p.tick(40'000).shownPts, std::optional<int64_t>{40'000});
    // The audio clock stops while the output starves: nothing new is due, the
    // queue is kept whole and the clock is not questioned.
    const size_t queued = p.queue.size();
    for (int i = 0; i < 30; ++i) {
        const Tick t = p.tick(50'000);
        EXPECT_FALSE(t.shownPts);
        EXPECT_FALSE(t.tooFarAhead);
    }
    EXPECT_EQ(p.queue.size(), queued);
    // Audio resumes where it stopped: playback continues without a drop.
    const Tick resumed = p.tick(80'000);
    EXPECT_EQ(resumed.shownPts, std::optional<int64_t>{80'000});
    EXPECT_EQ(resumed.lateDrops, 0);
}

TEST(SteadySelectionScenario, ClockFarBehindTheQueueIsQuestionedOnce)
{
    SteadyPicker p;
    fill(p, 5, kInterval, 3'000'000);
    const Tick t = p.tick(1'000'000); // the head lies 2 s ahead
    EXPECT_TRUE(t.tooFarAhead);
    EXPECT_FALSE(t.shownPts);
    EXPECT_EQ(p.queue.size(), 5u);
    // Re-anchored at the head (the caller's answer), the same head is taken.
    EXPECT_EQ(p.tick(3'000'000).shownPts, std::optional<int64_t>{3'000'000});
}

// ---- seeks and generations ---------------------------------------------------

TEST(SteadySelectionScenario, SeekDropsStaleGenerationsAndShowsTheTarget)
{
    SteadyPicker p;
    fill(p, 3, kInterval, 0, 4);           // decoded before the seek
    fill(p, 5, kInterval, 8'000'000, 5);   // after: 8.00 .. 8.16 s
    p.context.generation = 5;
    p.context.pendingSeekTargetUs = 8'080'000;
    // The clock has not moved to the target yet: the target frame is shown anyway.
    const Tick t = p.tick(120'000);
    EXPECT_EQ(t.discarded, 3 + 2);
    EXPECT_TRUE(t.reachedSeekTarget);
    EXPECT_EQ(t.shownPts, std::optional<int64_t>{8'080'000});
    EXPECT_FALSE(t.tooFarAhead);
    EXPECT_EQ(p.context.pendingSeekTargetUs, -1);
    // With the target reached (the caller re-anchors the clock there) the
    // frames after it are paced by the clock again.
    EXPECT_EQ(p.queue.size(), 2u);
    EXPECT_EQ(p.tick(8'080'000 + kPeriod).shownPts, std::nullopt);
    EXPECT_EQ(p.tick(8'080'000 + 3 * kPeriod).shownPts, std::optional<int64_t>{8'120'000});
}

TEST(SteadySelectionScenario, InterpolationEpochChangeDropsOldSyntheticFrames)
{
    SteadyPicker p;
    p.context.epoch = 2;
    // Decoded frames every 40 ms with synthetic in-betweens made under epoch 1.
    for (int i = 0; i < 4; ++i) {
        p.queue.push_back({i * kInterval, 0, false, 0});
        p.queue.push_back({i * kInterval + kInterval / 2, 0, true, 1});
    }
    // A synthetic frame of epoch 2 is current.
    const int64_t currentSynthetic = 4 * kInterval - kInterval / 2 + 1;
    p.queue.push_back({currentSynthetic, 0, true, 2});
    int discarded = 0;
    std::vector<int64_t> shown;
    for (int t = 0; t < 12; ++t) {
        const Tick tick = p.tick(t * kPeriod);
        discarded += tick.discarded;
        if (tick.shownPts)
            shown.push_back(*tick.shownPts);
    }
    EXPECT_EQ(discarded, 4);
    for (int64_t pts : shown)
        EXPECT_TRUE(pts % kInterval == 0 || pts == currentSynthetic) << pts;
    EXPECT_EQ(shown.back(), currentSynthetic);
}

} // namespace
} // namespace qx
