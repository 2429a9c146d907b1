// The viewport the renderer draws at and the subtitle overlay over the
// picture (PictureOutput.hpp).
#include "core/playback/PictureOutput.hpp"

#include "core/threads/CoreComponents.hpp"
#include "core/threads/FramePresentation.hpp"
#include "output/QXSubtitleRenderer.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <utility>

namespace qx {

void PictureOutput::fitRendererToView() {
    platform::checkOnMainThread("PictureOutput::fitRendererToView");
    fitToView();
}

void PictureOutput::fitToView() {
    if (!links_.renderer) return;
    const QXSize viewport = links_.host->outputViewportPx();
    if (viewport.width > 0 && viewport.height > 0 &&
        (viewport.width != lastViewportPx_.width || viewport.height != lastViewportPx_.height)) {
        links_.renderer->setViewportPixelSize(viewport.width, viewport.height);
        lastViewportPx_ = viewport;
    }
}

void PictureOutput::forgetViewport() {
    platform::checkOnMainThread("PictureOutput::forgetViewport");
    lastViewportPx_ = {};
}

void PictureOutput::redrawForNewLayout() {
    platform::checkOnMainThread("PictureOutput::redrawForNewLayout");
    const PresentedFrameRecord& last = links_.host->outputLastPresented();
    if (!last.buffer || !links_.renderer) return;
    const QXSize viewport = links_.host->outputViewportPx();
    if (viewport.width <= 0 || viewport.height <= 0) return;
    if (viewport.width == lastViewportPx_.width && viewport.height == lastViewportPx_.height) return;
    platform::MutexLock lock(*links_.renderLock);
    links_.renderer->setViewportPixelSize(viewport.width, viewport.height);
    lastViewportPx_ = viewport;
    // The overlay is laid out for the drawable's size: rendered again for it.
    drawOverlayFor(last.ptsUs);
    links_.renderer->renderPixelBuffer(last.buffer);
}

void PictureOutput::drawOverlayAt(std::int64_t ptsUs) {
    platform::checkOnMainThread("PictureOutput::drawOverlayAt");
    drawOverlayFor(ptsUs);
}

void PictureOutput::drawOverlayFor(std::int64_t ptsUs) {
    const std::shared_ptr<QXSubtitleRenderer>& subtitles = links_.subtitles;
    CoreRenderer* renderer = links_.renderer.get();
    if (!subtitles || !renderer) return;
    if (!subtitles->hasSubtitles()) {
        if (renderer->hasSubtitleTexture()) renderer->setSubtitleTexture(nullptr);
        return;
    }
    // The size the renderer draws at, handed over first if nothing has yet.
    if (lastViewportPx_.width <= 0 || lastViewportPx_.height <= 0) fitToView();
    const QXSize viewport = lastViewportPx_;
    if (viewport.width <= 0 || viewport.height <= 0) return;
    auto texture = subtitles->textureForTime(ptsUs, static_cast<int>(viewport.width), static_cast<int>(viewport.height));
    if (texture) {
        const PixelRect rect = subtitles->textureRect();
        renderer->setSubtitleRect(
            {rect.x, rect.y, static_cast<double>(texture->width()), static_cast<double>(texture->height())});
        renderer->setSubtitleTexture(std::move(texture));
    } else if (renderer->hasSubtitleTexture()) {
        renderer->setSubtitleTexture(nullptr);
    }
}

void PictureOutput::clearOverlay() {
    if (links_.renderer) links_.renderer->setSubtitleTexture(nullptr);
}

void PictureOutput::refreshOverlay() {
    platform::checkOnMainThread("PictureOutput::refreshOverlay");
    if (links_.host->outputSessionPlaying() || !links_.renderer) return;
    const PresentedFrameRecord& last = links_.host->outputLastPresented();
    if (!last.buffer) return;
    fitToView();
    platform::MutexLock lock(*links_.renderLock);
    drawOverlayFor(last.ptsUs);
    links_.renderer->renderPixelBuffer(last.buffer);
}

void PictureOutput::requestOverlayRefresh() {
    if (refreshPending_.exchange(true)) return;
    platform::postToMain([this, alive = links_.lifetime] {
        const auto lock = alive.lock();
        if (!lock) return;
        refreshPending_.store(false);
        refreshOverlay();
    });
}

}  // namespace qx
