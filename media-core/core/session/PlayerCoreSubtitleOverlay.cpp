// The subtitle overlay drawn over the picture: the tracks role's renderer
// (core/tracks/Tracks.hpp) gives the texture for a time, the picture renderer
// draws it. Also what the tracks role asks of the session beside the audio
// (Tracks::Session): redraws and a failed load told to the delegate.
//
// Threads: main thread, except requestSubtitleRefresh (any thread: one
// coalesced refresh posted to the main thread).
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/EngineErrors.hpp"

#include "platform/MainExecutor.hpp"

namespace qx {

void PlayerCoreInner::clearSubtitleOverlay() {
    if (renderer_) renderer_->setSubtitleTexture(nullptr);
}

void PlayerCoreInner::updateSubtitleTextureForTime(std::int64_t ptsUs) {
    const std::shared_ptr<QXSubtitleRenderer>& subtitleRenderer = tracks_.subtitleRenderer();
    if (!subtitleRenderer || !renderer_) return;
    if (!subtitleRenderer->hasSubtitles()) {
        if (renderer_->hasSubtitleTexture()) renderer_->setSubtitleTexture(nullptr);
        return;
    }
    // The size the renderer draws at, handed over first if nothing has yet.
    if (lastViewportPx_.width <= 0 || lastViewportPx_.height <= 0) applyViewportPixelSize();
    const QXSize viewport = lastViewportPx_;
    if (viewport.width <= 0 || viewport.height <= 0) return;
    auto texture =
        subtitleRenderer->textureForTime(ptsUs, static_cast<int>(viewport.width), static_cast<int>(viewport.height));
    if (texture) {
        const PixelRect rect = subtitleRenderer->textureRect();
        renderer_->setSubtitleRect(
            {rect.x, rect.y, static_cast<double>(texture->width()), static_cast<double>(texture->height())});
        renderer_->setSubtitleTexture(std::move(texture));
    } else if (renderer_->hasSubtitleTexture()) {
        renderer_->setSubtitleTexture(nullptr);
    }
}

void PlayerCoreInner::refreshSubtitleDisplay() {
    platform::checkOnMainThread(__func__);
    if (state_ == QXPlayerState::QXPlayerStatePlaying || !renderer_) return;
    const PresentedFrameRecord& last = presenter().lastFrame();
    if (!last.buffer) return;
    applyViewportPixelSize();
    platform::MutexLock lock(renderMtx_);
    updateSubtitleTextureForTime(last.ptsUs);
    renderer_->renderPixelBuffer(last.buffer);
}

void PlayerCoreInner::requestSubtitleRefresh() {
    if (subtitleRefreshPending_.exchange(true)) return;
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    platform::postToMain([weak] {
        if (auto self = weak.lock()) {
            self->subtitleRefreshPending_.store(false);
            self->refreshSubtitleDisplay();
        }
    });
}

void PlayerCoreInner::subtitleLoadFailed(const std::string& text) {
    const platform::Error error = makeEngineError("BrimloPlayer", -30, text, "subtitle", "subtitleLoad", false);
    tellDelegate([&error](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidFailWithError(core, error); });
}

}  // namespace qx
