// Transport commands: play, pause, rate, volume, the A-B loop and the
// background-idle query.
#include "core/PlayerCoreInner.hpp"

namespace qx {

void PlayerCoreInner::play() {}
void PlayerCoreInner::pause() {}
void PlayerCoreInner::togglePlayPause() {}
void PlayerCoreInner::resumeProcessing() {}
void PlayerCoreInner::setPlaybackRate(double /*rate*/) {}
void PlayerCoreInner::setVolume(float volume) { volume_ = volume; }
void PlayerCoreInner::setMuted(bool muted) { muted_ = muted; }
void PlayerCoreInner::setLoopPointA(double seconds) { loopA_ = seconds; }
void PlayerCoreInner::setLoopPointB(double seconds) { loopB_ = seconds; }
void PlayerCoreInner::clearLoop() { loopA_ = loopB_ = -1; }
bool PlayerCoreInner::backgroundWorkIdle() const { return false; }

}  // namespace qx
