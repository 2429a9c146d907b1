// Frame stepping while paused.
#include "core/PlayerCoreInner.hpp"

namespace qx {

void PlayerCoreInner::stepFrame(int /*n*/) {}
bool PlayerCoreInner::tryStepForwardFromFrameQueue() { return false; }

}  // namespace qx
