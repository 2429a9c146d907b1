// The video timeline epoch mapping's decisions as tables: which packets are
// examined, backward resets (stray timestamps, runs, the audio side's
// agreement), returns to the first timeline, and the transport stream's
// forward jumps with continuous payload; and the pair both sides publish.
#include "core/clock/VideoTimeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

namespace vt = qx::videotimeline;
namespace ep = qx::epoch;

constexpr std::int64_t kS = 1000000;
constexpr std::int64_t kFrame = 40000;

// n decode times from first on, one frame apart.
std::vector<std::int64_t> frames(std::int64_t first, int n) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(first + i * kFrame);
    return out;
}

std::vector<std::int64_t> operator+(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The decision's inputs for a packet at ts after the timeline's last time,
// one frame interval apart, read 10 packets after the last one.
vt::Inputs packetAfter(std::int64_t ts, std::int64_t last, std::int64_t offset, ep::Published published,
                       bool mpegTs) {
    vt::Inputs in;
    in.tsUs = ts;
    in.lastUs = last;
    in.offsetUs = offset;
    in.intervalUs = kFrame;
    in.generation = 3;
    in.published = published;
    in.mpegTs = mpegTs;
    in.lastPos = 188 * 1000;
    in.pos = 188 * 1010;
    return in;
}

TEST(VideoTimelineTest, OnlySettledTimelinePacketsAreExamined) {
    struct Case {
        const char* name;
        vt::Gate gate;
        bool examined;
    };
    const vt::Gate base{true, true, false, false, true, -1, false};
    auto with = [&](auto change) {
        vt::Gate g = base;
        change(g);
        return g;
    };
    const Case cases[] = {
        {"a settled packet", base, true},
        {"no decode time", with([](vt::Gate& g) { g.hasTime = false; }), false},
        {"no last time (after a flush)", with([](vt::Gate& g) { g.hasLast = false; }), false},
        {"decode-only", with([](vt::Gate& g) { g.decodeOnly = true; }), false},
        {"behind the hold mark", with([](vt::Gate& g) { g.behindMark = true; }), false},
        {"an older generation", with([](vt::Gate& g) { g.currentGeneration = false; }), false},
        {"a seek landing", with([](vt::Gate& g) { g.catchUpTargetUs = 0; }), false},
        {"a seek pending", with([](vt::Gate& g) { g.seekPending = true; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vt::examined(c.gate), c.examined);
    }
}

TEST(VideoTimelineTest, JumpDecisions) {
    struct Case {
        const char* name;
        std::int64_t last, ts, offset;
        std::vector<std::int64_t> ahead;
        ep::Published published;
        bool mpegTs;
        std::int64_t pcrDelta;  // what the programme clock says (-1 unknown)
        bool zeroFill;
        vt::Jump jump;
        bool established;
        std::int64_t offsetAfter;
        int run;
        bool returnedAhead, outlier;
    };
    const ep::Published none{};
    const Case cases[] = {
        // One packet 10 s back, the stream right back on the old timeline.
        {"single bad timestamp 10 s back", 100 * kS, 90 * kS, 0, frames(100 * kS + kFrame, 8), none, false, -1, false,
         vt::Jump::reset, false, 0, 0, true, true},
        {"600 s reset, six packets on the new timeline", 600 * kS, 0, 0, frames(kFrame, 6), none, false, -1, false,
         vt::Jump::reset, true, 600 * kS + kFrame, 6, false, false},
        {"600 s reset, five packets: not yet proven", 600 * kS, 0, 0, frames(kFrame, 5), none, false, -1, false,
         vt::Jump::reset, false, 0, 5, false, false},
        {"600 s reset, a packet back on the old timeline", 600 * kS, 0, 0,
         frames(kFrame, 6) + frames(600 * kS + kFrame, 1), none, false, -1, false, vt::Jump::reset, false, 0, 6,
         true, true},
        {"600 s reset, the audio side agrees at once", 600 * kS, 0, 0, {}, {600 * kS + kFrame + 300000, 3}, false,
         -1, false, vt::Jump::reset, true, 600 * kS + kFrame, 0, false, false},
        {"600 s reset, the audio side's offset is another generation's", 600 * kS, 0, 0, {},
         {600 * kS + kFrame, 2}, false, -1, false, vt::Jump::reset, false, 0, 0, false, false},
        {"600 s reset, the audio side is 0.5 s off", 600 * kS, 0, 0, {}, {600 * kS + kFrame + 500000, 3}, false, -1,
         false, vt::Jump::reset, false, 0, 0, false, false},
        // A recording rebased to its first presentation time starts below zero.
        {"reset to a time below zero", 600 * kS, -80000, 0, frames(-kFrame, 6), none, false, -1, false,
         vt::Jump::reset, true, 600 * kS + 2 * kFrame + kFrame, 6, false, false},
        {"a second reset adds to the offset", 20 * kS, 0, 600 * kS + kFrame, frames(kFrame, 6), none, false, -1,
         false, vt::Jump::reset, true, 620 * kS + 2 * kFrame, 6, false, false},
        {"backward 1,000,000 us: not examined", 10 * kS, 9 * kS, 0, frames(9 * kS + kFrame, 8), none, false, -1,
         false, vt::Jump::none, false, 0, 0, false, false},
        {"backward 1,000,001 us: examined", 10 * kS, 9 * kS - 1, 0, frames(9 * kS + kFrame, 8), none, false, -1,
         false, vt::Jump::reset, false, 0, 0, true, true},
        // The original clock ran on while the new timeline played: back where it would be.
        {"return to the first timeline", 10 * kS, 610 * kS + 2 * kFrame, 600 * kS + kFrame,
         frames(610 * kS + 3 * kFrame, 6), none, false, -1, false, vt::Jump::returned, true, 0, 6, false, false},
        {"return, the audio side back at 0", 10 * kS, 610 * kS + 2 * kFrame, 600 * kS + kFrame, {}, {100000, 3},
         false, -1, false, vt::Jump::returned, true, 0, 0, false, false},
        {"return, a packet goes back", 10 * kS, 610 * kS + 2 * kFrame, 600 * kS + kFrame,
         frames(610 * kS + 3 * kFrame, 6) + frames(10 * kS + 2 * kFrame, 1), none, false, -1, false,
         vt::Jump::returned, false, 600 * kS + kFrame, 6, true, false},
        {"forward jump not cancelling the offset: no return", 10 * kS, 100 * kS, 600 * kS + kFrame,
         frames(100 * kS + kFrame, 6), none, false, -1, false, vt::Jump::none, false, 600 * kS + kFrame, 0, false,
         false},
        {"5 s forward in MP4: never mapped", 10 * kS, 15 * kS, 0, frames(15 * kS + kFrame, 8), none, false, 40000,
         false, vt::Jump::none, false, 0, 0, false, false},
        {"5 s forward in TS, dPCR 40 ms", 10 * kS, 15 * kS, 0, frames(15 * kS + kFrame, 8), none, true, 40000, false,
         vt::Jump::tsForward, true, kFrame - 5 * kS, 8, false, false},
        {"5 s forward in TS, dPCR 4.5 s: the payload jumped too", 10 * kS, 15 * kS, 0, frames(15 * kS + kFrame, 8),
         none, true, 4500000, false, vt::Jump::tsForward, false, 0, 8, false, false},
        {"5 s forward in TS, dPCR unknown", 10 * kS, 15 * kS, 0, frames(15 * kS + kFrame, 8), none, true, -1, false,
         vt::Jump::tsForward, false, 0, 8, false, false},
        {"5 s forward in TS over zero fill", 10 * kS, 15 * kS, 0, frames(15 * kS + kFrame, 8), none, true, 40000,
         true, vt::Jump::tsForward, false, 0, 8, false, false},
        {"5 s forward in TS, five packets ahead", 10 * kS, 15 * kS, 0, frames(15 * kS + kFrame, 5), none, true, 40000,
         false, vt::Jump::tsForward, false, 0, 5, false, false},
        {"5 s forward in TS, the audio side agrees", 10 * kS, 15 * kS, 0, {}, {kFrame - 5 * kS, 3}, true, -1, false,
         vt::Jump::tsForward, true, kFrame - 5 * kS, 0, false, false},
        {"forward 1,000,000 us in TS: not examined", 10 * kS, 11 * kS, 0, frames(11 * kS + kFrame, 8), none, true,
         40000, false, vt::Jump::none, false, 0, 0, false, false},
        {"forward 1,000,001 us in TS: examined", 10 * kS, 11 * kS + 1, 0, frames(11 * kS + kFrame, 8), none, true,
         0, false, vt::Jump::tsForward, true, kFrame - kS - 1, 8, false, false},
        {"forward beyond 120 s in TS: not examined", 10 * kS, 131 * kS, 0, frames(131 * kS + kFrame, 8), none, true,
         40000, false, vt::Jump::none, false, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::Inputs in = packetAfter(c.ts, c.last, c.offset, c.published, c.mpegTs);
        in.lastDemuxedPos = 188 * 1200;
        in.lookahead = [&c] { return c.ahead; };
        std::vector<std::pair<std::int64_t, std::int64_t>> zeroAsked, pcrAsked;
        ep::TsEvidence ts;
        ts.rangeHasZeroFill = [&](std::int64_t a, std::int64_t b) {
            zeroAsked.emplace_back(a, b);
            return c.zeroFill;
        };
        ts.pcrDeltaUs = [&](std::int64_t a, std::int64_t b) {
            pcrAsked.emplace_back(a, b);
            return c.pcrDelta;
        };
        const vt::Decision d = vt::decide(in, ts);
        EXPECT_EQ(d.jump, c.jump);
        EXPECT_EQ(d.established, c.established);
        EXPECT_EQ(d.offsetUs, c.offsetAfter);
        EXPECT_EQ(d.run, c.run);
        EXPECT_EQ(d.returnedAhead, c.returnedAhead);
        EXPECT_EQ(d.outlier, c.outlier);
        // The transport evidence is asked only for a proven run, over the bytes since the last packet.
        const bool evidenceDue = c.jump == vt::Jump::tsForward && !d.agrees && c.run >= ep::kRunProof;
        ASSERT_EQ(zeroAsked.size(), evidenceDue ? 1u : 0u);
        if (evidenceDue) {
            EXPECT_EQ(zeroAsked[0], std::make_pair(in.lastPos, in.lastDemuxedPos));
            ASSERT_EQ(pcrAsked.size(), c.zeroFill ? 0u : 1u);
            if (!c.zeroFill) {
                EXPECT_EQ(pcrAsked[0], std::make_pair(in.lastPos, in.pos));
            }
        }
    }
}

// A jump the queue is too short to judge stays pending (the timeline's last
// time stays, so the next packet is examined again); anything that judges it
// (a run, a packet back on the old timeline, the audio side, a full queue
// that never continued) ends the wait.
TEST(VideoTimelineTest, AJumpTheQueueCannotJudgeYetStaysPending) {
    struct Case {
        const char* name;
        std::int64_t last, ts, offset;
        std::vector<std::int64_t> ahead;
        ep::Published published;
        bool mpegTs;
        bool established, outlier, pending;
    };
    const ep::Published none{};
    const Case cases[] = {
        {"reset, nothing queued behind it", 4 * kS, 0, 0, {}, none, false, false, false, true},
        {"reset, five queued on the new timeline", 4 * kS, 0, 0, frames(kFrame, 5), none, false, false, false, true},
        {"reset, six queued: proven", 4 * kS, 0, 0, frames(kFrame, 6), none, false, true, false, false},
        {"reset, the audio side agrees with nothing queued", 4 * kS, 0, 0, {}, {4 * kS + kFrame, 3}, false, true,
         false, false},
        {"reset, two queued and one back on the old timeline: a stray", 4 * kS, 0, 0,
         frames(kFrame, 2) + frames(4 * kS + kFrame, 1), none, false, false, true, false},
        {"reset, a full look-ahead far below the new timeline: decided", 10 * kS, 5 * kS, 0,
         frames(-60 * kS, vt::kLookaheadRecords), none, false, false, false, false},
        {"return, three queued", 10 * kS, 610 * kS + 2 * kFrame, 600 * kS + kFrame, frames(610 * kS + 3 * kFrame, 3),
         none, false, false, false, true},
        {"TS forward jump, three queued", 10 * kS, 15 * kS, 0, frames(15 * kS + kFrame, 3), none, true, false, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::Inputs in = packetAfter(c.ts, c.last, c.offset, c.published, c.mpegTs);
        in.lookahead = [&c] { return c.ahead; };
        const vt::Decision d = vt::decide(in);
        EXPECT_NE(d.jump, vt::Jump::none);
        EXPECT_EQ(d.established, c.established);
        EXPECT_EQ(d.outlier, c.outlier);
        EXPECT_EQ(d.pending, c.pending);
        // A pending packet alone is placed one interval after the last time
        // (a return: back on the first timeline).
        if (d.pending) {
            EXPECT_EQ(c.ts + d.provisionalOffsetUs, d.jump == vt::Jump::returned ? c.ts : c.last + kFrame + c.offset);
        }
    }
}

// Two recordings joined, the decode thread at the front of a queue the demux
// thread has not filled yet: the first packets of the new timeline stay
// pending, each placed one interval after the last time (which moves on with
// it), and the packet whose queue proves the run maps right after them: the
// mapped times run on one frame apart throughout.
TEST(VideoTimelineTest, APendingResetIsExaminedAgainUntilTheQueueProvesIt) {
    std::int64_t last = 4 * kS;  // the old timeline's last time, as the decode thread keeps it
    std::int64_t mappedBefore = last;
    int examinedPackets = 0;
    vt::Decision d;
    for (int k = 0; k < vt::kLookaheadRecords && !d.established; ++k) {
        vt::Inputs in;
        in.lastUs = last;
        in.tsUs = k * kFrame;
        in.intervalUs = kFrame;
        in.generation = 3;
        // The demux thread queues one packet for each the decode thread takes, from two behind.
        const int queued = std::min(k, 8);
        in.lookahead = [&] { return frames((k + 1) * kFrame, queued); };
        d = vt::decide(in);
        ++examinedPackets;
        ASSERT_EQ(d.jump, vt::Jump::reset) << k;
        EXPECT_EQ(d.pending, !d.established) << k;
        const std::int64_t mapped = in.tsUs + (d.pending ? d.provisionalOffsetUs : d.offsetUs);
        EXPECT_EQ(mapped, mappedBefore + kFrame) << k;
        mappedBefore = mapped;
        if (d.pending) last += kFrame;
    }
    ASSERT_TRUE(d.established);
    EXPECT_EQ(examinedPackets, ep::kRunProof + 1) << "proven as soon as six are queued behind a packet";
}

TEST(VideoTimelineTest, ForwardJumpNeedsTheBytesToMoveOn) {
    vt::Inputs in;
    in.lastUs = 10 * kS;
    in.tsUs = 15 * kS;
    in.intervalUs = kFrame;
    in.mpegTs = true;
    in.lookahead = [] { return frames(15 * kS + kFrame, 8); };
    ep::TsEvidence ts;
    ts.pcrDeltaUs = [](std::int64_t, std::int64_t) { return std::int64_t{40000}; };
    for (const auto& [lastPos, pos] : {std::pair<std::int64_t, std::int64_t>{-1, 1880}, {1880, 1880}, {3760, 1880}}) {
        in.lastPos = lastPos;
        in.pos = pos;
        EXPECT_EQ(vt::decide(in, ts).jump, vt::Jump::none) << lastPos << " → " << pos;
    }
}

TEST(VideoTimelineTest, ThePublishedPairAgreesOnlyInItsGeneration) {
    ep::EpochPair pair;
    EXPECT_EQ(pair.read().generation, -1);
    EXPECT_FALSE(ep::agrees(pair.read(), 0, 0));
    pair.publish(600 * kS, 4);
    EXPECT_TRUE(ep::agrees(pair.read(), 4, 600 * kS + 499999));
    EXPECT_FALSE(ep::agrees(pair.read(), 4, 600 * kS + 500000));
    EXPECT_FALSE(ep::agrees(pair.read(), 5, 600 * kS));
    pair.reset();
    EXPECT_FALSE(ep::agrees(pair.read(), 4, 0));
}

// Times a damaged file can carry (av_rescale_q answers INT64_MIN on overflow):
// the mapping never wraps. A step or offset beyond the range saturates and
// keeps its sign, and only times within epoch::kMaxFileTimeUs count at all.
TEST(VideoTimelineTest, ExtremeTimesSaturateInsteadOfWrapping) {
    constexpr std::int64_t kMin = INT64_MIN, kMax = INT64_MAX;
    struct Case {
        const char* name;
        std::int64_t tsUs, lastUs, offsetUs;
        std::vector<std::int64_t> ahead;
        vt::Jump jump;
        bool established;
        std::int64_t offsetAfterUs;
    };
    const Case cases[] = {
        {"a reset down to INT64_MIN + 10", kMin + 10, 0, 0, frames(kMin + 10 + kFrame, 8), vt::Jump::reset, true, kMax},
        {"a reset under an offset at the top", 5 * kS, 10 * kS, kMax - 100, frames(5 * kS + kFrame, 8),
         vt::Jump::reset, true, kMax},
        {"a jump up to INT64_MAX - 10", kMax - 10, 0, 0, frames(kMax - 10 - 8 * kFrame, 8), vt::Jump::none, false, 0},
        {"a jump up to INT64_MAX - 10 under an offset", kMax - 10, -10 * kS, ep::kMaxFileTimeUs - 1,
         frames(kMax - 10 - 8 * kFrame, 8), vt::Jump::none, false, ep::kMaxFileTimeUs - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::Inputs in;
        in.tsUs = c.tsUs;
        in.lastUs = c.lastUs;
        in.offsetUs = c.offsetUs;
        in.intervalUs = kFrame;
        in.lookahead = [&c] { return c.ahead; };
        const vt::Decision d = vt::decide(in);
        EXPECT_EQ(d.jump, c.jump);
        EXPECT_EQ(d.established, c.established);
        EXPECT_EQ(d.offsetUs, c.offsetAfterUs);
    }
    EXPECT_FALSE(ep::agrees({kMin, 1}, 1, kMax));
    EXPECT_FALSE(ep::agrees({kMax, 1}, 1, kMin));
    EXPECT_FALSE(ep::pcrProvesContinuous(0, kMin + 10));

    for (const auto& [us, usable] : {std::pair<std::int64_t, bool>{0, true},
                                     {ep::kMaxFileTimeUs - 1, true},
                                     {-ep::kMaxFileTimeUs + 1, true},
                                     {ep::kMaxFileTimeUs, false},
                                     {kMin + 10, false},
                                     {kMax - 10, false}})
        EXPECT_EQ(ep::usableTimeUs(us), usable) << us;
}

}  // namespace
