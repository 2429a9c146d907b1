// The picture on screen: presentation under the render lock, the viewport
// the renderer draws at and the subtitle overlay over the picture
// (PictureOutput.hpp).
#include "core/playback/PictureOutput.hpp"

#include "core/facts/SessionFacts.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/FramePresentation.hpp"
#include "core/threads/InterpolationHandoff.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "output/QXFrameBudgetGenerator.hpp"
#include "output/QXSubtitleRenderer.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <utility>

namespace qx {

// --- presentation ----------------------------------------------------------------------------

FramePresenter& PictureOutput::presenter() {
    FramePresenter& p = links_.video->presenter(links_.renderer, links_.facts->openGeneration());
    // A new open's presenter counts for the generator and keeps the comparison view.
    p.setGeneratorCounters(links_.generator ? &links_.generator->counters() : nullptr);
    if (const bool compare = links_.host->outputCompareWanted(); p.motionCompareEnabled() != compare)
        p.setMotionCompareEnabled(compare, false);
    return p;
}

const PresentedFrameRecord& PictureOutput::lastPresented() {
    platform::checkOnMainThread("PictureOutput::lastPresented");
    return presenter().lastFrame();
}

bool PictureOutput::interpolationCommittedOn() const {
    return links_.interpolation && links_.interpolation->committedMode() != 0;
}

bool PictureOutput::present(const DecodedFrame& frame) {
    platform::checkOnMainThread("PictureOutput::present");
    // Not yet set up for this open: the frame stays with the caller for a later tick.
    if (!links_.host->outputRendererSetUp()) return false;
    // Pictures shown outside the display link's ticks (a paused seek's, say)
    // draw at the view's size too: a paused link brings none.
    fitToView();
    drawOverlayFor(frame.ptsUs);
    bool accepted = false;
    {
        platform::MutexLock lock(renderLock_);
        // While interpolation is committed on, real frames become the comparison source.
        accepted = presenter().presentDecodedFrame(frame, interpolationCommittedOn());
    }
    links_.host->pictureHandedOver(frame.ptsUs);
    return accepted;
}

void PictureOutput::presentFirstQueuedPicture() {
    platform::checkOnMainThread("PictureOutput::presentFirstQueuedPicture");
    if (!links_.host->outputRendererSetUp()) return;
    SharedSignals& signals = *links_.signals;
    if (!signals.decode.firstFramePending.load()) return;
    // While interpolation is committed on the first picture comes from the
    // motion-frame queue; none published yet: the next queued picture retries.
    const InterpolationHandoff* handoff = links_.interpolation.get();
    const bool committedOn = handoff && handoff->committedMode() == 1;
    const auto motion = committedOn ? handoff->motionFrames() : nullptr;
    if (committedOn && !motion) return;
    const bool requestedOn = handoff && handoff->requestedMode() == 1;
    const FirstFrameTarget target{signals.seekGeneration.load(), signals.decode.catchUpTargetUs.load(),
                                  motion != nullptr, requestedOn, handoff ? handoff->policyEpoch() : 0};
    fitToView();
    FramePresenter& shown = presenter();
    bool presented = false;
    {
        platform::MutexLock lock(renderLock_);
        presented = shown.presentFirstQualifyingFrame(motion ? *motion : links_.video->frames(), target);
    }
    if (!presented) return;
    const std::int64_t shownPtsUs = shown.lastFrame().ptsUs;
    const bool accepted = !shown.presentRetryPending();
    links_.host->pictureHandedOver(shownPtsUs);
    signals.decode.firstFramePending.store(false);
    signals.decode.seekFramePending.store(false);
    // A file sought before its first picture (paused and sought at once) lands
    // that seek with this picture, as the seek's own picture would have: a
    // paused seek otherwise waits for a tick of a link its watchdog may
    // already have stopped, and never settles.
    const bool landsSeek =
        signals.decode.seekPending.load() && shown.lastFrame().generation == signals.seekGeneration.load();
    links_.host->firstPictureShown(shownPtsUs, accepted, landsSeek);
}

bool PictureOutput::retryRefused() {
    platform::checkOnMainThread("PictureOutput::retryRefused");
    platform::MutexLock lock(renderLock_);
    return presenter().retryLastFrame();
}

bool PictureOutput::redrawPresented(bool fitViewport) {
    platform::checkOnMainThread("PictureOutput::redrawPresented");
    const platform::PixelBufferRef last = presenter().lastFrame().buffer;
    if (!last || !links_.renderer) return false;
    if (fitViewport) fitToView();
    platform::MutexLock lock(renderLock_);
    return links_.renderer->renderPixelBuffer(last);
}

void PictureOutput::releaseCompare() {
    platform::checkOnMainThread("PictureOutput::releaseCompare");
    platform::MutexLock lock(renderLock_);
    presenter().releaseCompareFrame();
}

void PictureOutput::setMotionCompare(bool enabled) {
    platform::checkOnMainThread("PictureOutput::setMotionCompare");
    // Not playing: no tick redraws the picture, so it is drawn again now.
    const bool redraw = !links_.facts->playing() && links_.host->outputRendererSetUp();
    platform::MutexLock lock(renderLock_);
    presenter().setMotionCompareEnabled(enabled, redraw);
}

// --- the viewport ----------------------------------------------------------------------------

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
    const PresentedFrameRecord& last = presenter().lastFrame();
    if (!last.buffer || !links_.renderer) return;
    const QXSize viewport = links_.host->outputViewportPx();
    if (viewport.width <= 0 || viewport.height <= 0) return;
    if (viewport.width == lastViewportPx_.width && viewport.height == lastViewportPx_.height) return;
    platform::MutexLock lock(renderLock_);
    links_.renderer->setViewportPixelSize(viewport.width, viewport.height);
    lastViewportPx_ = viewport;
    // The overlay is laid out for the drawable's size: rendered again for it.
    drawOverlayFor(last.ptsUs);
    links_.renderer->renderPixelBuffer(last.buffer);
}

// --- the subtitle overlay ----------------------------------------------------------------------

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
    if (links_.facts->playing() || !links_.renderer) return;
    const PresentedFrameRecord& last = presenter().lastFrame();
    if (!last.buffer) return;
    fitToView();
    platform::MutexLock lock(renderLock_);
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
