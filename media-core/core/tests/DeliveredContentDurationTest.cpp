// The claimed duration grown to delivered content and the run of presented
// video it is judged by, without a core.
#include "core/status/DeliveredContentDuration.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DeliveredContentDuration, ClaimedDurationFollowsContentPlayedPastIt) {
    struct Case {
        const char* what;
        double delivered, runStart, claimed;
        bool growing, alreadyExtended;
        double expect;
    };
    const Case cases[] = {
        {"not half a second beyond", 60.3, 10.0, 60.0, false, false, 60.0},
        {"more than half a second beyond", 60.6, 10.0, 60.0, false, false, 60.6},
        {"once extended, every further bit", 60.7, 10.0, 60.6, false, true, 60.7},
        {"within the claimed end", 59.0, 10.0, 60.0, false, true, 60.0},
        {"a run that started just before the end", 61.0, 60.5, 60.0, false, false, 61.0},
        {"a run that started after the end (a jump)", 63.0, 62.0, 60.0, false, false, 60.0},
        {"... unless the source is growing", 63.0, 62.0, 60.0, true, false, 63.0},
        {"no run", 61.0, -1.0, 60.0, false, false, 60.0},
        {"no run, growing", 61.0, -1.0, 60.0, true, false, 61.0},
        {"unknown duration", 5.0, 0.0, 0.0, false, false, 0.0},
        {"unknown duration, growing", 5.0, 0.0, 0.0, true, false, 5.0},
        {"growing, nothing beyond", 4.0, 0.0, 5.0, true, false, 5.0},
    };
    for (const Case& c : cases) {
        qx::DeliveredContentDuration d;
        if (c.alreadyExtended) d.markExtended();
        EXPECT_DOUBLE_EQ(d.extendedDuration(c.delivered, c.runStart, c.claimed, c.growing), c.expect) << c.what;
    }
}

TEST(DeliveredContentDuration, RunOfPresentedVideo) {
    qx::DeliveredContentDuration d;
    EXPECT_EQ(d.contentRun().startSec, -1.0);
    d.notePresented(10.0, true);
    d.notePresented(10.04, true);
    d.notePresented(11.0, true);  // a second later: still the same run
    EXPECT_DOUBLE_EQ(d.contentRun().startSec, 10.0);
    EXPECT_DOUBLE_EQ(d.contentRun().lastSec, 11.0);
    d.notePresented(12.5, true);  // more than a second beyond: a new run
    EXPECT_DOUBLE_EQ(d.contentRun().startSec, 12.5);
    d.notePresented(12.54, true);
    d.notePresented(3.0, true);  // backwards: a new run
    EXPECT_DOUBLE_EQ(d.contentRun().startSec, 3.0);
    d.notePresented(3.04, false);  // paused, seeking or awaiting a seek's picture: no run
    EXPECT_EQ(d.contentRun().startSec, -1.0);
    EXPECT_EQ(d.contentRun().lastSec, -1.0);
    d.notePresented(7.0, true);
    EXPECT_DOUBLE_EQ(d.contentRun().startSec, 7.0);
}

TEST(DeliveredContentDuration, SnapshotFollowsByQuarterSecondsUntilTheStop) {
    qx::DeliveredContentDuration d;
    EXPECT_FALSE(d.takeSnapshotUpdate(60.0));  // never extended: the snapshot shows the claimed one
    EXPECT_TRUE(d.markExtended());
    EXPECT_FALSE(d.markExtended());  // only the first time
    EXPECT_TRUE(d.snapshotBehind(60.6));
    EXPECT_TRUE(d.takeSnapshotUpdate(60.6));
    EXPECT_FALSE(d.takeSnapshotUpdate(60.6));
    EXPECT_FALSE(d.snapshotBehind(60.8));
    EXPECT_TRUE(d.snapshotBehind(60.9));
    EXPECT_TRUE(d.takeSnapshotUpdate(60.7));  // the end of stream flushes any growth
    d.notePresented(60.7, true);
    d.reset();
    EXPECT_FALSE(d.extended());
    EXPECT_EQ(d.contentRun().startSec, -1.0);
    EXPECT_TRUE(d.snapshotBehind(0.25));
}

}  // namespace
