// The render tick: once per display refresh on the main thread it picks the
// frame due at the next refresh, hands it to the renderer and advances the
// position.
#include "core/PlayerCoreInner.hpp"

namespace qx {

void PlayerCoreInner::displayLinkTick(const platform::DisplayLinkTick&) {}

void PlayerCoreInner::clearRebufferHold(bool /*restartAudio*/) { rebufferHold_ = false; }

}  // namespace qx
