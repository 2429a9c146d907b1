/*
 * Maps end-of-stream facts to one action, the first matching test winning. No state is kept here:
 * the caller carries the start of the early-end wait in exhaustedSinceSec.
 */
#include "core/policies/StreamEnd.hpp"

namespace qx {

StreamEndAction decideStreamEnd(const StreamEndFacts& f) {
    if (!f.pictureProduced) return StreamEndAction::noPicture;
    const bool contentRemains = f.durationSec > f.positionSec + kStreamEndSlackSec;
    if (f.audioPlaying || !contentRemains)
        return f.audioPlaying && contentRemains ? StreamEndAction::waitForAudio : StreamEndAction::endNormally;
    if (f.damageEvidence) return StreamEndAction::endPartial;
    if (f.exhaustedSinceSec <= 0) return StreamEndAction::startEarlyWait;
    // With a wait begun at 10.0 s, a call at 10.6 keeps waiting and one at 10.8 cuts.
    return f.nowSec - f.exhaustedSinceSec > kEarlyEndConfirmSec ? StreamEndAction::cutAndEnd
                                                                : StreamEndAction::keepEarlyWait;
}

AudioOnlyEndAction decideAudioOnlyEnd(const AudioOnlyEndFacts& f) {
    if (!f.audioDrained || !f.outputEmpty || !(f.endKnown || f.durationSec > 0)) return AudioOnlyEndAction::none;
    // A duration of 60 with the ring ending at 59.6 is within the slack and ends normally.
    if (f.endKnown && f.durationSec > 0 && f.damageEvidence && f.durationSec > f.ringEndSec + kStreamEndSlackSec)
        return AudioOnlyEndAction::endPartial;
    return AudioOnlyEndAction::endNormally;
}

}  // namespace qx
