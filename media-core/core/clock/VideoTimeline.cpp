/*
 * Decides whether a packet's decode time starts a new timeline and which offset then keeps the
 * mapped times continuous. decide sorts the step from the last time into one case, and that case's
 * helper first asks whether the published offset agrees, reading the queued packets only if it
 * does not. The answer is an established offset, a provisional one for a jump the queue is too
 * short to judge, or the offset in force unchanged.
 */
#include "core/clock/VideoTimeline.hpp"

#include <algorithm>

namespace qx::videotimeline {

bool examined(const Gate& g) {
    return g.hasTime && g.hasLast && !g.decodeOnly && !g.behindMark && g.currentGeneration &&
           g.catchUpTargetUs < 0 && !g.seekPending;
}

namespace {

using epoch::addSat;
using epoch::subSat;

// Without a look-ahead callback the list is empty, so an unconfirmed jump ends up pending.
std::vector<std::int64_t> aheadOf(const Inputs& in) {
    std::vector<std::int64_t> ahead = in.lookahead ? in.lookahead() : std::vector<std::int64_t>{};
    if (ahead.size() > static_cast<std::size_t>(kLookaheadRecords)) ahead.resize(kLookaheadRecords);
    return ahead;
}

// The queued packets that stay on the new timeline, up to the first one back
// before it (a return: the jump was a stray).
void countRunAhead(const Inputs& in, Decision& d) {
    const std::vector<std::int64_t> ahead = aheadOf(in);
    d.queued = static_cast<int>(ahead.size());
    for (const std::int64_t t : ahead) {
        // Times up to 1 s below this packet's still count as the new timeline.
        if (t < subSat(in.tsUs, kJumpUs)) {
            d.returnedAhead = true;
            break;
        }
        ++d.run;
    }
}

// Not decided and nothing seen that decides it: the queue held too few
// packets to prove the new timeline or show a return.
Decision undecided(Decision d, std::int64_t provisionalOffsetUs) {
    d.pending = !d.agrees && !d.returnedAhead && d.queued < epoch::kRunProof;
    if (d.pending) d.provisionalOffsetUs = provisionalOffsetUs;
    return d;
}

Decision establish(Decision d, std::int64_t offsetUs) {
    d.established = true;
    d.offsetUs = offsetUs;
    return d;
}

Decision backwardReset(const Inputs& in, Decision d) {
    d.jump = Jump::reset;
    // The step that puts this packet one interval after the last. With last 100 s, interval 40 ms
    // and a new time of 5 s it is 95.04 s; added to the offset in force, it maps the packet right
    // behind its predecessor.
    d.candidateUs = subSat(addSat(in.lastUs, in.intervalUs), in.tsUs);
    d.agrees = epoch::agrees(in.published, in.generation, addSat(in.offsetUs, d.candidateUs));
    if (!d.agrees) {
        const std::vector<std::int64_t> ahead = aheadOf(in);
        d.queued = static_cast<int>(ahead.size());
        for (const std::int64_t t : ahead) {
            if (t > subSat(in.lastUs, kJumpUs)) {
                d.returnedAhead = true;  // back on the old timeline
                break;
            }
            if (t >= subSat(in.tsUs, kJumpUs)) ++d.run;
        }
    }
    if (d.agrees || (!d.returnedAhead && epoch::runProves(d.run)))
        return establish(d, addSat(in.offsetUs, d.candidateUs));
    d.outlier = d.returnedAhead;
    return undecided(d, addSat(in.offsetUs, d.candidateUs));
}

Decision returnToOrigin(const Inputs& in, Decision d) {
    d.jump = Jump::returned;
    // Returning means offset 0, so the other side agrees when its offset for this generation is
    // within half a second of 0.
    d.agrees = epoch::agrees(in.published, in.generation, 0);
    if (!d.agrees) {
        countRunAhead(in, d);
    }
    if (d.agrees || (!d.returnedAhead && epoch::runProves(d.run))) return establish(d, 0);
    return undecided(d, 0);
}

Decision tsForward(const Inputs& in, const epoch::TsEvidence& ts, Decision d) {
    d.jump = Jump::tsForward;
    d.candidateUs = subSat(addSat(in.lastUs, in.intervalUs), in.tsUs);
    d.agrees = epoch::agrees(in.published, in.generation, addSat(in.offsetUs, d.candidateUs));
    if (!d.agrees) {
        countRunAhead(in, d);
        if (epoch::runProves(d.run) && !d.returnedAhead) {
            // The zero-fill check reaches to the furthest demuxed byte, while the clock advance is
            // measured only up to this packet. If zero fill is found the clock is not asked, and
            // its -1 proves nothing.
            const std::int64_t to = std::max(in.pos, in.lastDemuxedPos);
            const bool zeroFill = ts.rangeHasZeroFill && ts.rangeHasZeroFill(in.lastPos, to);
            if (!zeroFill && ts.pcrDeltaUs) d.pcrDeltaUs = ts.pcrDeltaUs(in.lastPos, in.pos);
        }
    }
    const std::int64_t delta = subSat(in.tsUs, in.lastUs);
    // A run alone is not enough here. For a 10 s jump the programme clock must have advanced by
    // less than 9 s.
    if (d.agrees || epoch::pcrProvesContinuous(d.pcrDeltaUs, delta))
        return establish(d, addSat(in.offsetUs, d.candidateUs));
    return undecided(d, addSat(in.offsetUs, d.candidateUs));
}

}  // namespace

Decision decide(const Inputs& in, const epoch::TsEvidence& ts) {
    Decision d;
    d.offsetUs = in.offsetUs;
    const std::int64_t delta = subSat(in.tsUs, in.lastUs);
    if (delta < -kJumpUs) return backwardReset(in, d);
    if (delta > kJumpUs && in.offsetUs > 0) {
        // The jump must match the offset to within one interval plus half a second: with 95.04 s
        // in force and 40 ms frames, 94.5 to 95.58 s. The sign check keeps a negative sum from
        // becoming a huge unsigned tolerance.
        const std::int64_t near = addSat(in.intervalUs, epoch::kAgreementUs);
        if (near >= 0 && epoch::distance(delta, in.offsetUs) <= static_cast<std::uint64_t>(near))
            return returnToOrigin(in, d);
    }
    if (in.mpegTs && delta >= epoch::kTsForwardJumpMinUs && delta <= epoch::kTsForwardJumpMaxUs && in.lastPos >= 0 &&
        in.lastPos < in.pos)
        return tsForward(in, ts, d);
    return d;
}

}  // namespace qx::videotimeline
