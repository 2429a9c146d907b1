// Verdict tables for each frame-selection function: one row per rule edge.
#include "core/policies/QXFrameSelection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace qx {
namespace {

using V = QXFrameSelectionVerdict;
// Paired with kMin as opposite pts and clock values: kMax - kMin is 2^64 - 1, which int64_t cannot
// hold, so a plain signed subtraction would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kGen = 7;
// Steady rows straddle this limit: a frame at t + 1'000'000 is held, one at t + 1'000'001 is
// TooFarAhead.
constexpr int64_t kLead = 1'000'000;
constexpr int64_t kPeriod = 16'667;

// The defaults give a decoded frame of the current generation, and epoch 3 equals the epoch in the
// tests' contexts, so a row spells out only what it varies.
QXFrameCandidateMetadata frame(int64_t ptsUs, int64_t generation = kGen, bool synthetic = false,
                               uint64_t epoch = 3)
{
    // Filled by position: pts and generation are both int64_t, so swapping them would compile and
    // quietly change what the rows test.
    return {ptsUs, generation, synthetic, epoch};
}

// ---- stale synthetic --------------------------------------------------------

struct StaleRow {
    std::string name;
    bool synthetic;
    uint64_t frameEpoch;
    QXSyntheticFramePolicy policy;
    // True needs a synthetic frame, enforcement, and either interpolation off or an epoch unequal
    // to the policy's. With policy epoch 3 both 2 and 4 are stale, so the rule is inequality, not
    // age.
    bool stale;
};

TEST(StaleSyntheticFrame, Table)
{
    const std::vector<StaleRow> rows = {
        {"decoded frame never stale", false, 1, {true, false, 3}, false},
        {"not enforced", true, 1, {false, false, 3}, false},
        {"current epoch, interpolation on", true, 3, {true, true, 3}, false},
        {"interpolation off", true, 3, {true, false, 3}, true},
        {"older epoch", true, 2, {true, true, 3}, true},
        {"newer epoch is also another state", true, 4, {true, true, 3}, true},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every failing row by name. Pts and
    // generation stay fixed, leaving the flag, epoch and policy as the only inputs that vary.
    for (const auto& r : rows)
        EXPECT_EQ(qxIsStaleSyntheticFrame(frame(0, kGen, r.synthetic, r.frameEpoch), r.policy), r.stale) << r.name;
}

// ---- steady playback --------------------------------------------------------

struct SteadyRow {
    std::string name;
    QXFrameCandidateMetadata candidate;
    QXSteadyFrameSelectionContext context;
    V verdict;
    // Defaulted because just the three rows that take a frame at or past a pending target expect
    // true.
    bool reachedSeekTarget = false;
};

// A pendingTarget of -1 means none, while 0 is a real target. haveCandidate says a frame was
// already taken on this tick, which makes a further due frame wait until it is a full display
// period late.
QXSteadyFrameSelectionContext steadyAt(int64_t clockUs, bool haveCandidate = false, int64_t pendingTarget = -1)
{
    QXSteadyFrameSelectionContext c;
    c.clockUs = clockUs;
    c.generation = kGen;
    c.pendingSeekTargetUs = pendingTarget;
    c.haveCandidate = haveCandidate;
    c.maxLeadUs = kLead;
    c.displayPeriodUs = kPeriod;
    // With enforcement and interpolation on, a synthetic frame is stale only by its epoch: 3
    // passes as current, 2 does not.
    c.enforceSynthetic = true;
    c.interpolationOn = true;
    c.epoch = 3;
    return c;
}

// Changes a by-value copy, so it can wrap steadyAt inside a row. A period of 0 or below removes
// the wait: a due frame replaces the held one even at lateness 0.
QXSteadyFrameSelectionContext withPeriod(QXSteadyFrameSelectionContext c, int64_t periodUs)
{
    c.displayPeriodUs = periodUs;
    return c;
}

// With clock kMin, pts kMax and a lead limit of kMax, the true lead still exceeds the limit and
// must give TooFarAhead; a wrapped difference would be -1 and pass for a due frame.
QXSteadyFrameSelectionContext withLead(QXSteadyFrameSelectionContext c, int64_t leadUs)
{
    c.maxLeadUs = leadUs;
    return c;
}

// Interpolation is cleared too, which would make any synthetic frame stale under enforcement. The
// rows that use this therefore prove that enforcement gates the whole check, leaving generation
// and clock to decide.
QXSteadyFrameSelectionContext unenforced(QXSteadyFrameSelectionContext c)
{
    c.enforceSynthetic = false;
    c.interpolationOn = false;
    return c;
}

// The rows also fix the order of the rules: stale synthetic, then generation, then pending seek
// target, then clock. A frame that breaks two rules must report the earlier one, and a frame at
// the pending target is taken even 5 s ahead of the clock.
TEST(SteadyFrame, Table)
{
    const int64_t t = 5'000'000;
    const std::vector<SteadyRow> rows = {
        // due / ahead, first candidate
        {"exactly at the clock is taken", frame(t), steadyAt(t), V::Take},
        {"one us ahead is held", frame(t + 1), steadyAt(t), V::Hold},
        {"late, no candidate: taken", frame(t - 500'000), steadyAt(t), V::Take},
        {"exactly max lead ahead is held", frame(t + kLead), steadyAt(t), V::Hold},
        {"one us past max lead questions the clock", frame(t + kLead + 1), steadyAt(t), V::TooFarAhead},
        // a candidate already held on this tick
        {"held candidate: far ahead is only held", frame(t + 10 * kLead), steadyAt(t, true), V::Hold},
        {"held candidate: due, less than a period late waits", frame(t - kPeriod + 1), steadyAt(t, true), V::Hold},
        {"held candidate: exactly at the clock waits", frame(t), steadyAt(t, true), V::Hold},
        {"held candidate: a full period late replaces it", frame(t - kPeriod), steadyAt(t, true), V::Take},
        {"held candidate: no display period known", frame(t), withPeriod(steadyAt(t, true), 0), V::Take},
        {"held candidate: negative period", frame(t), withPeriod(steadyAt(t, true), -5), V::Take},
        // generations
        {"older generation dropped", frame(t, kGen - 1), steadyAt(t), V::OtherGeneration},
        {"older generation ahead is dropped, not held", frame(t + 1, kGen - 1), steadyAt(t), V::OtherGeneration},
        {"newer generation dropped too", frame(t, kGen + 1), steadyAt(t), V::OtherGeneration},
        // pending seek target
        {"at the seek target, far ahead of the clock", frame(t + 5 * kLead), steadyAt(t, false, t + 5 * kLead),
         V::Take, true},
        {"past the seek target", frame(t + 40'000), steadyAt(t, true, t), V::Take, true},
        {"one us before the seek target", frame(t - 1), steadyAt(t + 3 * kLead, false, t), V::BeforePendingSeekTarget},
        {"target zero is a target", frame(0), steadyAt(t, false, 0), V::Take, true},
        {"old generation with a target pending", frame(t, kGen - 1), steadyAt(t, false, t), V::OtherGeneration},
        // synthetic frames and epochs
        {"stale synthetic of an old generation", frame(t, kGen - 1, true, 2), steadyAt(t), V::StaleSynthetic},
        {"stale synthetic ahead of the clock", frame(t + 1, kGen, true, 2), steadyAt(t), V::StaleSynthetic},
        {"current synthetic is a frame like any other", frame(t, kGen, true, 3), steadyAt(t), V::Take},
        {"unenforced: old-epoch synthetic judged as decoded", frame(t + 1, kGen, true, 2), unenforced(steadyAt(t)),
         V::Hold},
        {"unenforced: old-generation synthetic", frame(t, kGen - 1, true, 2), unenforced(steadyAt(t)),
         V::OtherGeneration},
        // extreme values: no overflow, defined verdicts
        {"lead of the whole int64 range", frame(kMax), steadyAt(kMin), V::TooFarAhead},
        {"lag of the whole int64 range", frame(kMin), steadyAt(kMax), V::Take},
        {"negative max lead: any lead questions the clock", frame(t + 1), withLead(steadyAt(t), -1), V::TooFarAhead},
        {"max lead int64 max", frame(kMax), withLead(steadyAt(kMin), kMax), V::TooFarAhead},
        {"whole range late, largest period: replaces", frame(kMin), withPeriod(steadyAt(kMax, true), kMax), V::Take},
        {"pts max, period max: held candidate waits", frame(kMax), withPeriod(steadyAt(kMax, true), kMax), V::Hold},
        {"pts min, clock max, small period: replaces", frame(kMin), steadyAt(kMax, true), V::Take},
        {"negative pts under a pending target", frame(-40'000), steadyAt(t, false, 0), V::BeforePendingSeekTarget},
    };
    for (const auto& r : rows) {
        const QXSteadyFrameVerdict got = qxEvaluateSteadyFrame(r.candidate, r.context);
        // The steady result carries its verdict as an integer code, so the scoped enum needs a
        // cast here; the other evaluators that return a verdict are compared with the enum
        // directly.
        EXPECT_EQ(got.verdict, static_cast<int32_t>(r.verdict)) << r.name;
        EXPECT_EQ(got.reachedSeekTarget, r.reachedSeekTarget) << r.name;
    }
}

// ---- immediate display ------------------------------------------------------

struct ImmediateRow {
    std::string name;
    QXFrameCandidateMetadata candidate;
    int64_t targetUs;
    bool enforce;
    V verdict;
};

TEST(ImmediateFrame, Table)
{
    // No clock takes part here, only staleness, generation and target, in that order. Negative pts
    // differ from steady playback: -40'000 against target 2'000'000 is taken, while the steady
    // table rejects -40'000 under a pending target of 0.
    const std::vector<ImmediateRow> rows = {
        {"no target: taken", frame(0), -1, true, V::Take},
        {"at the target", frame(2'000'000), 2'000'000, true, V::Take},
        {"one us before the target", frame(1'999'999), 2'000'000, true, V::BeforeTarget},
        {"negative time never before a target", frame(-40'000), 2'000'000, true, V::Take},
        {"int64 min never before a target", frame(kMin), 0, true, V::Take},
        {"large target, pts max", frame(kMax), kMax, true, V::Take},
        {"other generation", frame(2'000'000, kGen + 1), -1, true, V::OtherGeneration},
        {"stale synthetic before generation", frame(0, kGen - 1, true, 9), -1, true, V::StaleSynthetic},
        {"stale synthetic before the target test", frame(0, kGen, true, 9), 2'000'000, true, V::StaleSynthetic},
        {"unenforced synthetic judged as decoded", frame(0, kGen, true, 9), 2'000'000, false, V::BeforeTarget},
        {"unenforced old synthetic", frame(0, kGen - 1, true, 9), -1, false, V::OtherGeneration},
    };
    for (const auto& r : rows) {
        const QXImmediateFrameSelectionContext c{kGen, r.targetUs, r.enforce, true, 3};
        EXPECT_EQ(qxEvaluateImmediateFrame(r.candidate, c), r.verdict) << r.name;
    }
    // Interpolation switched off makes every synthetic frame stale.
    EXPECT_EQ(qxEvaluateImmediateFrame(frame(0, kGen, true, 3), {kGen, -1, true, false, 3}), V::StaleSynthetic);
}

// ---- frame stepping ---------------------------------------------------------

struct StepRow {
    std::string name;
    QXFrameCandidateMetadata candidate;
    // A step must land strictly later than this pts: 1'040'000 after 1'000'000 is taken, and an
    // equal pts gives BeforeTarget, so the same picture is not shown as a step.
    int64_t currentPtsUs;
    V verdict;
};

// Generation is tested before the synthetic flag, and a synthetic frame of the current generation
// is refused whatever its epoch, since the context holds only a generation and a pts. The kMax row
// guards against comparing with current + 1, which would overflow.
TEST(StepFrame, Table)
{
    const std::vector<StepRow> rows = {
        {"next frame after the one on screen", frame(1'040'000), 1'000'000, V::Take},
        {"the frame on screen again", frame(1'000'000), 1'000'000, V::BeforeTarget},
        {"an earlier frame", frame(960'000), 1'000'000, V::BeforeTarget},
        {"old synthetic: generation first", frame(1'040'000, kGen - 1, true, 3), 1'000'000, V::OtherGeneration},
        {"current synthetic", frame(1'040'000, kGen, true, 3), 1'000'000, V::SyntheticWhileStepping},
        {"old decoded frame", frame(1'040'000, kGen - 1), 1'000'000, V::OtherGeneration},
        {"extremes: pts max after min", frame(kMax), kMin, V::Take},
        {"extremes: nothing after max", frame(kMax), kMax, V::BeforeTarget},
    };
    for (const auto& r : rows)
        EXPECT_EQ(qxEvaluateStepFrame(r.candidate, {kGen, r.currentPtsUs}), r.verdict) << r.name;
}

// ---- seek preview -----------------------------------------------------------

struct PreviewRow {
    std::string name;
    QXFrameCandidateMetadata candidate;
    bool enforce;
    V verdict;
};

// The context's generation is a lower bound here, not an exact match as in the other tables: with
// kGen 7, generation 11 is taken and 6 is refused. Staleness still comes first.
TEST(SeekPreviewFrame, Table)
{
    const std::vector<PreviewRow> rows = {
        {"at the minimum generation", frame(0, kGen), true, V::Take},
        {"newer generation accepted", frame(0, kGen + 4), true, V::Take},
        {"below the minimum", frame(0, kGen - 1), true, V::BelowMinimumGeneration},
        {"stale synthetic tested first", frame(0, kGen - 1, true, 1), true, V::StaleSynthetic},
        {"current synthetic accepted", frame(0, kGen, true, 3), true, V::Take},
        {"unenforced old synthetic", frame(0, kGen - 1, true, 1), false, V::BelowMinimumGeneration},
        {"generation int64 min", frame(0, kMin), true, V::BelowMinimumGeneration},
    };
    for (const auto& r : rows) {
        const QXSeekPreviewSelectionContext c{kGen, r.enforce, true, 3};
        EXPECT_EQ(qxEvaluateSeekPreviewFrame(r.candidate, c), r.verdict) << r.name;
    }
}

// ---- seek settlement --------------------------------------------------------

struct SettlementRow {
    std::string name;
    QXFrameCandidateMetadata candidate;
    // Negative means no target, as the -1 and kMin rows show; 0 is a real target that pts -1 has
    // not reached.
    int64_t targetUs;
    // Each settled row has exactly one of reachedTarget and untargeted set, telling why it
    // settled; an unsettled row has neither.
    bool settled, reachedTarget, untargeted;
};

// The generation must match before time counts: a frame at 3'000'000 of generation 8 does not
// settle a seek to 2'000'000 under generation 7, and a missing target does not excuse a mismatch
// either.
TEST(SeekSettlement, Table)
{
    const std::vector<SettlementRow> rows = {
        {"no target", frame(1'000'000), -1, true, false, true},
        {"no target, int64 min", frame(1'000'000), kMin, true, false, true},
        {"at the target", frame(2'000'000), 2'000'000, true, true, false},
        {"past the target", frame(2'040'000), 2'000'000, true, true, false},
        {"one us before the target", frame(1'999'999), 2'000'000, false, false, false},
        {"target zero, negative pts", frame(-1), 0, false, false, false},
        {"other generation, no target", frame(1'000'000, kGen - 1), -1, false, false, false},
        {"other generation past the target", frame(3'000'000, kGen + 1), 2'000'000, false, false, false},
    };
    for (const auto& r : rows) {
        const QXSeekSettlementResult got = qxEvaluateSeekSettlement(r.candidate, kGen, r.targetUs);
        EXPECT_EQ(got.settled, r.settled) << r.name;
        EXPECT_EQ(got.reachedTarget, r.reachedTarget) << r.name;
        EXPECT_EQ(got.untargeted, r.untargeted) << r.name;
    }
}

// Pins the numeric values of three enumerators, so renumbering one of them fails here even though
// the tables above, which compare by name, would still pass.
TEST(FrameSelectionVerdict, CodesAreStable)
{
    // The codes cross the engine's exported interface.
    EXPECT_EQ(static_cast<int32_t>(V::Take), 0);
    EXPECT_EQ(static_cast<int32_t>(V::BeforeTarget), 5);
    EXPECT_EQ(static_cast<int32_t>(V::SyntheticWhileStepping), 8);
}

} // namespace
} // namespace qx
