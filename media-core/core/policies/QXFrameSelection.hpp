// Frame-selection verdicts: pure functions that decide, for one decoded frame
// offered as a candidate, whether it is shown now, kept for a later tick,
// dropped, or whether the media clock must be questioned. Each playback
// situation (steady playback, immediate display, frame stepping, seek preview,
// seek settlement) has its own function and context record.
//
// Threads: none owned. The functions read only their arguments, keep no state,
// never block and never read a clock (clock values arrive in the contexts), so
// they may be called from any thread.
//
// Arithmetic: times and periods are signed 64-bit microseconds and may be any
// value a damaged stream or a caller produces (INT64_MIN/MAX included);
// differences and sums are formed in 128 bits so no input overflows, and every
// input gives one of the defined verdicts.
#pragma once

#include <cstdint>

namespace qx {

// One decoded (or interpolated) frame offered for display.
struct QXFrameCandidateMetadata {
    int64_t ptsUs = 0;               // presentation time of the frame
    int64_t generation = 0;          // seek generation it was decoded under
    bool synthetic = false;          // made by frame interpolation, not decoded
    uint64_t interpolationEpoch = 0; // interpolation epoch of a synthetic frame
};

// How synthetic frames of an interpolation state that no longer holds are treated.
struct QXSyntheticFramePolicy {
    bool enforce = false;         // stale synthetic frames are rejected
    bool interpolationOn = false; // interpolation is currently on
    uint64_t epoch = 0;           // current interpolation epoch
};

struct QXSteadyFrameSelectionContext {
    int64_t clockUs = 0;              // media time a frame shown on this tick should have
    int64_t generation = 0;           // current seek generation
    int64_t pendingSeekTargetUs = -1; // display target of an unshown seek; negative = none
    bool haveCandidate = false;       // a frame was already chosen on this tick
    int64_t maxLeadUs = 1'000'000;    // lead beyond which a first candidate questions the clock
    int64_t displayPeriodUs = 0;      // one display refresh period
    bool enforceSynthetic = false;
    bool interpolationOn = false;
    uint64_t epoch = 0;
};

struct QXImmediateFrameSelectionContext {
    int64_t generation = 0;
    int64_t targetUs = -1; // negative = no target
    bool enforceSynthetic = false;
    bool interpolationOn = false;
    uint64_t epoch = 0;
};

struct QXStepFrameSelectionContext {
    int64_t generation = 0;
    int64_t currentPtsUs = 0; // the frame on screen
};

struct QXSeekPreviewSelectionContext {
    int64_t minimumGeneration = 0;
    bool enforceSynthetic = false;
    bool interpolationOn = false;
    uint64_t epoch = 0;
};

enum class QXFrameSelectionVerdict : int32_t {
    Take = 0,                    // show (or adopt as the tick's candidate) now
    Hold = 1,                    // not yet due or left for the next tick; stays queued
    TooFarAhead = 2,             // first candidate too far ahead: re-anchor the clock?
    StaleSynthetic = 3,          // synthetic frame of a past interpolation state: drop
    OtherGeneration = 4,         // decoded before the latest seek: drop
    BeforeTarget = 5,            // earlier than the target or the frame on screen: drop
    BeforePendingSeekTarget = 6, // earlier than a pending seek's display target: drop
    BelowMinimumGeneration = 7,  // older than the preview's minimum generation: drop
    SyntheticWhileStepping = 8,  // synthetic frame offered to stepping: drop
};

struct QXSteadyFrameVerdict {
    int32_t verdict = static_cast<int32_t>(QXFrameSelectionVerdict::Hold);
    bool reachedSeekTarget = false; // only with Take, when a pending seek target is met
};

struct QXSeekSettlementResult {
    bool settled = false;
    bool reachedTarget = false;
    bool untargeted = false;
};

// True when the policy is enforced, the frame is synthetic, and interpolation
// is off or the frame's epoch is not the current one.
bool qxIsStaleSyntheticFrame(const QXFrameCandidateMetadata& candidate, const QXSyntheticFramePolicy& policy);

QXSteadyFrameVerdict qxEvaluateSteadyFrame(const QXFrameCandidateMetadata& candidate,
                                           const QXSteadyFrameSelectionContext& context);

QXFrameSelectionVerdict qxEvaluateImmediateFrame(const QXFrameCandidateMetadata& candidate,
                                                 const QXImmediateFrameSelectionContext& context);

QXFrameSelectionVerdict qxEvaluateStepFrame(const QXFrameCandidateMetadata& candidate,
                                            const QXStepFrameSelectionContext& context);

QXFrameSelectionVerdict qxEvaluateSeekPreviewFrame(const QXFrameCandidateMetadata& candidate,
                                                   const QXSeekPreviewSelectionContext& context);

QXSeekSettlementResult qxEvaluateSeekSettlement(const QXFrameCandidateMetadata& candidate, int64_t generation,
                                                int64_t targetUs);

} // namespace qx
