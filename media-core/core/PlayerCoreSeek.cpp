// Seeking: the main thread's side of precise and coarse seeks, the preview
// picture, the landing and paused seeks.
#include "core/PlayerCoreInner.hpp"

namespace qx {

void PlayerCoreInner::seekTo(double /*seconds*/, bool /*precise*/, bool /*forward*/) {}
void PlayerCoreInner::prefetchScrubHintAt(double /*seconds*/) {}
void PlayerCoreInner::tryPresentSeekFrame() {}
void PlayerCoreInner::clearReachedSeekTargetAtPts(std::int64_t /*ptsUs*/, bool /*direct*/) {}
void PlayerCoreInner::noteFramePresentedForCoarseLanding(std::int64_t /*generation*/, std::int64_t /*ptsUs*/,
                                                         bool /*submitted*/) {}
void PlayerCoreInner::armPausedSeekPresentation() {}
void PlayerCoreInner::drainSessionQueuesForSeek() {}

}  // namespace qx
