// The audio timeline's decisions as tables: seek trims, the continuity test
// (jitter, outliers, resets, returns, MPEG-TS forward jumps, gaps, overlaps,
// jumps beyond the bridged size) and the silence of a gap.
#include "core/clock/AudioTimeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace {

namespace tl = qx::audiotimeline;
using tl::Continuity;

// Table-driven checks of how audio packets are kept on a continuous playback timeline: which
// frames a seek cuts off, how a jump in packet times is classified, and how much silence fills a
// gap. The functions under test take plain values and give back a decision, so no decoder, running
// clock or media file is needed. Records of the packets that follow, and callbacks that answer
// questions about a byte range, are made up here and fed into the decision. Times are in
// microseconds, this constant being one second, and frame counts follow 48 kHz, so 1 ms is 48
// frames.
constexpr std::int64_t kS = 1000000;

// The trim compares the packet's whole span with the target. 1008 frames from 9.990 s last 21 ms
// and cross 10.000 s, so 10 ms × 48 = 480 frames are skipped and the time moves to the target. A
// packet that ends at the target is dropped whole and does not count as reaching it; 1024 frames
// last 21,333 µs once the fraction is cut. A target of -1 means none: the packet passes untouched
// and reached stays false.
TEST(AudioTimelineTest, PreciseTrim) {
    struct Case {
        const char* name;
        std::int64_t target, pts, frames;
        bool dropAll, reached;
        std::int64_t skip, ptsAfter;
    };
    const Case cases[] = {
        // 9.990–10.011 s, target 10.000 s: 480 frames go, audio starts exactly at the target.
        {"spans target", 10 * kS, 9'990'000, 1008, false, true, 480, 10 * kS},
        {"wholly before", 10 * kS, 9'900'000, 1024, true, false, 0, 9'900'000},
        {"ends exactly at target", 10 * kS, 10 * kS - 21'333, 1024, true, false, 0, 10 * kS - 21'333},
        {"starts at target", 10 * kS, 10 * kS, 1024, false, true, 0, 10 * kS},
        {"after target", 10 * kS, 10'500'000, 1024, false, true, 0, 10'500'000},
        {"no target", -1, 9'000'000, 1024, false, false, 0, 9'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tl::Trim t = tl::preciseTrim(c.target, c.pts, c.frames);
        EXPECT_EQ(t.dropAll, c.dropAll);
        EXPECT_EQ(t.reached, c.reached);
        EXPECT_EQ(t.skipFrames, c.skip);
        EXPECT_EQ(t.ptsUs, c.ptsAfter);
    }
}

// The landing trim only applies when the keyframe lies ahead of the audio by at most 5 s, the
// limit included: 35.000000 s against 30 s still drops the packet, one microsecond more leaves it
// alone. A packet from 30.390 s that reaches past 30.400 s loses only its first 10 ms, or 480
// frames.
TEST(AudioTimelineTest, LandingTrimDropsAudioBeforeTheKeyframeWithinFiveSeconds) {
    struct Case {
        const char* name;
        std::int64_t landing, pts, frames;
        bool applies, dropAll;
        std::int64_t skip;
    };
    const Case cases[] = {
        {"whole packet before the keyframe", 30'400'000, 29 * kS, 1024, true, true, 0},
        {"packet reaching the keyframe", 30'400'000, 30'390'000, 1024, true, false, 480},
        {"keyframe exactly 5 s later", 35 * kS, 30 * kS, 1024, true, true, 0},
        {"keyframe more than 5 s later", 35'000'001, 30 * kS, 1024, false, false, 0},
        {"audio after the keyframe", 30 * kS, 30'100'000, 1024, false, false, 0},
        {"no landing", -1, 30 * kS, 1024, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tl::LandingTrim t = tl::landingTrim(c.landing, c.pts, c.frames);
        EXPECT_EQ(t.applies, c.applies);
        EXPECT_EQ(t.dropAll, c.dropAll);
        EXPECT_EQ(t.skipFrames, c.skip);
    }
    // Coarse landing at 30.4 s with audio from 29.0 s in 20 ms packets: 1.4 s go.
    std::int64_t dropped = 0;
    // A packet of 960 frames lasts exactly the 20 ms step, so the packets touch without gaps. The
    // 70 that start before 30.4 s go whole, 70 × 960 = 67,200 frames, and later ones add nothing.
    for (std::int64_t p = 29 * kS; p < 31 * kS; p += 20'000) {
        const tl::LandingTrim t = tl::landingTrim(30'400'000, p, 960);
        dropped += t.dropAll ? 960 : t.skipFrames;
    }
    EXPECT_EQ(dropped, 1'400'000 * 48 / 1000);
}

// Records every 20 ms from `from` (mapping offset already added), with byte positions.
std::vector<tl::Ahead> run(std::int64_t from, int count, std::int64_t pos = 1000) {
    std::vector<tl::Ahead> out;
    // Record i lies i × 20 ms and i × 188 bytes after the first: run(20'000, 3) gives 20, 40 and
    // 60 ms at positions 1000, 1188 and 1376.
    for (int i = 0; i < count; ++i) out.push_back({from + i * 20'000, pos + i * 188});
    return out;
}

// The first list is taken by value, so appending to it leaves the caller's list unchanged.
std::vector<tl::Ahead> concat(std::vector<tl::Ahead> a, const std::vector<tl::Ahead>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The same jump can be classified differently depending on what follows it. Eight records that go
// on from the new time prove a reset, while three do not, and a backward step then counts as an
// overlap with the offset kept. A proven reset sets the offset so that the new time meets the
// expected one: 0 + 60 s = 60 s.
TEST(AudioTimelineTest, Continuity) {
    struct Case {
        const char* name;
        tl::ContinuityInputs in;
        Continuity kind;
        std::int64_t offsetAfter;
        int countdown = 0;
    };
    // The packet time p already includes the mapping offset m, as do the records. With p = 121 s
    // and m = 60 s the stream itself says 61 s, which is why that row can return to offset 0 when
    // 61 s is expected.
    auto in = [](std::int64_t p, std::int64_t next, std::vector<tl::Ahead> ahead, std::int64_t m = 0) {
        tl::ContinuityInputs i;
        i.ptsUs = p;
        i.nextUs = next;
        i.ahead = std::move(ahead);
        i.offsetUs = m;
        return i;
    };
    // A known video offset can stand in for a long run. It only needs to be near: 60.2 s backs the
    // reset, yet the resulting offset is the audio's own 60 s.
    auto withVideo = [](tl::ContinuityInputs i, std::int64_t offset) {
        i.videoOffsetKnown = true;
        i.videoOffsetUs = offset;
        return i;
    };
    const Case cases[] = {
        {"jitter within 40 ms", in(10'030'000, 10 * kS, run(10'050'000, 8)), Continuity::atPacket, 0},
        // One packet 3 s off, the next ones back on the old timeline.
        {"isolated outlier", in(13 * kS, 10 * kS, run(10'020'000, 8)), Continuity::outlier, 0, 0},
        {"outlier of two packets", in(13 * kS, 10 * kS, concat(run(13'020'000, 1), run(10'040'000, 8))),
         Continuity::outlier, 0, 1},
        // The timeline restarts at 0 after 60 s and keeps going there.
        {"reset proven by the run", in(0, 60 * kS, run(20'000, 8)), Continuity::reset, 60 * kS},
        {"reset too short to prove", in(0, 60 * kS, run(20'000, 3)), Continuity::overlap, 0},
        {"short reset the video side agrees with", withVideo(in(0, 60 * kS, run(20'000, 3)), 60'200'000),
         Continuity::reset, 60 * kS},
        // Back on the first timeline after a reset of 60 s: the offset goes.
        {"return to the first timeline", in(121 * kS, 61 * kS, run(121'020'000, 8), 60 * kS), Continuity::returned, 0},
        {"return not proven is a gap", in(121 * kS, 61 * kS, run(121'020'000, 2), 60 * kS), Continuity::gap, 60 * kS},
        {"2 s gap", in(12 * kS, 10 * kS, run(12'020'000, 8)), Continuity::gap, 0},
        {"100 ms overlap", in(9'900'000, 10 * kS, run(9'920'000, 2)), Continuity::overlap, 0},
        {"forward jump beyond 120 s", in(135 * kS, 10 * kS, run(135'020'000, 8)), Continuity::beyond, 0},
        {"backward jump beyond 120 s", in(10 * kS, 135 * kS, run(10'020'000, 3)), Continuity::beyond, 0},
        // A time from a damaged file: the new offset saturates instead of wrapping to a negative one.
        {"reset down to INT64_MIN + 10", in(INT64_MIN + 10, kS, run(INT64_MIN + 20'010, 8)), Continuity::reset,
         INT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tl::ContinuityDecision d = tl::decideContinuity(c.in);
        EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(c.kind));
        EXPECT_EQ(d.offsetUs, c.offsetAfter);
        // The countdown is the number of further packets that share the outlier's wrong time: 0
        // for a single one, 1 when the next record is at 13.02 s before the run falls back to
        // 10.04 s. Other kinds leave it unchecked.
        if (c.kind == Continuity::outlier) {
            EXPECT_EQ(d.countdown, c.countdown);
        }
    }
}

TEST(AudioTimelineTest, OverlapDropsTheOverlappingFrames) {
    tl::ContinuityInputs in;
    in.ptsUs = 9'900'000;
    in.nextUs = 10 * kS;
    const tl::ContinuityDecision d = tl::decideContinuity(in);
    ASSERT_EQ(d.kind, Continuity::overlap);
    // The packet starts 100 ms before the expected time, and 100 × 48 = 4800 frames have already
    // been covered.
    EXPECT_EQ(d.dropFrames, 4800);
}

TEST(AudioTimelineTest, ReturnWithRemainingJumpContinuesAsAGap) {
    // Offset 60 s; the stream comes back 300 ms past where it left its first timeline.
    tl::ContinuityInputs in;
    in.ptsUs = 121'300'000;
    in.nextUs = 61 * kS;
    in.offsetUs = 60 * kS;
    // The run goes on from the packet's time, which proves the return; without enough records the
    // offset would stay at 60 s.
    in.ahead = run(121'320'000, 8);
    const tl::ContinuityDecision d = tl::decideContinuity(in);
    EXPECT_TRUE(d.returnedToOrigin);
    EXPECT_EQ(d.returnOldOffsetUs, 60 * kS);
    // Two steps happen in one decision. Removing the 60 s offset turns 121.3 s into 61.3 s, and
    // that time is then judged again against the expected 61 s, leaving a 300 ms gap. The old
    // offset is reported separately because offsetUs already holds the new one.
    EXPECT_EQ(d.kind, Continuity::gap);
    EXPECT_EQ(d.offsetUs, 0);
    EXPECT_EQ(d.ptsUs, 61'300'000);
    EXPECT_EQ(d.jumpUs, 300'000);
}

// A forward jump in a transport stream is either lost audio, which needs silence, or a mere change
// of timestamps, which needs a new offset. Zero-filled bytes, an unknown clock (-1) or a clock
// that moved along with the jump all keep it a gap.
TEST(AudioTimelineTest, TsForwardJumpNeedsEvidence) {
    // A 5 s forward jump of a transport stream followed by a steady run.
    tl::ContinuityInputs base;
    base.ptsUs = 15 * kS;
    base.nextUs = 10 * kS;
    base.ahead = run(15'020'000, 8, 5000);
    base.mpegTs = true;
    base.packetPos = 4000;
    int asked = 0;
    auto evidence = [&](bool zeroFill, std::int64_t pcr) {
        tl::TsEvidence ts;
        // The counter is captured by reference so the test sees the calls, while the answer is
        // copied because the parameter is gone by the time the callback runs.
        ts.rangeHasZeroFill = [&asked, zeroFill](std::int64_t, std::int64_t) {
            ++asked;
            return zeroFill;
        };
        ts.pcrDeltaUs = [pcr](std::int64_t, std::int64_t) { return pcr; };
        return ts;
    };
    struct Case {
        const char* name;
        bool zeroFill;
        std::int64_t pcr;
        Continuity kind;
    };
    const Case cases[] = {
        {"clock advanced 40 ms: continuous payload", false, 40'000, Continuity::tsContinuous},
        {"clock advanced with the jump: a gap", false, 5 * kS, Continuity::gap},
        {"clock unknown: a gap", false, -1, Continuity::gap},
        {"zero-filled bytes: a gap", true, 40'000, Continuity::gap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tl::ContinuityDecision d = tl::decideContinuity(base, evidence(c.zeroFill, c.pcr));
        EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(c.kind));
        EXPECT_TRUE(d.tsExamined);
        if (c.kind == Continuity::tsContinuous) {
            // 15 s - 5 s = 10 s, so the packet continues exactly where the previous audio ended.
            EXPECT_EQ(d.offsetUs, -5 * kS);
        }
    }
    // The video side's agreement needs no byte evidence.
    asked = 0;
    tl::ContinuityInputs agreed = base;
    agreed.videoOffsetKnown = true;
    agreed.videoOffsetUs = -5 * kS;
    // The evidence passed here would give a gap if it were consulted, so this result can only come
    // from the video offset.
    EXPECT_EQ(tl::decideContinuity(agreed, evidence(false, -1)).kind, Continuity::tsContinuous);
    EXPECT_EQ(asked, 0);
    // Not a transport stream: just a gap.
    tl::ContinuityInputs other = base;
    other.mpegTs = false;
    EXPECT_EQ(tl::decideContinuity(other, evidence(false, 40'000)).kind, Continuity::gap);
}

TEST(AudioTimelineTest, SilenceOfAGap) {
    EXPECT_EQ(tl::silenceFrames(10 * kS, 12 * kS), 96000);
    // 20 µs is 0.96 of a frame, and a part of a frame is cut, not rounded up.
    EXPECT_EQ(tl::silenceFrames(10 * kS, 10 * kS + 20), 0);
    const std::vector<int> pieces = tl::splitPieces(96000);
    // The pieces must add up to the full gap, since a lost remainder would shift the audio after
    // it; the limit per piece is checked apart from the sum.
    EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::int64_t{0}), 96000);
    for (int p : pieces) EXPECT_LE(p, tl::kMaxPieceFrames);
    // The media clock is 1.5 s past the gap's start: only the rest is filled, and the clock rebased.
    const tl::SilenceStart late = tl::silenceStart(10 * kS, 11'500'000, 12 * kS);
    EXPECT_EQ(late.startUs, 11'500'000);
    EXPECT_TRUE(late.resync);
    const tl::SilenceStart onTime = tl::silenceStart(10 * kS, 10'400'000, 12 * kS);
    // The clock is 400 ms past the gap's start here, which is still tolerated: the silence begins
    // at 10 s and the clock is left alone.
    EXPECT_EQ(onTime.startUs, 10 * kS);
    EXPECT_FALSE(onTime.resync);
}

TEST(AudioTimelineTest, FramesForAnySpan) {
    EXPECT_EQ(tl::framesForUs(kS), 48000);
    EXPECT_EQ(tl::framesForUs(-kS), -48000);
    // 20,833 µs is 999.98 frames. The fraction is cut toward zero for both signs, so a negative
    // span mirrors the positive one.
    EXPECT_EQ(tl::framesForUs(20'833), 999);
    EXPECT_EQ(tl::framesForUs(-20'833), -999);
    // Multiplying the largest time by 48,000 directly would overflow. Whole seconds and the
    // remainder are converted apart and then added, which fits in 64 bits.
    EXPECT_EQ(tl::framesForUs(INT64_MAX), INT64_MAX / kS * 48000 + INT64_MAX % kS * 48000 / kS);
    EXPECT_GT(tl::framesForUs(INT64_MAX), 0);
    EXPECT_LT(tl::framesForUs(INT64_MIN), 0);
}

}  // namespace
