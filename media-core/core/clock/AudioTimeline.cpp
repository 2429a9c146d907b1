/*
 * Decides by arithmetic alone where decoded audio goes on the timeline, keeping nothing between
 * calls. After a seek, the trims cut samples lying before the target or landing. Otherwise
 * decideContinuity weighs a packet's jump against the queued records and the video side's offset,
 * and the silence helpers size and place the filling of a gap. Timestamp differences saturate, so
 * extreme values cannot wrap.
 */
#include "core/clock/AudioTimeline.hpp"

#include <algorithm>
#include <cstdlib>

namespace qx::audiotimeline {

using epoch::addSat;
using epoch::subSat;

namespace {
constexpr auto kAgreement = static_cast<std::uint64_t>(epoch::kAgreementUs);
}  // namespace

// A negative target trims nothing. With target 1,010,000 and 1,024 frames at 1,000,000, the buffer
// ends at 1,021,333, so 480 frames are skipped and it then starts at 1,010,000.
Trim preciseTrim(std::int64_t targetUs, std::int64_t ptsUs, std::int64_t frames) {
    Trim t;
    t.ptsUs = ptsUs;
    if (targetUs < 0) return t;
    if (targetUs >= addSat(ptsUs, usForFrames(frames))) {
        t.dropAll = true;  // the target stays for a later packet
        return t;
    }
    // The buffer reaches the target: the target is used up whether or not
    // samples lie before it (a later timeline reset must not trim again).
    t.reached = true;
    if (ptsUs < targetUs) {
        t.skipFrames = std::min(framesForUs(subSat(targetUs, ptsUs)), frames);
        t.ptsUs = targetUs;
    }
    return t;
}

LandingTrim landingTrim(std::int64_t landingUs, std::int64_t ptsUs, std::int64_t frames) {
    LandingTrim t;
    t.ptsUs = ptsUs;
    if (frames <= 0 || landingUs < 0 || ptsUs >= landingUs || subSat(landingUs, ptsUs) > kLandingTrimMaxUs) return t;
    t.applies = true;
    // A buffer ending exactly at the landing has nothing left to play, so it is dropped whole and
    // keeps its own time.
    if (addSat(ptsUs, usForFrames(frames)) <= landingUs) {
        t.dropAll = true;
        return t;
    }
    t.skipFrames = std::min(framesForUs(subSat(landingUs, ptsUs)), frames);
    t.ptsUs = landingUs;
    return t;
}

int outlierReturnIndex(const std::vector<Ahead>& ahead, std::int64_t ptsUs, std::int64_t nextUs) {
    const bool upward = ptsUs > nextUs;
    const int n = static_cast<int>(std::min<std::size_t>(ahead.size(), kLookaheadRecords));
    for (int k = 0; k < n; ++k) {
        const std::int64_t t = ahead[static_cast<std::size_t>(k)].ptsUs;
        if (t < subSat(nextUs, kContinuityToleranceUs) || t > addSat(nextUs, kOutlierReturnWindowUs)) continue;
        // Keeps the packet's own successors from passing as a return. With 1.0 s expected and a
        // packet at 1.5 s, a record at 1.52 s is inside the window but not below 1.46 s.
        const bool otherSide =
            upward ? t < subSat(ptsUs, kContinuityToleranceUs) : t > addSat(ptsUs, kContinuityToleranceUs);
        if (otherSide) return k;
    }
    return -1;
}

namespace {

template <class Accept>
Run countRun(const std::vector<Ahead>& ahead, std::int64_t ptsUs, Accept accept) {
    Run run;
    std::int64_t prev = ptsUs;
    const std::size_t n = std::min<std::size_t>(ahead.size(), kLookaheadRecords);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t t = ahead[i].ptsUs;
        // Each record is measured against its predecessor, so small reordering passes. Running out
        // of records ends the count without marking the run broken.
        if (t < subSat(prev, kContinuityToleranceUs) || !accept(t)) {
            run.broken = true;
            break;
        }
        ++run.count;
        prev = t;
    }
    return run;
}

// Bounding the jump keeps the later llabs and negation from overflowing, while 130 s still exceeds
// the 120 s bridging limit and so counts as beyond.
std::int64_t clampJump(std::int64_t j) { return std::clamp(j, -kJumpClampUs, kJumpClampUs); }

ContinuityDecision bySize(ContinuityDecision d) {
    const std::int64_t j = d.jumpUs;
    if (j > 0) {
        d.kind = j <= kMaxBridgedJumpUs ? Continuity::gap : Continuity::beyond;
    } else if (-j <= kMaxBridgedJumpUs) {
        d.kind = Continuity::overlap;
        // A jump of -200,000 us drops 9,600 frames.
        d.dropFrames = framesForUs(-j);
    } else {
        d.kind = Continuity::beyond;
    }
    return d;
}

}  // namespace

Run backwardRun(const std::vector<Ahead>& ahead, std::int64_t ptsUs, std::int64_t nextUs) {
    return countRun(ahead, ptsUs, [&](std::int64_t t) { return t <= subSat(nextUs, kContinuityToleranceUs); });
}

Run forwardRun(const std::vector<Ahead>& ahead, std::int64_t ptsUs) {
    return countRun(ahead, ptsUs, [&](std::int64_t t) { return t >= subSat(ptsUs, kContinuityToleranceUs); });
}

