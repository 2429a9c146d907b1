// The growth indicators' thresholds, the render tick's reporting cadence, and
// the scan lists' change and rate rules, without a core.
#include "core/status/ContentScans.hpp"
#include "core/status/SourceGrowthReport.hpp"

#include <gtest/gtest.h>

namespace {

// Fixed test clock of 100 s in microseconds. Past moments are written as kNow minus an offset and
// stay positive, so no result depends on real time.
constexpr std::int64_t kNow = 100'000'000;

// Sets nothing but the mode, so a case built from it has no waiting read unless it adds one.
qx::SourceGrowthSnapshot growing(std::uint8_t mode = qx::kGrowthGrowing) {
    qx::SourceGrowthSnapshot s;
    s.mode = mode;
    return s;
}

TEST(SourceGrowthIndicators, ThresholdsOfWaitingAndStalled) {
    struct Case {
        const char* what;
        qx::SourceGrowthSnapshot growth;
        qx::SourceGrowthContext context;
        qx::SourceGrowthIndicators expect;
    };
    // The start of the wait is a moment and is dated back from kNow, while idleUs is already a
    // length and goes in unchanged.
    auto waitingFor = [](std::int64_t waitedUs, std::int64_t idleUs = 0, std::uint8_t mode = qx::kGrowthGrowing) {
        qx::SourceGrowthSnapshot s = growing(mode);
        s.waiting = true;
        s.waitingSinceUs = kNow - waitedUs;
        s.idleUs = idleUs;
        return s;
    };
    qx::SourceGrowthContext plain;
    plain.nowUs = kNow;
    qx::SourceGrowthContext held = plain;
    held.rebufferHold = true;
    qx::SourceGrowthContext seekSoonAfterWait = plain;
    seekSoonAfterWait.seekPending = true;
    seekSoonAfterWait.lastWaitSeenUs = kNow - 1'400'000;
    // Differs from the context it copies in the last wait alone, which moves from 1.4 s to 1.5 s
    // before now. The pair brackets the limit and shows that exactly 1.5 s is already too old.
    qx::SourceGrowthContext seekLongAfterWait = seekSoonAfterWait;
    seekLongAfterWait.lastWaitSeenUs = kNow - 1'500'000;

    // The expected triple is growing, waiting, stalled. With the wait held at 0.6 s, 9.9 s without
    // change is not yet a stall and 10 s is, so that limit is inclusive. The rows of 0.4 s and 0.6
    // s only bracket the limit for waiting.
    const std::vector<Case> cases = {
        {"not growing", qx::SourceGrowthSnapshot{}, plain, {false, false, false}},
        {"not growing although a read waits long", waitingFor(5'000'000, 20'000'000, qx::kGrowthNone), plain,
         {false, false, false}},
        {"grace is not growing", growing(qx::kGrowthGrace), held, {false, false, false}},
        {"growing", growing(), plain, {true, false, false}},
        {"settled counts as growing", growing(qx::kGrowthSettled), plain, {true, false, false}},
        {"a read waited 0.4 s", waitingFor(400'000), plain, {true, false, false}},
        {"a read waited 0.6 s", waitingFor(600'000), plain, {true, true, false}},
        {"unchanged for 9.9 s", waitingFor(600'000, 9'900'000), plain, {true, true, false}},
        {"unchanged for 10 s", waitingFor(600'000, 10'000'000), plain, {true, true, true}},
        {"unchanged for 10 s but not waiting", [] {
             // Twice the idle limit, but with no read waiting. Stalled needs both, so a source
             // that holds nobody up shows as growing alone.
             qx::SourceGrowthSnapshot s = growing();
             s.idleUs = 20'000'000;
             return s;
         }(),
         plain, {true, false, false}},
        {"the picture is held for data", growing(), held, {true, true, false}},
        {"a seek soon after a wait was seen", growing(), seekSoonAfterWait, {true, true, false}},
        {"a seek 1.5 s after a wait was seen", growing(), seekLongAfterWait, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qx::SourceGrowthIndicators got = qx::computeSourceGrowthIndicators(c.growth, c.context);
        EXPECT_EQ(got.growing, c.expect.growing);
        EXPECT_EQ(got.waiting, c.expect.waiting);
        EXPECT_EQ(got.stalled, c.expect.stalled);
    }
}

TEST(SourceGrowthIndicators, ContentSearchShowsAfterFourHundredMilliseconds) {
    // A start of 0 means that no search runs. Taken as a moment it would be 100 s old and would
    // show. The limit itself is exclusive: exactly 400'000 µs stays hidden, one microsecond more
    // shows.
    EXPECT_FALSE(qx::contentSearchShown(0, kNow));
    EXPECT_FALSE(qx::contentSearchShown(kNow - 400'000, kNow));
    EXPECT_TRUE(qx::contentSearchShown(kNow - 400'001, kNow));
}

// The report publishes changes only, and the tick follows closely only while
// there is something to follow.
TEST(SourceGrowthReport, PublishesChangesAndSetsTheTickCadence) {
    qx::SourceGrowthReport report;
    int due = 0;
    // With nothing to follow, one tick in eight is due, hence 2 out of 16.
    for (int i = 0; i < 16; ++i) due += report.tickDue(false) ? 1 : 0;
    EXPECT_EQ(due, 2);
    // Asked twice in a row, because a single true could also come from the one-in-eight count.
    EXPECT_TRUE(report.tickDue(true));
    EXPECT_TRUE(report.tickDue(true));

    // A new report already holds three false flags, so publishing an empty set is no change.
    EXPECT_FALSE(report.publish({}));
    EXPECT_TRUE(report.publish({true, false, false}));
    EXPECT_FALSE(report.publish({true, false, false}));
    // The caller passes false, but the published growing flag now keeps the tick due by itself.
    EXPECT_TRUE(report.tickDue(false));
    EXPECT_TRUE(report.publish({true, true, true}));
    EXPECT_TRUE(report.updateContentSearching(true));
    EXPECT_FALSE(report.updateContentSearching(true));
    EXPECT_FALSE(report.notePathRevision(0));
    EXPECT_TRUE(report.notePathRevision(1));
    EXPECT_FALSE(report.notePathRevision(1));

    // Revision 1 was noted before the reset and counts as new again below, so the reset drops the
    // path revision along with the flags.
    report.reset();
    EXPECT_FALSE(report.published().growing);
    EXPECT_FALSE(report.published().stalled);
    EXPECT_FALSE(report.contentSearching());
    EXPECT_TRUE(report.notePathRevision(1));
}

TEST(ContentScans, PendingScansStartAtMostEveryTwoSecondsAndOneAtATime) {
    qx::ContentScans scans;
    // A true result is also a claim: it marks the scan as in flight and sets the time from which
    // the next one is spaced.
    ASSERT_TRUE(scans.beginPendingScan(kNow));
    EXPECT_FALSE(scans.beginPendingScan(kNow + 3'000'000));  // still in flight
    EXPECT_TRUE(scans.acceptPendingScan({{0, 1'000'000}}));
    EXPECT_FALSE(scans.pendingScanInFlight());
    // The two seconds run from the previous start at kNow, not from the accepted result, which
    // carries no time.
    EXPECT_FALSE(scans.beginPendingScan(kNow + 1'999'999));
    ASSERT_TRUE(scans.beginPendingScan(kNow + 2'000'000));
    // The same result changes nothing.
    EXPECT_FALSE(scans.acceptPendingScan({{0, 1'000'000}}));
    EXPECT_EQ(scans.pendingSpansUs().size(), 1u);
    // The source stopped growing: the spans go, once.
    EXPECT_TRUE(scans.retirePendingSpans());
    EXPECT_FALSE(scans.retirePendingSpans());

    // A stop lets the next session scan at once.
    ASSERT_TRUE(scans.beginPendingScan(kNow + 4'000'000));
    scans.resetForStop();
    // Only one microsecond after the last start, and that scan never delivered a result. Both the
    // in-flight mark and the spacing must be cleared for this to succeed.
    EXPECT_TRUE(scans.beginPendingScan(kNow + 4'000'001));
}

TEST(ContentScans, OneContentScanPerSessionAndOnlyNewListsCount) {
    qx::ContentScans scans;
    EXPECT_TRUE(scans.beginContentScan());
    EXPECT_FALSE(scans.beginContentScan());
    EXPECT_TRUE(scans.acceptNoContent({{5'000'000, 8'000'000}}));
    EXPECT_FALSE(scans.acceptNoContent({{5'000'000, 8'000'000}}));
    // Lists are compared as a whole, so an added span makes the list new although its first span
    // is known.
    EXPECT_TRUE(scans.acceptNoContent({{5'000'000, 8'000'000}, {9'000'000, 9'600'000}}));
    // Works as a latch: a second request is refused until contentSearchCheckRan releases it.
    EXPECT_TRUE(scans.queueContentSearchCheck());
    EXPECT_FALSE(scans.queueContentSearchCheck());
    scans.contentSearchCheckRan();
    EXPECT_TRUE(scans.queueContentSearchCheck());

    scans.resetForStop();
    EXPECT_TRUE(scans.noContentSpansUs().empty());
    EXPECT_TRUE(scans.beginContentScan());
}

}  // namespace
