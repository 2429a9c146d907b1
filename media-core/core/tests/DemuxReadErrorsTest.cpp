// The demux thread's answer to failed reads: aborts, content errors, damage
// the demuxer stepped over, the back-off and the one read warning per streak.
#include "core/policies/DemuxReadErrors.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

namespace {
using qx::DemuxReadErrors;
using Action = qx::DemuxReadErrorVerdict::Action;

// A skip needs both a fitting error (invalid data or try again) and a position of 0 or more; -1
// means no position. Either one alone leads to a back-off. The content flag passes through as
// evidence, except for an abort, which gives none.
TEST(DemuxReadErrors, EachKindOfFailureGetsItsAnswer) {
    struct Case {
        const char* name;
        int err;
        bool content;
        std::int64_t skipPos;
        Action action;
        bool evidence;
    } cases[] = {
        {"aborted read", AVERROR_EXIT, true, 100, Action::retry, false},
        {"I/O error", AVERROR(EIO), false, -1, Action::backOff, false},
        {"content error", AVERROR(EIO), true, -1, Action::backOff, true},
        {"damage stepped over (invalid data)", AVERROR_INVALIDDATA, true, 4096, Action::noteSkip, true},
        {"damage stepped over (try again)", AVERROR(EAGAIN), false, 0, Action::noteSkip, false},
        {"invalid data without a skip position", AVERROR_INVALIDDATA, true, -1, Action::backOff, true},
        {"other error at a skip position", AVERROR(EIO), false, 4096, Action::backOff, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case, so the streak can only be 0 or 1 and shows whether this one error
        // was counted.
        DemuxReadErrors errors;
        const auto v = errors.onReadError(c.err, c.content, c.skipPos);
        EXPECT_EQ(v.action, c.action);
        EXPECT_EQ(v.contentEvidence, c.evidence);
        EXPECT_FALSE(v.reportWarning);
        EXPECT_EQ(errors.streak(), c.action == Action::backOff ? 1 : 0);
    }
}

TEST(DemuxReadErrors, BackOffDoublesUpTo128MsAndASkipStartsItOver) {
    DemuxReadErrors errors;
    // The wait starts at 4 ms and reaches the cap with the sixth error: 4 × 2 × 2 × 2 × 2 × 2 =
    // 128.
    const std::int64_t expected[] = {4, 8, 16, 32, 64, 128, 128, 128};
    for (std::int64_t ms : expected) EXPECT_EQ(errors.onReadError(AVERROR(EIO), false, -1).waitMs, ms);
    EXPECT_EQ(errors.onReadError(AVERROR_INVALIDDATA, true, 10).action, Action::noteSkip);
    EXPECT_EQ(errors.onReadError(AVERROR(EIO), false, -1).waitMs, 4);
    // An abort changes nothing.
    errors.onReadError(AVERROR_EXIT, false, -1);
    // The wait before the abort was 4 ms, so 8 shows that the doubling went on across it.
    EXPECT_EQ(errors.onReadError(AVERROR(EIO), false, -1).waitMs, 8);
}

TEST(DemuxReadErrors, TheFortiethErrorInARowIsReportedOncePerStreak) {
    DemuxReadErrors errors;
    // The lambda shares one errors object, so the streak carries over between calls: 39 + 1 makes
    // the fortieth.
    auto reportsIn = [&](int n) {
        int reports = 0;
        for (int i = 0; i < n; ++i) reports += errors.onReadError(AVERROR(EIO), false, -1).reportWarning ? 1 : 0;
        return reports;
    };
    EXPECT_EQ(reportsIn(39), 0);
    EXPECT_EQ(reportsIn(1), 1);
    EXPECT_EQ(reportsIn(500), 0);
    // Skips and aborts neither count nor break the streak; a packet does.
    errors.onPacket();
    EXPECT_EQ(reportsIn(20), 0);
    errors.onReadError(AVERROR_INVALIDDATA, true, 7);
    errors.onReadError(AVERROR_EXIT, false, -1);
    // 20 + 19 = 39 errors. Had the skip or the abort counted, the warning would have come within
    // these 19; had either restarted the streak, the next error would not bring it.
    EXPECT_EQ(reportsIn(19), 0);
    EXPECT_EQ(reportsIn(1), 1);
}

// The user waits for a seek and a scrub hint: neither sits out a back-off.
TEST(DemuxReadErrors, ABackOffEndsForAStopASeekOrAScrubHint) {
    // With no reason given the wait runs its full time; any single flag is enough to end it.
    EXPECT_FALSE(qx::demuxBackOffEnds(false, false, false));
    EXPECT_TRUE(qx::demuxBackOffEnds(true, false, false));
    EXPECT_TRUE(qx::demuxBackOffEnds(false, true, false));
    EXPECT_TRUE(qx::demuxBackOffEnds(false, false, true));
}

}  // namespace