ContinuityDecision decideContinuity(const ContinuityInputs& in, const TsEvidence& ts) {
    ContinuityDecision d;
    d.ptsUs = in.ptsUs;
    d.offsetUs = in.offsetUs;
    const std::int64_t p = in.ptsUs, next = in.nextUs, m = in.offsetUs;
    const std::int64_t j = clampJump(subSat(p, next));
    d.jumpUs = j;
    if (std::llabs(j) <= kContinuityToleranceUs) {
        d.kind = Continuity::atPacket;
        return d;
    }

    // Tested before any reset, so one stray packet cannot move the offset. A countdown of 0 means
    // the very next record is back.
    if (const int k = outlierReturnIndex(in.ahead, p, next); k >= 0) {
        d.kind = Continuity::outlier;
        d.countdown = k;
        return d;
    }

    if (j < 0) {
        d.run = backwardRun(in.ahead, p, next);
        // Uses the full difference, not the clamped jump: falling from 3,600 s to 0 needs an
        // offset 3,600 s larger for the packet to land on the expectation.
        const std::int64_t newOffset = addSat(m, subSat(next, p));
        d.videoAgrees = in.videoOffsetKnown && epoch::distance(in.videoOffsetUs, newOffset) < kAgreement;
        if (epoch::runProves(d.run.count) || d.videoAgrees) {
            d.kind = Continuity::reset;
            d.offsetUs = newOffset;
            return d;
        }
        return bySize(d);
    }

    // A forward jump about as large as the offset suggests the raw timestamps rejoined the first
    // timeline. With offset 100 s, a packet at 205 s against 105 s expected has raw time 105 s.
    if (m > 0 && epoch::distance(j, m) < kAgreement) {
        d.run = forwardRun(in.ahead, p);
        d.videoAgrees = in.videoOffsetKnown && epoch::distance(in.videoOffsetUs, 0) < kAgreement;
        if (epoch::runProves(d.run.count) || d.videoAgrees) {
            const std::int64_t rawPts = subSat(p, m);
            ContinuityDecision out;
            if (epoch::distance(rawPts, next) > static_cast<std::uint64_t>(kContinuityToleranceUs - 1)) {
                // Without the offset a jump of 40 ms or more remains, so it is judged afresh with
                // the look-ahead shifted too. The zero offset keeps this branch from being entered
                // again, so the recursion goes one level deep.
                ContinuityInputs rest = in;
                rest.ptsUs = rawPts;
                rest.offsetUs = 0;
                for (Ahead& a : rest.ahead) a.ptsUs = subSat(a.ptsUs, m);
                out = decideContinuity(rest, ts);
            } else {
                out.kind = Continuity::returned;
                out.jumpUs = subSat(rawPts, next);
                out.ptsUs = rawPts;
                out.offsetUs = 0;
            }
            out.returnedToOrigin = true;
            out.returnJumpUs = j;
            out.returnOldOffsetUs = m;
            out.returnRun = d.run;
            out.returnVideoAgrees = d.videoAgrees;
            return out;
        }
        return bySize(d);  // a forward gap
    }

    if (in.mpegTs && in.packetPos >= 0 && j >= epoch::kTsForwardJumpMinUs && j <= epoch::kTsForwardJumpMaxUs) {
        d.tsExamined = true;
        d.run = forwardRun(in.ahead, p);
        const std::int64_t followPos = in.ahead.empty() ? -1 : in.ahead.front().pos;
        d.videoAgrees = in.videoOffsetKnown && epoch::distance(addSat(j, in.videoOffsetUs), m) < kAgreement;
        // The byte range is examined only when the video side has not settled the matter, the run
        // is proven and unbroken, and the next record lies later in the file. Zero fill in the
        // range leaves the clock advance unknown.
        if (!d.videoAgrees && epoch::runProves(d.run.count) && !d.run.broken && followPos > in.packetPos) {
            const bool zeroFill =
                ts.rangeHasZeroFill && ts.rangeHasZeroFill(in.packetPos, std::max(followPos, in.lastDemuxedPos));
            if (!zeroFill && ts.pcrDeltaUs) d.pcrDeltaUs = ts.pcrDeltaUs(in.packetPos, followPos);
        }
        // An unknown programme clock advance (negative) proves nothing.
        if (d.videoAgrees || epoch::pcrProvesContinuous(d.pcrDeltaUs, j)) {
            d.kind = Continuity::tsContinuous;
            // Lowering the offset by the jump puts this packet, and those continuing from it, back
            // on the expectation.
            d.offsetUs = subSat(m, j);
            return d;
        }
    }
    return bySize(d);
}

std::int64_t silenceFrames(std::int64_t fromUs, std::int64_t toUs) {
    const std::int64_t span = subSat(toUs, fromUs);
    // One frame lasts about 20.8 us, so a span of 21 us gives one frame and 20 us or a negative
    // span gives none.
    return span > kMinSilenceUs ? framesForUs(span) : 0;
}

std::vector<int> splitPieces(std::int64_t frames, int maxPiece) {
    std::vector<int> out;
    // A piece size below 1 would never use up the frames and the loop would not end. 10,000 frames
    // at 4,096 give 4,096, 4,096 and 1,808.
    if (maxPiece < 1) maxPiece = 1;
    while (frames > 0) {
        const int piece = static_cast<int>(std::min<std::int64_t>(frames, maxPiece));
        out.push_back(piece);
        frames -= piece;
    }
    return out;
}

SilenceStart silenceStart(std::int64_t nextUs, std::int64_t mediaNowUs, std::int64_t limitUs) {
    // With 10.0 s expected, the clock at 10.6 s and a limit of 10.4 s, silence starts at 10.4 s
    // with resync set.
    if (subSat(mediaNowUs, nextUs) > kElapsedGapUs) return {std::min(mediaNowUs, limitUs), true};
    return {nextUs, false};
}

}  // namespace qx::audiotimeline
