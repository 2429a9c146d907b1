// The damage map's rules (ranking, cutting, merging), the timeline's spans
// merged over the tracks that play, the video coverage's holes, the
// resilience log's quota, the dry-run switch and the generations.
#include "core/status/DamageEvidence.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using qx::DamageMap;
using qx::DamageSpan;
using qx::MainDamageSpan;
// One second in microseconds, the unit of the spans below.
constexpr std::int64_t kS = 1'000'000;

// Spans go in one at a time and each is settled against the map so far, so the order of the list
// is part of the case.
DamageMap recordAll(const std::vector<DamageSpan>& spans) {
    DamageMap map;
    for (const DamageSpan& s : spans) qx::recordDamageSpan(map, s);
    return map;
}

TEST(DamageMapTest, StrongerClassesKeepTheirOverlapAndEqualClassesMerge) {
    struct Case {
        const char* name;
        std::vector<DamageSpan> recorded;
        DamageMap expected;
    };
    // A span reads track, class, confidence, start, end. Class 3 is missing and class 2 damaged.
    // The first two cases record the same spans in opposite order and expect the same map, so the
    // stronger class wins whichever arrives first.
    const std::vector<Case> cases = {
        {"missing over damaged cuts the damaged span in two",
         {{0, 2, 1, 10 * kS, 20 * kS}, {0, 3, 2, 12 * kS, 14 * kS}},
         {{0, 2, 1, 10 * kS, 12 * kS}, {0, 3, 2, 12 * kS, 14 * kS}, {0, 2, 1, 14 * kS, 20 * kS}}},
        {"damaged under missing fills only around it",
         {{0, 3, 2, 12 * kS, 14 * kS}, {0, 2, 1, 10 * kS, 20 * kS}},
         {{0, 2, 1, 10 * kS, 12 * kS}, {0, 3, 2, 12 * kS, 14 * kS}, {0, 2, 1, 14 * kS, 20 * kS}}},
        {"touching spans of one class merge, with the larger confidence",
         {{0, 3, 1, 0, 5 * kS}, {0, 3, 2, 5 * kS, 8 * kS}},
         {{0, 3, 2, 0, 8 * kS}}},
        {"overlapping spans of one class merge",
         {{1, 2, 1, 0, 5 * kS}, {1, 2, 1, 3 * kS, 9 * kS}},
         {{1, 2, 1, 0, 9 * kS}}},
        {"tracks never mix, the map is ordered by track then start",
         {{1, 3, 2, 1 * kS, 2 * kS}, {0, 3, 2, 5 * kS, 6 * kS}, {0, 2, 1, 0, 1 * kS}},
         {{0, 2, 1, 0, 1 * kS}, {0, 3, 2, 5 * kS, 6 * kS}, {1, 3, 2, 1 * kS, 2 * kS}}},
        {"a class above 3 ranks below 1, 2 and 3",
         {{0, 1, 1, 0, 10 * kS}, {0, 5, 1, 5 * kS, 15 * kS}},
         {{0, 1, 1, 0, 10 * kS}, {0, 5, 1, 10 * kS, 15 * kS}}},
        {"class 1 gives way to class 2",
         {{0, 1, 1, 0, 10 * kS}, {0, 2, 1, 5 * kS, 15 * kS}},
         {{0, 1, 1, 0, 5 * kS}, {0, 2, 1, 5 * kS, 15 * kS}}},
        {"an empty or reversed range records nothing",
         {{0, 3, 2, 5 * kS, 5 * kS}, {0, 3, 2, 6 * kS, 4 * kS}},
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(recordAll(c.recorded), c.expected) << c.name;
}

TEST(DamageMapTest, MainSpansMergeTheTracksThatPlay) {
    // Video missing over [10 s, 20 s), audio over [15 s, 25 s).
    const DamageMap map = recordAll({{0, 3, 2, 10 * kS, 20 * kS}, {1, 3, 2, 15 * kS, 25 * kS}});
    // With both tracks playing, missing on just one of them counts as damaged. From 10 to 15 s
    // only video is gone, giving class 2; from 15 to 20 s both are, giving 3; from 20 to 25 s only
    // audio is, giving 2 again.
    EXPECT_EQ(qx::mainDamageSpans(map, true, true),
              (std::vector<MainDamageSpan>{{2, 10 * kS, 15 * kS}, {3, 15 * kS, 20 * kS}, {2, 20 * kS, 25 * kS}}));
    // Audio only: the video track is not considered.
    EXPECT_EQ(qx::mainDamageSpans(map, false, true), (std::vector<MainDamageSpan>{{3, 15 * kS, 25 * kS}}));
    // With no track playing there is nothing to report, however much the map holds.
    EXPECT_TRUE(qx::mainDamageSpans(map, false, false).empty());

    // Mild where every track is mild; nothing where only one of them is.
    const DamageMap mild = recordAll({{0, 1, 1, 0, 4 * kS}, {1, 1, 1, 2 * kS, 6 * kS}});
    // Video is mild over [0, 4 s) and audio over [2 s, 6 s), so only the overlap [2 s, 4 s)
    // remains.
    EXPECT_EQ(qx::mainDamageSpans(mild, true, true), (std::vector<MainDamageSpan>{{1, 2 * kS, 4 * kS}}));
    // Neighbouring stretches of one class join into one span.
    const DamageMap joined = recordAll({{0, 3, 2, 0, 2 * kS}, {0, 2, 1, 2 * kS, 3 * kS}, {1, 2, 1, 0, 3 * kS}});
    // Over [0, 2 s) video is missing and audio damaged, over [2 s, 3 s) both are damaged. Each
    // stretch comes out as class 2, so they must not stay split at 2 s.
    EXPECT_EQ(qx::mainDamageSpans(joined, true, true), (std::vector<MainDamageSpan>{{2, 0, 3 * kS}}));
}

TEST(ContentCoverageTest, AHoleIsAJumpOfMoreThanTwiceTheLargerOfTheFrameIntervalAndHalfASecond) {
    struct Case {
        std::int64_t frameIntervalUs, afterUs;
        bool hole;
    };
    // At 40 ms per frame the half second is larger, so the limit is 1 s, and a jump of exactly 1 s
    // is no hole. At 600 ms per frame the limit is 1.2 s, which 1.1 s stays under and 1.3 s
    // exceeds.
    for (const Case& c : {Case{40'000, 1'200'000, true}, Case{40'000, 1'000'000, false},
                          Case{600'000, 1'100'000, false}, Case{600'000, 1'300'000, true}}) {
        qx::ContentCoverage cov;
        // The first time seen only starts the coverage: beginning at 5 s is not a hole.
        qx::advanceContentCoverage(cov, 5 * kS, c.frameIntervalUs);
        qx::advanceContentCoverage(cov, 5 * kS + c.afterUs, c.frameIntervalUs);
        EXPECT_EQ(cov.holeCount, c.hole ? 1 : 0) << c.frameIntervalUs << " " << c.afterUs;
        EXPECT_EQ(cov.maxPtsUs, 5 * kS + c.afterUs);
    }
}

TEST(ContentCoverageTest, TheSeventeenthHoleDropsTheFirst) {
    qx::ContentCoverage cov;
    // Eighteen times 10 s apart make seventeen jumps, one more than the sixteen holes kept.
    for (int i = 0; i <= 17; ++i) qx::advanceContentCoverage(cov, i * 10 * kS, 40'000);
    ASSERT_EQ(cov.holeCount, 16);
    EXPECT_EQ(cov.holeFrom[0], 10 * kS);  // [0, 10 s) went
    // The kept holes move down by one, so the newest, [160 s, 170 s), sits in the last slot.
    EXPECT_EQ(cov.holeTo[15], 170 * kS);
}

TEST(DamageEvidenceTest, CoverageBelongsToOneSeekGenerationAndStartsWhereReadingBegan) {
    qx::DamageEvidence e;
    // Arguments are the generation, where reading began, the picture's time and the frame
    // interval.
    e.noteVideoContent(3, 20 * kS, 25 * kS, 40'000);  // 5 s past where reading began: a hole
    qx::ContentCoverage c = e.coverageFor(3);
    EXPECT_EQ(c.startUs, 20 * kS);
    ASSERT_EQ(c.holeCount, 1);
    EXPECT_EQ(c.holeFrom[0], 20 * kS);
    // Here -1 means that nothing was covered, since 0 is a valid time.
    EXPECT_EQ(e.coverageFor(2).maxPtsUs, -1);  // another generation: empty
    // Only 40 ms past its start, so no hole; the one of generation 3 must not carry over.
    e.noteVideoContent(4, 0, 40'000, 40'000);  // the next generation starts over
    c = e.coverageFor(4);
    EXPECT_EQ(c.holeCount, 0);
    EXPECT_EQ(c.maxPtsUs, 40'000);
}

TEST(ContentCoverageTest, ASeekLandingFarBeyondItsTargetIsExplainedOnlyByAHoleSpanningBoth) {
    qx::ContentCoverage c;
    qx::advanceContentCoverage(c, 9 * kS, 40'000);
    qx::advanceContentCoverage(c, 20 * kS, 40'000);  // hole [9 s, 20 s)
    // Target and landing each lie 100 ms past an edge of the hole, still close enough for the hole
    // to explain the jump.
    EXPECT_TRUE(qx::seekLandingExplainedByHole(c, 9'100'000, 20'100'000, 40'000));
    EXPECT_TRUE(qx::seekLandingExplainedByHole(c, 9'200'000, 20'200'000, 40'000));    // at the slack's edges
    EXPECT_FALSE(qx::seekLandingExplainedByHole(c, 8'700'000, 20'000'000, 40'000));  // target before the hole
    // The landing may overshoot the hole's end by 200 ms, as in the row above, but not by 300 ms.
    EXPECT_FALSE(qx::seekLandingExplainedByHole(c, 10 * kS, 20'300'000, 40'000));    // landing past its end
    // Without a recorded hole nothing explains a far landing.
    EXPECT_FALSE(qx::seekLandingExplainedByHole(qx::ContentCoverage{}, 10 * kS, 20 * kS, 40'000));
}

TEST(DamageEvidenceTest, TheLogWritesFortyLinesThenOneNoticeThenNothingUntilTheNextSession) {
    qx::DamageEvidence e;
    int written = 0, notices = 0, none = 0;
    // Sixty calls split into 40 written lines, one notice and 19 that get nothing.
    for (int i = 0; i < 60; ++i) {
        switch (e.takeLogLine()) {
        case qx::DamageEvidence::LogQuota::write: ++written; break;
        case qx::DamageEvidence::LogQuota::notice:
            ++notices;
            EXPECT_EQ(i, 40);  // the 41st call
            break;
        case qx::DamageEvidence::LogQuota::none: ++none; break;
        }
    }
    EXPECT_EQ(written, 40);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(none, 19);
    // A new session gets its full quota back.
    e.resetForSession(false);
    EXPECT_EQ(e.takeLogLine(), qx::DamageEvidence::LogQuota::write);
}

TEST(DamageEvidenceTest, TheLogQuotaHoldsUnderConcurrentWriters) {
    qx::DamageEvidence e;
    std::atomic<int> written{0}, notices{0};
    std::vector<std::thread> threads;
    // Four threads make 200 calls for 40 lines. The totals come out exact only if each place in
    // the quota is handed out once, however the calls interleave.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const auto q = e.takeLogLine();
                written += q == qx::DamageEvidence::LogQuota::write;
                notices += q == qx::DamageEvidence::LogQuota::notice;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(written.load(), 40);
    EXPECT_EQ(notices.load(), 1);
}

TEST(DamageEvidenceTest, DryRunOnlyForExactlyZero) {
    EXPECT_TRUE(qx::resilienceDryRunRequested("0"));
    // The whole string must be "0": longer strings, added spaces and the empty string do not ask
    // for a dry run.
    for (const char* v : {"00", "1", "", " 0", "0 ", "false"}) EXPECT_FALSE(qx::resilienceDryRunRequested(v)) << v;
    // Null must be accepted as well, as that is what getenv returns for an unset variable.
    EXPECT_FALSE(qx::resilienceDryRunRequested(nullptr));
    qx::DamageEvidence e;
    e.resetForSession(true);
    EXPECT_TRUE(e.dryRun());
    // Each reset sets the switch anew, so a dry run does not carry over into the next session.
    e.resetForSession(false);
    EXPECT_FALSE(e.dryRun());
}

TEST(DamageEvidenceTest, GenerationsAreUniqueInTheProcessAndNeverReset) {
    qx::DamageEvidence a, b;
    // Collects a generation from each object at its start, after one recorded span and after each
    // reset. Five distinct values show that two objects never share one, even while both count on.
    std::set<std::uint64_t> seen{a.generation(), b.generation()};
    const std::uint64_t before = a.generation();
    EXPECT_TRUE(a.note(0, 3, 2, 0, kS));
    EXPECT_GT(a.generation(), before);
    seen.insert(a.generation());
    a.resetForSession(false);  // a new session moves on, never back
    seen.insert(a.generation());
    b.resetForSession(false);
    seen.insert(b.generation());
    EXPECT_EQ(seen.size(), 5u);
    // Start equals end, so the call reports no change. That hasEvidence is false afterwards also
    // shows that the reset cleared the span noted before it.
    EXPECT_FALSE(a.note(0, 3, 2, kS, kS));  // empty: nothing changes
    EXPECT_FALSE(a.hasEvidence());
    // Returns true because the evidence flag changes, although no span enters the map.
    EXPECT_TRUE(a.note(0, 0, 1, 0, kS));  // class 0: evidence only
    EXPECT_TRUE(a.hasEvidence());
    EXPECT_TRUE(a.mapEmpty());
}

}  // namespace
