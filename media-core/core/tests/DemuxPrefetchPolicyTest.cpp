// The demux thread's prefetch decisions: sequential read-ahead accounting,
// the read throttle after a predicted scrub prefetch, the keyframe warm-up,
// the scrub prediction and the index prefetch's conditions.
#include "core/policies/DemuxPrefetchPolicy.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qx;

// Each call adds its packet's bytes to the counts in the state before deciding. The caller stores
// the time of a due prefetch, so the test sets lastSequentialPrefetchUs by hand after a true
// answer.
TEST(DemuxPrefetchPolicy, SequentialReadAheadEverySixMiBWithinTheFirstTwentyFourAfterASeek) {
    DemuxPrefetchState s;
    constexpr std::int64_t now = 10000000;
    EXPECT_TRUE(sequentialPrefetchDue(s, 1000, now));  // the first packet checks at once
    s.lastSequentialPrefetchUs = now;
    EXPECT_FALSE(sequentialPrefetchDue(s, 6 * kMiBytes - 1, now + 700000));  // 1 byte short of the next check
    EXPECT_TRUE(sequentialPrefetchDue(s, 1, now + 700000));
    s.lastSequentialPrefetchUs = now + 700000;
    // Enough bytes have come, so only the time refuses. A gap of exactly kSequentialQuietUs is
    // still too short.
    EXPECT_FALSE(sequentialPrefetchDue(s, 6 * kMiBytes, now + 700000 + kSequentialQuietUs));  // too soon
    EXPECT_TRUE(sequentialPrefetchDue(s, 6 * kMiBytes, now + 2000000));  // 18 MiB since the seek
    // The stored prefetch time is 3.3 s old and another 6 MiB have arrived, so only the limit
    // since the seek can refuse. The first packet's 1000 bytes put the total just past 24 MiB.
    EXPECT_FALSE(sequentialPrefetchDue(s, 6 * kMiBytes, now + 4000000));  // 24 MiB since the seek
    s.bytesSinceSeek = 0;  // a seek primes the next check
    // With the count already at the threshold, even a packet of 0 bytes is due.
    s.bytesSinceSequentialCheck = kSequentialCheckBytes;
    EXPECT_TRUE(sequentialPrefetchDue(s, 0, now + 5000000));
}

// The throttle needs both an open window and 30 counted packets. A predictedCount of -1 means that
// no window is open, and 0 opens one.
TEST(DemuxPrefetchPolicy, ReadThrottleHoldsAfterThirtyPacketsUntil350ms) {
    DemuxPrefetchState s;
    EXPECT_FALSE(readThrottleActive(s, 0));  // no predicted prefetch: never
    s.predictedCount = 0;
    s.predictedStartUs = 1000000;
    for (int i = 0; i < 29; ++i) countThrottledVideoPacket(s);
    // Only 100 ms have passed, so the missing thirtieth packet alone keeps the throttle off.
    EXPECT_FALSE(readThrottleActive(s, 1100000));
    countThrottledVideoPacket(s);
    EXPECT_TRUE(readThrottleActive(s, 1349999));
    // Asking changes the state: at 1350000 - 1000000 = 350000 us this call itself closes the
    // window by setting predictedCount to -1.
    EXPECT_FALSE(readThrottleActive(s, 1350000));  // the counting stops here
    EXPECT_EQ(s.predictedCount, -1);
    countThrottledVideoPacket(s);
    EXPECT_FALSE(readThrottleActive(s, 1360000));
}

TEST(DemuxPrefetchPolicy, KeyframeWarmUpWaitsForAFullQueueAndQuiet) {
    // Three quarters of the capacity, rounded down: 48 gives 36, and 3 gives 9 / 4 = 2.
    EXPECT_EQ(warmUpQueueNeed(48), 36u);
    EXPECT_EQ(warmUpQueueNeed(3), 2u);  // 3 × 3 < 12
    EXPECT_EQ(warmUpQueueNeed(4), 3u);
    DemuxPrefetchState s;
    constexpr std::int64_t now = 5000000;
    // The zero times in a fresh state count as long past, because now is 5 s. From here each
    // refusal has a single cause.
    EXPECT_TRUE(keyframeWarmUpDue(s, now, 36, 48));
    EXPECT_FALSE(keyframeWarmUpDue(s, now, 35, 48));
    s.lastSeekUs = now - 2000000;  // exactly 2 s after a seek: not yet
    EXPECT_FALSE(keyframeWarmUpDue(s, now, 48, 48));
    s.lastSeekUs = 0;
    s.lastWarmStepUs = now - 500000;
    EXPECT_FALSE(keyframeWarmUpDue(s, now, 48, 48));
    s.lastWarmStepUs = 0;
    s.warmFinished = true;
    EXPECT_FALSE(keyframeWarmUpDue(s, now, 48, 48));
}

