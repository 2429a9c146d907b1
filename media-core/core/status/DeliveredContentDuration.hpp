// qx::DeliveredContentDuration: the claimed duration grown to the content
// actually delivered. A file whose header understates its length, or one still
// being written, plays past its claimed end; the presenting code keeps the run
// of contiguously presented video here, and the claimed duration follows the
// delivered content once playback has really run past the end (not merely
// jumped there). It also remembers the extended duration the damage snapshot
// last showed, so the snapshot is rebuilt only for a noticeable growth.
//
// Threads: main thread only (frame presentation, the audio-only timer, the
// end of stream and the stop).
#pragma once

namespace qx {

// The current run of contiguously presented video, in seconds; -1 when none.
struct ContentRun {
    double startSec = -1.0;
    double lastSec = -1.0;
};

class DeliveredContentDuration {
public:
    // A presented position. Outside settled playback (not playing, a seek
    // pending or its first picture awaited) there is no run; a position that
    // goes backwards or lies more than a second beyond the run starts a new one.
    void notePresented(double positionSec, bool settledPlayback);
    const ContentRun& contentRun() const { return run_; }

    // The duration the claimed one grows to for content delivered up to
    // deliveredSec by a run that started at runStartSec (a negative start: no
    // run); claimedSec when it stays. A run must have started within half a
    // second of the claimed end and reach more than half a second beyond it,
    // unless the duration was already extended; a growing source takes every
    // delivered second.
    double extendedDuration(double deliveredSec, double runStartSec, double claimedSec, bool growing) const;

    // The duration grew: true the first time in the session.
    bool markExtended();
    bool extended() const { return extended_; }
    // Whether the snapshot lags the duration by a quarter second or more.
    bool snapshotBehind(double durationSec) const { return durationSec - snapshotSec_ >= kSnapshotStepSec; }
    // The snapshot is to show durationSec: true when it should be rebuilt
    // (the duration was extended beyond what it shows) and remembered as shown.
    bool takeSnapshotUpdate(double durationSec);

    // A stop: nothing extended, nothing shown, no run.
    void reset();

    static constexpr double kRunGapSec = 1.0;
    static constexpr double kBeyondEndSec = 0.5;
    static constexpr double kSnapshotStepSec = 0.25;

private:
    ContentRun run_;
    bool extended_ = false;
    double snapshotSec_ = 0.0;
};

}  // namespace qx
