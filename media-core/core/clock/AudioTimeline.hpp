// AudioTimeline: the audio thread's decisions about where decoded samples go
// on the continuous audio timeline, as pure functions of times and counts.
//
// All times are signed 64-bit microseconds; sample counts are frames at the
// output rate of 48,000 Hz. The thread supplies the packet's time (with the
// current mapping offset already added), the expected continuation (where the
// next sample should be), and a look-ahead over the next queued packets; the
// functions answer how much to trim, whether a timestamp jump is an isolated
// outlier, a timeline reset, a return to the first timeline, a forward jump
// with continuous payload, a gap to fill with silence or an overlap to drop.
//
// Threads: no state; any thread.
#pragma once

#include "core/clock/TimelineEpoch.hpp"

#include <cstdint>
#include <vector>

namespace qx::audiotimeline {

inline constexpr std::int64_t kRate = 48000;
// Jumps up to this size are jitter: the packet is written at its own time.
inline constexpr std::int64_t kContinuityToleranceUs = 40000;
// Jumps are measured no further than this either way.
inline constexpr std::int64_t kJumpClampUs = 130000000;
// Gaps and overlaps up to this size are bridged (silence / dropped samples);
// larger jumps are written as they stand.
inline constexpr std::int64_t kMaxBridgedJumpUs = 120000000;
// The look-ahead for outliers and timeline runs.
inline constexpr int kLookaheadRecords = 64;
// An outlier's return to the old timeline may lie this far past the expectation.
inline constexpr std::int64_t kOutlierReturnWindowUs = 2000000;
// How many continuing packets prove a new timeline, how close the video
// side's offset must be to agree, and when a transport stream's forward jump
// is examined and proven are the timeline mapping's shared rules
// (TimelineEpoch.hpp).
// A landing keyframe further than this after the first audio does not trim.
inline constexpr std::int64_t kLandingTrimMaxUs = 5000000;
// A gap that began this far behind the media clock is filled only from now on.
inline constexpr std::int64_t kElapsedGapUs = 500000;
// Silence shorter than this is not written.
inline constexpr std::int64_t kMinSilenceUs = 20;
// Silence and the first write of a generation go out in pieces of at most this.
inline constexpr int kMaxPieceFrames = 4096;

// Frames covering us (truncated); us for frames (truncated). framesForUs
// splits whole seconds off first, so any 64-bit span converts without
// overflow.
constexpr std::int64_t framesForUs(std::int64_t us) {
    return us / 1000000 * kRate + us % 1000000 * kRate / 1000000;
}
constexpr std::int64_t usForFrames(std::int64_t frames) { return frames * 1000000 / kRate; }

// Trim of the first packets after a seek.
struct Trim {
    bool dropAll = false;       // the whole buffer lies before the target
    std::int64_t skipFrames = 0;
    std::int64_t ptsUs = 0;     // the buffer's time after the skip
    bool reached = false;       // the buffer reaches the target (a precise target is consumed)
};
// Precise seek: drop samples before target (us) of a buffer of frames at ptsUs.
Trim preciseTrim(std::int64_t targetUs, std::int64_t ptsUs, std::int64_t frames);
// Coarse seek: the audio starts at the landing keyframe when it lies at most
// 5 s after the buffer; applies false (nothing changes) otherwise.
struct LandingTrim : Trim {
    bool applies = false;
};
LandingTrim landingTrim(std::int64_t landingUs, std::int64_t ptsUs, std::int64_t frames);

// One queued record of the look-ahead: a data packet of the same generation,
// not marked discard, with a known time (mapping offset added).
struct Ahead {
    std::int64_t ptsUs = 0;
    std::int64_t pos = -1;  // byte position, -1 unknown
};

// The next records continue a timeline: how many in a row, and whether one broke it.
struct Run {
    int count = 0;
    bool broken = false;
};
// Index (k earlier records) of the first record back on the old timeline, or -1.
int outlierReturnIndex(const std::vector<Ahead>& ahead, std::int64_t ptsUs, std::int64_t nextUs);
// Backward reset: each record no more than 40 ms below its predecessor (the
// first's is ptsUs) and at or below nextUs - 40 ms.
Run backwardRun(const std::vector<Ahead>& ahead, std::int64_t ptsUs, std::int64_t nextUs);
// Forward: each record no more than 40 ms below its predecessor and not below ptsUs - 40 ms.
Run forwardRun(const std::vector<Ahead>& ahead, std::int64_t ptsUs);

using TsEvidence = epoch::TsEvidence;

struct ContinuityInputs {
    std::int64_t ptsUs = 0;   // the packet's time, mapping offset added
    std::int64_t nextUs = 0;  // expected continuation (>= 0)
    std::int64_t offsetUs = 0;  // the mapping offset M in force
    std::vector<Ahead> ahead;   // mapping offset added
    // The video side's offset when it published one for this generation.
    bool videoOffsetKnown = false;
    std::int64_t videoOffsetUs = 0;
    bool mpegTs = false;
    std::int64_t packetPos = -1;
    std::int64_t lastDemuxedPos = -1;
};

enum class Continuity {
    atPacket,      // write at the packet's time
    outlier,       // isolated outlier: write at the expectation, countdown set
    reset,         // the timeline restarted lower: new offset, write at the expectation
    returned,      // back on the first timeline (offset removed), write at the expectation
    tsContinuous,  // forward timestamp jump with continuous payload: new offset, write at the expectation
    gap,           // forward gap to fill (or to jump over)
    overlap,       // backward overlap: drop the overlapping frames, write at the expectation
    beyond,        // larger than the bridged size: write at the packet's time
};

struct ContinuityDecision {
    Continuity kind = Continuity::atPacket;
    std::int64_t jumpUs = 0;     // j of the decisive test
    std::int64_t ptsUs = 0;      // the packet's time (changed when the offset was removed)
    std::int64_t offsetUs = 0;   // mapping offset from now on
    int countdown = 0;           // outlier: records still written as continuous
    Run run;
    bool videoAgrees = false;
    std::int64_t pcrDeltaUs = -1;  // tsContinuous / rejected TS jump: measured programme clock advance
    bool tsExamined = false;       // the MPEG-TS test ran (its diagnostic is due)
    std::int64_t dropFrames = 0;   // overlap
    // A return to the first timeline happened before the final decision.
    bool returnedToOrigin = false;
    std::int64_t returnJumpUs = 0, returnOldOffsetUs = 0;
    Run returnRun;
    bool returnVideoAgrees = false;
};

// Items of the continuity test for a packet that has a time and an
// expectation (the outlier countdown is the caller's).
ContinuityDecision decideContinuity(const ContinuityInputs& in, const TsEvidence& ts = {});

// Frames of silence for [fromUs, toUs); 0 for 20 us or less.
std::int64_t silenceFrames(std::int64_t fromUs, std::int64_t toUs);
// Splits frames into pieces of at most maxPiece.
std::vector<int> splitPieces(std::int64_t frames, int maxPiece = kMaxPieceFrames);

// Where the silence of a gap starts: at the expectation, or, when the gap
// began more than 0.5 s before the media clock, at min(media clock, limitUs)
// with the clock to be rebased (resync).
struct SilenceStart {
    std::int64_t startUs = 0;
    bool resync = false;
};
SilenceStart silenceStart(std::int64_t nextUs, std::int64_t mediaNowUs, std::int64_t limitUs);

}  // namespace qx::audiotimeline
