/*
 * Keeps one run of contiguously presented positions and works out when the delivered content
 * replaces the claimed duration; the flag set by markExtended relaxes that test and opens snapshot
 * updates until reset clears it.
 */
#include "core/status/DeliveredContentDuration.hpp"

namespace qx {

void DeliveredContentDuration::notePresented(double positionSec, bool settledPlayback) {
    if (!settledPlayback) {
        run_ = ContentRun{};
        return;
    }
    if (run_.lastSec < 0 || positionSec < run_.lastSec || positionSec - run_.lastSec > kRunGapSec)
        run_.startSec = positionSec;
    run_.lastSec = positionSec;
}

double DeliveredContentDuration::extendedDuration(double deliveredSec, double runStartSec, double claimedSec,
                                                  bool growing) const {
    double e = claimedSec;
    // With 100 s claimed and a run from 90, delivered 100.4 leaves 100 while 100.6 is returned;
    // once extended, 100.4 is enough too.
    if (runStartSec >= 0 && claimedSec > 0 && deliveredSec > claimedSec && runStartSec <= claimedSec + kBeyondEndSec &&
        (deliveredSec > claimedSec + kBeyondEndSec || extended_))
        e = deliveredSec;
    if (deliveredSec > e && growing) e = deliveredSec;
    return e;
}

bool DeliveredContentDuration::markExtended() {
    if (extended_) return false;
    extended_ = true;
    return true;
}

bool DeliveredContentDuration::takeSnapshotUpdate(double durationSec) {
    if (!extended_ || durationSec <= snapshotSec_) return false;
    snapshotSec_ = durationSec;
    return true;
}

void DeliveredContentDuration::reset() {
    run_ = ContentRun{};
    extended_ = false;
    snapshotSec_ = 0.0;
}

}  // namespace qx
