// The window-drag depth effect seen from the core: the application calls
// these while the user drags the player window. The renderer keeps the
// parameters and draws the effect; while playing the next tick shows it,
// otherwise the picture on screen is drawn again at once so the effect
// follows the pointer over a paused, ended or stepped picture.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/MainThreadCheck.hpp"

namespace qx {

void PlayerCoreInner::prewarmWindowDragEffect() {
    platform::checkOnMainThread(__func__);
    if (renderer_) renderer_->prewarmDragEffectPipelines();
}

void PlayerCoreInner::setWindowDragEffectStrength(double strength, double colorStrength, double anchorX,
                                                  double anchorY) {
    platform::checkOnMainThread(__func__);
    if (!renderer_) return;
    renderer_->setDragEffectStrength(strength, colorStrength, anchorX, anchorY);
    if (state_ == QXPlayerState::QXPlayerStatePlaying) return;
    const PresentedFrameRecord& last = presenter().lastFrame();
    if (!last.buffer) return;
    platform::MutexLock lock(renderMtx_);
    renderer_->renderPixelBuffer(last.buffer);
}

}  // namespace qx
