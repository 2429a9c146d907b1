// The picture role's view of the player window: whether the window can be
// seen (hidden: the renderer keeps only the newest picture and draws nothing
// until shown again, then draws it at once), a layout change while the
// picture stands still (drawn again at the new size; the render tick follows
// the size while playing), the surface cleared between files, and the
// window-drag depth effect, which the renderer draws: while playing the next
// tick shows it, otherwise the picture on screen is drawn again at once so
// the effect follows the pointer over a paused, ended or stepped picture.
#include "BrimloPlayerZovudArod/QXPictureControls.hpp"

#include "core/facts/SessionFacts.hpp"
#include "core/playback/PictureOutput.hpp"
#include "core/threads/CoreComponents.hpp"

#include "platform/Log.hpp"
#include "platform/MainThreadCheck.hpp"

void QXPictureControls::clearVideoSurface() {
    platform::checkOnMainThread(__func__);
    if (!links_.renderer) return;
    platform::MutexLock lock(*links_.renderMutex);
    links_.renderer->clearToBlack();
}

void QXPictureControls::setWindowVisibleForRendering(bool visible) {
    platform::checkOnMainThread(__func__);
    windowVisible_.store(visible);
    if (!links_.renderer) return;
    links_.renderer->setSubmitsSuspended(!visible);
    // The picture that waited while hidden is drawn now, not at the next tick.
    if (visible) links_.renderer->kickSubmitDrain();
    platform::log::debugCore(links_.logId, "[Window] %s（已提交 %llu 帧）",
                             visible ? "窗口可见：恢复提交，等待的画面立即绘制" : "窗口隐藏：暂停提交",
                             static_cast<unsigned long long>(links_.renderer->committedFrameCount()));
}

void QXPictureControls::notePausedLayoutChange() {
    platform::checkOnMainThread(__func__);
    if (links_.facts->state() == QXPlayerState::QXPlayerStatePlaying || !links_.renderer) return;
    links_.output->redrawForNewLayout();
}

void QXPictureControls::prewarmWindowDragEffect() {
    platform::checkOnMainThread(__func__);
    if (links_.renderer) links_.renderer->prewarmDragEffectPipelines();
}

void QXPictureControls::setWindowDragEffectStrength(double strength, double colorStrength, double anchorXPx,
                                                    double anchorYPx) {
    platform::checkOnMainThread(__func__);
    if (!links_.renderer) return;
    links_.renderer->setDragEffectStrength(strength, colorStrength, anchorXPx, anchorYPx);
    if (links_.facts->state() == QXPlayerState::QXPlayerStatePlaying) return;
    links_.output->redrawPresented(false);
}
