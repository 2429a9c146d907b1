// The picture and display controls of the core: the picture's shape (aspect,
// crop, rotation, mirror) and colour (brightness, contrast, saturation,
// gamma), SDR boost, and the screen the window is on. The renderer keeps the
// values; the core makes sure the picture on screen shows them.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qx {
namespace {

// The renderer takes floats: a value that is not finite, or that no float
// holds, would reach its shaders as NaN or infinity.
bool finiteAsFloat(double value) {
    return std::isfinite(value) && std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max());
}

}  // namespace

void PlayerCoreInner::pictureChanged() {
    // While playing the next tick draws the change (a new frame, or the
    // picture on screen again when none is due); otherwise the overlay is
    // made again for the new geometry and the picture drawn with it now.
    if (state_ == QXPlayerState::QXPlayerStateOpening || state_ == QXPlayerState::QXPlayerStatePlaying)
        video_.requestRedraw();
    refreshSubtitleDisplay();
}

void PlayerCoreInner::setRendererPictureValue(void (CoreRenderer::*set)(float), double value) {
    if (!renderer_ || !finiteAsFloat(value)) return;
    ((*renderer_).*set)(static_cast<float>(value));
    pictureChanged();
}

void PlayerCoreInner::redrawForDisplayChange() {
    if (state_ == QXPlayerState::QXPlayerStateOpening || state_ == QXPlayerState::QXPlayerStatePlaying) {
        video_.requestRedraw();
        return;
    }
    const platform::PixelBufferRef last = presenter().lastFrame().buffer;
    if (!last || !renderer_) return;
    applyViewportPixelSize();
    platform::MutexLock lock(renderMtx_);
    renderer_->renderPixelBuffer(last);
}

void PlayerCoreInner::setAspectMode(int mode) {
    platform::checkOnMainThread(__func__);
    if (!renderer_) return;
    renderer_->setAspectMode(mode);
    pictureChanged();
}

void PlayerCoreInner::setForcedAspect(double aspect) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&CoreRenderer::setForcedAspect, aspect);
}

void PlayerCoreInner::setCropAspect(double aspect) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&CoreRenderer::setCropAspect, aspect);
}

void PlayerCoreInner::setRotation(int degrees) {
    platform::checkOnMainThread(__func__);
    if (!renderer_) return;
    renderer_->setRotation(degrees);
    pictureChanged();
}

void PlayerCoreInner::setMirror(int mirror) {
    platform::checkOnMainThread(__func__);
    if (!renderer_) return;
    renderer_->setMirror(mirror);
    pictureChanged();
}

void PlayerCoreInner::setBrightness(double value) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&CoreRenderer::setBrightness, value);
}

void PlayerCoreInner::setContrast(double value) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&CoreRenderer::setContrast, value);
}

void PlayerCoreInner::setSaturation(double value) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&CoreRenderer::setSaturation, value);
}

void PlayerCoreInner::setGamma(double value) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&CoreRenderer::setGamma, value);
}

// --- SDR boost and the screen -----------------------------------------------------------------

void PlayerCoreInner::setXdrEnabled(bool enabled) {
    platform::checkOnMainThread(__func__);
    if (!renderer_ || renderer_->sdrBoostEnabled() == enabled) return;
    // The renderer decides the output mode again.
    renderer_->setSDRBoostEnabled(enabled);
    if (platform::log::debugEnabled())
        platform::log::debugCore(qxLogId_, "[EDR] SDR boost %s (available=%d headroom=%.3f)", enabled ? "on" : "off",
                                 xdrAvailable() ? 1 : 0, renderer_->displayEDRHeadroom());
    redrawForDisplayChange();
}

bool PlayerCoreInner::xdrEnabled() const { return renderer_ && renderer_->sdrBoostEnabled(); }

bool PlayerCoreInner::xdrAvailable() const {
    platform::checkOnMainThread(__func__);
    if (state_ == QXPlayerState::QXPlayerStateIdle || state_ == QXPlayerState::QXPlayerStateFailed ||
        audioOnlySession_.load())
        return false;
    // HDR content takes the extended range by itself: the switch is for SDR content.
    return hdrDescription_ == "SDR" && renderer_ && renderer_->displayEdrCapable();
}

double PlayerCoreInner::displayEDRHeadroom() const {
    return renderer_ ? std::max(renderer_->displayEDRHeadroom(), 1.0) : 1.0;
}

bool PlayerCoreInner::displayEDRCapable() const { return renderer_ && renderer_->displayEdrCapable(); }

void PlayerCoreInner::displayScreenChanged() {
    platform::checkOnMainThread(__func__);
    const std::optional<QXScreenValues> screen = view_ ? view_->screenValues() : std::nullopt;
    if (!screen || !renderer_) return;
    applyDisplayLinkRate();
    {
        platform::MutexLock lock(renderMtx_);
        renderer_->updateOutputModeWithMaxEDR(screen->maximumExtendedDynamicRangeColorComponentValue,
                                              screen->maximumPotentialExtendedDynamicRangeColorComponentValue);
    }
    redrawForDisplayChange();
    // The interpolation indicator and the XDR switch depend on the screen.
    notifyFrameInterpolationDidChange();
    tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidChangeXDRAvailability(core); });
}

}  // namespace qx
