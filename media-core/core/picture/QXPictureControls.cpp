// The picture role's shape and colour controls, SDR boost and the screen the
// window is on. The renderer keeps the values; the role makes sure the
// picture on screen shows them.
#include "BrimloPlayerZovudArod/QXPictureControls.hpp"

#include "core/facts/SessionFacts.hpp"
#include "core/playback/PictureOutput.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/VideoPipeline.hpp"

#include "platform/Log.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The renderer takes floats: a value that is not finite, or that no float
// holds, would reach its shaders as NaN or infinity.
bool finiteAsFloat(double value) {
    return std::isfinite(value) && std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max());
}

}  // namespace

void QXPictureControls::bind(Links links) { links_ = std::move(links); }

bool QXPictureControls::playingOrOpening() const {
    const QXPlayerState state = links_.facts->state();
    return state == QXPlayerState::QXPlayerStateOpening || state == QXPlayerState::QXPlayerStatePlaying;
}

void QXPictureControls::pictureChanged() {
    // While playing the next tick draws the change (a new frame, or the
    // picture on screen again when none is due); otherwise the overlay is
    // made again for the new geometry and the picture drawn with it now.
    if (playingOrOpening()) links_.video->requestRedraw();
    links_.output->refreshOverlay();
}

void QXPictureControls::setRendererPictureValue(void (qx::CoreRenderer::*set)(float), double value) {
    if (!links_.renderer || !finiteAsFloat(value)) return;
    ((*links_.renderer).*set)(static_cast<float>(value));
    pictureChanged();
}

void QXPictureControls::redrawForDisplayChange() {
    if (playingOrOpening()) {
        links_.video->requestRedraw();
        return;
    }
    if (links_.renderer) links_.output->redrawPresented(true);
}

void QXPictureControls::setAspectMode(int mode) {
    platform::checkOnMainThread(__func__);
    if (!links_.renderer) return;
    links_.renderer->setAspectMode(mode);
    pictureChanged();
}

void QXPictureControls::setForcedAspect(double aspect) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&qx::CoreRenderer::setForcedAspect, aspect);
}

void QXPictureControls::setCropAspect(double aspect) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&qx::CoreRenderer::setCropAspect, aspect);
}

void QXPictureControls::setRotation(int degrees) {
    platform::checkOnMainThread(__func__);
    if (!links_.renderer) return;
    links_.renderer->setRotation(degrees);
    pictureChanged();
}

void QXPictureControls::setMirror(int mirror) {
    platform::checkOnMainThread(__func__);
    if (!links_.renderer) return;
    links_.renderer->setMirror(mirror);
    pictureChanged();
}

void QXPictureControls::setBrightness(double value) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&qx::CoreRenderer::setBrightness, value);
}

void QXPictureControls::setContrast(double value) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&qx::CoreRenderer::setContrast, value);
}

void QXPictureControls::setSaturation(double value) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&qx::CoreRenderer::setSaturation, value);
}

void QXPictureControls::setGamma(double value) {
    platform::checkOnMainThread(__func__);
    setRendererPictureValue(&qx::CoreRenderer::setGamma, value);
}

void QXPictureControls::resetForOpen() {
    platform::checkOnMainThread(__func__);
    // Every file starts without frame interpolation: the window turns it on
    // again once it knows what the new file allows.
    if (frameInterpolationMode() != 0) setFrameInterpolationMode(0);
    if (!links_.renderer) return;
    // Nor with SDR boost: the window offers it again where the new file allows it.
    if (links_.renderer->sdrBoostEnabled()) links_.renderer->setSDRBoostEnabled(false);
    links_.renderer->resetPictureTransform();
}

// --- SDR boost and the screen -----------------------------------------------------------------

void QXPictureControls::setXdrEnabled(bool enabled) {
    platform::checkOnMainThread(__func__);
    if (!links_.renderer || links_.renderer->sdrBoostEnabled() == enabled) return;
    // The renderer decides the output mode again.
    links_.renderer->setSDRBoostEnabled(enabled);
    if (platform::log::debugEnabled())
        platform::log::debugCore(links_.logId, "[EDR] SDR boost %s (available=%d headroom=%.3f)",
                                 enabled ? "on" : "off", xdrAvailable() ? 1 : 0, links_.renderer->displayEDRHeadroom());
    redrawForDisplayChange();
}

bool QXPictureControls::xdrEnabled() const {
    platform::checkOnMainThread(__func__);
    return links_.renderer && links_.renderer->sdrBoostEnabled();
}

bool QXPictureControls::xdrAvailable() const {
    platform::checkOnMainThread(__func__);
    const QXPlayerState state = links_.facts->state();
    if (state == QXPlayerState::QXPlayerStateIdle || state == QXPlayerState::QXPlayerStateFailed ||
        links_.facts->audioOnly())
        return false;
    // HDR content takes the extended range by itself: the switch is for SDR content.
    return links_.host->pictureVideoFacts().hdrDescription == "SDR" && links_.renderer &&
           links_.renderer->displayEdrCapable();
}

double QXPictureControls::displayEDRHeadroom() const {
    platform::checkOnMainThread(__func__);
    return links_.renderer ? std::max(links_.renderer->displayEDRHeadroom(), 1.0) : 1.0;
}

bool QXPictureControls::displayEDRCapable() const {
    platform::checkOnMainThread(__func__);
    return links_.renderer && links_.renderer->displayEdrCapable();
}

void QXPictureControls::displayScreenChanged() {
    platform::checkOnMainThread(__func__);
    const std::optional<QXScreenValues> screen = links_.host->pictureScreenValues();
    if (!screen || !links_.renderer) return;
    applyDisplayLinkRate();
    {
        platform::MutexLock lock(*links_.renderMutex);
        links_.renderer->updateOutputModeWithMaxEDR(screen->maximumExtendedDynamicRangeColorComponentValue,
                                                    screen->maximumPotentialExtendedDynamicRangeColorComponentValue);
    }
    redrawForDisplayChange();
    // The interpolation indicator and the XDR switch depend on the screen.
    links_.host->announceFrameInterpolationChange();
    links_.host->announceXdrAvailabilityChange();
}
