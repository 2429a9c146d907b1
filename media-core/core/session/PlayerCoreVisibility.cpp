// The player window's state as the core sees it: whether the window can be
// seen (hidden: the renderer keeps only the newest picture and draws nothing
// until shown again, then draws it at once), a layout change while the
// picture stands still (redrawn here; the render tick follows the size while
// playing), the surface cleared between files, whether a picture of this
// session was ever presented, and whether playback is settled enough for the
// window's own background work.
//
// Threads: main thread only. renderMtx_ keeps these redraws apart from the
// core's other direct renderer calls; the readiness snapshot reads atomics
// and the video packet queue's size (under the queue's own lock) only.
#include "core/policies/BackgroundScanReadiness.hpp"
#include "core/session/PlayerCoreInner.hpp"
#include "platform/Log.hpp"

namespace qx {

void PlayerCoreInner::clearVideoSurface() {
    platform::checkOnMainThread(__func__);
    if (!renderer_) return;
    platform::MutexLock lock(renderMtx_);
    renderer_->clearToBlack();
}

bool PlayerCoreInner::hasEverPresentedThisSession() { return presenter().sessionEverPresented(); }

void PlayerCoreInner::setWindowVisibleForRendering(bool visible) {
    platform::checkOnMainThread(__func__);
    windowVisibleForRendering_.store(visible);
    if (!renderer_) return;
    renderer_->setSubmitsSuspended(!visible);
    // The picture that waited while hidden is drawn now, not at the next tick.
    if (visible) renderer_->kickSubmitDrain();
    platform::log::debugCore(qxLogId_, "[Window] %s（已提交 %llu 帧）",
                             visible ? "窗口可见：恢复提交，等待的画面立即绘制" : "窗口隐藏：暂停提交",
                             static_cast<unsigned long long>(renderer_->committedFrameCount()));
}

void PlayerCoreInner::notePausedLayoutChange() {
    platform::checkOnMainThread(__func__);
    if (state_ == QXPlayerState::QXPlayerStatePlaying || !renderer_) return;
    const PresentedFrameRecord& last = presenter().lastFrame();
    if (!last.buffer) return;
    const QXSize viewport = currentViewportPx();
    if (viewport.width <= 0 || viewport.height <= 0) return;
    if (viewport.width == lastViewportPx_.width && viewport.height == lastViewportPx_.height) return;
    platform::MutexLock lock(renderMtx_);
    renderer_->setViewportPixelSize(viewport.width, viewport.height);
    lastViewportPx_ = viewport;
    // The overlay is laid out for the drawable's size: rendered again for it.
    updateSubtitleTextureForTime(last.ptsUs);
    renderer_->renderPixelBuffer(last.buffer);
}

bool PlayerCoreInner::backgroundDirectoryScanReady() {
    platform::checkOnMainThread(__func__);
    if (!signals_.running.load()) return false;
    BackgroundScanSnapshot s;
    s.running = true;
    s.state = state_;
    s.windowVisible = windowVisibleForRendering_.load();
    s.audioOnly = audioOnlySession_.load();
    s.firstFramePending = signals_.decode.firstFramePending.load();
    s.committedSinceOpen = renderer_ && renderer_->committedFrameCount() > openCommittedBase_;
    s.lastSubmittedVideoGeneration = presenter().lastSubmittedVideoGeneration();
    s.generation = signals_.seekGeneration.load();
    s.seekPending = signals_.decode.seekPending.load();
    s.seekFramePending = signals_.decode.seekFramePending.load();
    s.catchUpTargetSet = signals_.decode.catchUpTargetUs.load() >= 0;
    s.demuxAtEnd = demux_.atEof();
    s.videoQueueCapacity = video_.packets().capacity();
    s.videoQueued = video_.packets().size();
    // The render tick's last starved presentation, on the tick's own clock.
    s.nowUs = tickUptimeUs();
    s.presentStarveWallUs = presentStarveWallUs_.load();
    return backgroundScanReady(s);
}

}  // namespace qx