// Each call compares its target and time with those of the call before and extrapolates by the
// same step: 12 s after 10 s gives a step of 2 s and predicts 14 s.
TEST(DemuxPrefetchPolicy, AContinuingScrubPredictsTheNextTarget) {
    DemuxPrefetchState s;
    EXPECT_FALSE(predictNextScrubTarget(s, 10000000, 1000000));  // the first seek
    auto next = predictNextScrubTarget(s, 12000000, 1200000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->targetUs, 14000000);
    EXPECT_EQ(next->stepUs, 2000000);
    next = predictNextScrubTarget(s, 11000000, 1400000);  // backwards
    ASSERT_TRUE(next);
    EXPECT_EQ(next->targetUs, 10000000);
    EXPECT_EQ(next->stepUs, -1000000);
    EXPECT_FALSE(predictNextScrubTarget(s, 11000000, 1500000));            // the same target
    EXPECT_FALSE(predictNextScrubTarget(s, 12000000, 2000001));            // 500,001 us later
    EXPECT_FALSE(predictNextScrubTarget(s, 12000000 + 60000001, 2100000));  // more than 60 s away
    // This holds only because the refused call before it was remembered too: 2600000 - 2100000 =
    // 500000 us, and 12000002 - 72000001 = -59999999 us. Measured from an earlier call, the time
    // gap would be too long.
    EXPECT_TRUE(predictNextScrubTarget(s, 12000002, 2600000));  // 500,000 us later and 60 s - 1 us away: still
}

TEST(DemuxPrefetchPolicy, IndexPrefetchConditions) {
    EXPECT_EQ(indexPrefetchQueueNeed(48), 36u);
    // Three quarters of 2 is 1.5, yet both packets are needed, so this need is not simply rounded
    // down as the warm-up's is.
    EXPECT_EQ(indexPrefetchQueueNeed(2), 2u);
    EXPECT_EQ(indexPrefetchQueueNeed(1), 1u);
    // A set of inputs that passes, with the queue exactly at its need of 36. It must hold first,
    // or the refusals below would prove nothing.
    IndexPrefetchInputs ok;
    ok.openGenerationCurrent = ok.visibleForRendering = ok.frameCommittedSinceOpen = ok.lastSubmittedFrameCurrent = true;
    ok.firstFramePending = false;
    ok.videoQueued = 36;
    ok.videoCapacity = 48;
    ok.nowUs = 10000000;
    EXPECT_TRUE(indexPrefetchConditionsHold(ok));
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*spoil)(IndexPrefetchInputs&);
    };
    // Each entry breaks one condition. The numeric ones sit on the edge: 35 packets is one short
    // of 36, and a starvation exactly 3000000 us ago still blocks. A capacity of 0 refuses even
    // with 36 packets reported.
    const Case cases[] = {
        {"stale open", [](IndexPrefetchInputs& in) { in.openGenerationCurrent = false; }},
        {"hidden", [](IndexPrefetchInputs& in) { in.visibleForRendering = false; }},
        {"audio only", [](IndexPrefetchInputs& in) { in.audioOnly = true; }},
        {"first frame pending", [](IndexPrefetchInputs& in) { in.firstFramePending = true; }},
        {"seek pending", [](IndexPrefetchInputs& in) { in.seekPending = true; }},
        {"seek frame pending", [](IndexPrefetchInputs& in) { in.seekFramePending = true; }},
        {"catching up", [](IndexPrefetchInputs& in) { in.catchUpTargetSet = true; }},
        {"nothing committed", [](IndexPrefetchInputs& in) { in.frameCommittedSinceOpen = false; }},
        {"old generation on screen", [](IndexPrefetchInputs& in) { in.lastSubmittedFrameCurrent = false; }},
        {"queue low", [](IndexPrefetchInputs& in) { in.videoQueued = 35; }},
        {"no queue", [](IndexPrefetchInputs& in) { in.videoCapacity = 0; }},
        {"starved 3 s ago", [](IndexPrefetchInputs& in) { in.presentStarveWallUs = in.nowUs - 3000000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one spoiled condition from hiding the next.
        IndexPrefetchInputs in = ok;
        c.spoil(in);
        EXPECT_FALSE(indexPrefetchConditionsHold(in));
    }
    // One microsecond beyond the blocking time is enough to allow the prefetch again.
    IndexPrefetchInputs longAgo = ok;
    longAgo.presentStarveWallUs = ok.nowUs - 3000001;
    EXPECT_TRUE(indexPrefetchConditionsHold(longAgo));
}

}  // namespace
