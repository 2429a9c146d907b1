#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"

#include "core/session/PlayerCoreAccess.hpp"
#include "core/session/PlayerCoreInner.hpp"
#include "platform/MainExecutor.hpp"

#include <cassert>

QXPlayerCore::QXPlayerCore(std::shared_ptr<QXHostView> view, bool previewMode)
    : QXPlayerCore(std::move(view), previewMode, nullptr) {}

QXPlayerCore::QXPlayerCore(std::shared_ptr<QXHostView> view, bool previewMode,
                           std::shared_ptr<qx::CoreComponents> components)
    : view_(std::move(view)) {
    assert(view_ && "a core needs a host view");
    if (!components) components = qx::installedCoreComponents();
    inner_ = std::make_shared<qx::PlayerCoreInner>(view_.get(), previewMode, std::move(components));
    inner_->attachHandle(this);
    inner_->startBackgroundWork();
}

QXPlayerCore::~QXPlayerCore() {
    // A core released while playing still stops here, on the main thread where
    // the handle lives: its threads are joined and its demuxer closed before the
    // view goes. Blocks still holding the inner object find a raised open
    // generation and no view.
    platform::checkOnMainThread(__func__);
    // The delegate still hears the idle state, but an open it asks for from
    // that callback is refused: nothing could ever stop its session.
    inner_->beginRelease();
    inner_->stop();
    inner_->detachHandleAndView();
}

void QXPlayerCore::setDelegate(std::weak_ptr<QXPlayerCoreDelegate> delegate) { inner_->setDelegate(std::move(delegate)); }
std::shared_ptr<QXPlayerCoreDelegate> QXPlayerCore::delegate() const { return inner_->delegate(); }

bool QXPlayerCore::openMediaAtURL(const platform::Url& url, platform::Error* error) {
    return inner_->openMediaAtURL(url, 0.0, error);
}
bool QXPlayerCore::openMediaAtURL(const platform::Url& url, double startAt, platform::Error* error) {
    return inner_->openMediaAtURL(url, startAt, error);
}
bool QXPlayerCore::openFileAtPath(const std::string& path, platform::Error* error) {
    return inner_->openFileAtPath(path, error);
}
void QXPlayerCore::stop() { inner_->stop(); }
void QXPlayerCore::closeMediaSession() { inner_->closeMediaSession(); }
void QXPlayerCore::cancelIndexWait() { inner_->cancelIndexWait(); }
bool QXPlayerCore::sourceWaitingForIndex() const { return inner_->sourceWaitingForIndex(); }
bool QXPlayerCore::sourceGrowing() const { return inner_->sourceGrowing(); }
bool QXPlayerCore::sourceWaiting() const { return inner_->sourceWaiting(); }
bool QXPlayerCore::sourceStalled() const { return inner_->sourceStalled(); }
bool QXPlayerCore::contentSearching() const { return inner_->contentSearching(); }

QXPlayerState QXPlayerCore::state() const { return inner_->state(); }
bool QXPlayerCore::isPlaying() const { return inner_->state() == QXPlayerState::QXPlayerStatePlaying; }
double QXPlayerCore::position() const { return inner_->position(); }
double QXPlayerCore::duration() const { return inner_->duration(); }
std::optional<std::string> QXPlayerCore::currentFilePath() const { return inner_->currentFilePath(); }
QXVideoInfo QXPlayerCore::videoInfo() const { return inner_->videoInfo(); }
bool QXPlayerCore::audioOnlySession() const { return inner_->audioOnlySession(); }
std::uint32_t QXPlayerCore::qxLogId() const { return inner_->qxLogId(); }
QXPlayerTransport& QXPlayerCore::transport() { return inner_->transport(); }
const QXPlayerTransport& QXPlayerCore::transport() const { return inner_->transport(); }

QXPlayerTracks& QXPlayerCore::tracks() { return inner_->tracks(); }
const QXPlayerTracks& QXPlayerCore::tracks() const { return inner_->tracks(); }
std::optional<std::string> QXPlayerCore::hdrDetailDescription() const { return inner_->hdrDetailDescription(); }

void QXPlayerCore::setMotionCompareEnabled(bool enabled) { inner_->setMotionCompareEnabled(enabled); }
void QXPlayerCore::setFrameInterpolationMode(int mode) { inner_->setFrameInterpolationMode(mode); }
int QXPlayerCore::frameInterpolationMode() const { return inner_->frameInterpolationMode(); }
bool QXPlayerCore::frameInterpolationAvailable() const { return inner_->frameInterpolationAvailable(); }
bool QXPlayerCore::frameInterpolationActive() const { return inner_->frameInterpolationActive(); }
double QXPlayerCore::frameInterpolationCoverage() const { return inner_->frameInterpolationCoverage(); }
std::int32_t QXPlayerCore::staticInterpolationBypassCode() const { return inner_->staticInterpolationBypassCode(); }
bool QXPlayerCore::frameInterpolationContentBypassed() const { return inner_->frameInterpolationContentBypassed(); }
std::string QXPlayerCore::frameInterpolationUnavailableDescription() const {
    return inner_->frameInterpolationUnavailableDescription();
}
std::string QXPlayerCore::frameInterpolationStatus() const { return inner_->frameInterpolationStatus(); }
double QXPlayerCore::presentedFrameRate() const { return inner_->presentedFrameRate(); }
std::int64_t QXPlayerCore::timelineOriginUs() const { return inner_->timelineOriginUs(); }
bool QXPlayerCore::backgroundWorkIdle() const { return inner_->backgroundWorkIdle(); }
void QXPlayerCore::clearVideoSurface() { inner_->clearVideoSurface(); }
bool QXPlayerCore::hasEverPresentedThisSession() const { return inner_->hasEverPresentedThisSession(); }
void QXPlayerCore::setWindowVisibleForRendering(bool visible) { inner_->setWindowVisibleForRendering(visible); }
void QXPlayerCore::notePausedLayoutChange() { inner_->notePausedLayoutChange(); }
bool QXPlayerCore::backgroundDirectoryScanReady() const { return inner_->backgroundDirectoryScanReady(); }
void QXPlayerCore::prewarmWindowDragEffect() { inner_->prewarmWindowDragEffect(); }
void QXPlayerCore::setWindowDragEffectStrength(double strength, double colorStrength, double anchorXPx,
                                               double anchorYPx) {
    inner_->setWindowDragEffectStrength(strength, colorStrength, anchorXPx, anchorYPx);
}

void QXPlayerCore::requestTimelinePreviewAt(double seconds) { inner_->requestTimelinePreviewAt(seconds); }
void QXPlayerCore::cancelTimelinePreview() { inner_->cancelTimelinePreview(); }
std::shared_ptr<const QXTimelinePreviewImage> QXPlayerCore::timelinePreviewImageAt(double seconds, bool* isExact) {
    return inner_->timelinePreviewImageAt(seconds, isExact);
}
std::shared_ptr<const QXThumbDustSnapshot> QXPlayerCore::timelineDustSnapshot() { return inner_->timelineDustSnapshot(); }
std::shared_ptr<const QXDamageSnapshot> QXPlayerCore::damageSnapshot() { return inner_->damageSnapshot(); }
double QXPlayerCore::availableEndSeconds() const { return inner_->availableEndSeconds(); }
void QXPlayerCore::setTimelinePreviewSuspended(bool suspended) { inner_->setTimelinePreviewSuspended(suspended); }
std::map<std::string, std::string> QXPlayerCore::mediaInfo() const { return inner_->mediaInfo(); }
std::optional<std::string> QXPlayerCore::hdrDescription() const { return inner_->hdrDescription(); }
void QXPlayerCore::setAspectMode(int mode) { inner_->setAspectMode(mode); }
void QXPlayerCore::setForcedAspect(double aspect) { inner_->setForcedAspect(aspect); }
void QXPlayerCore::setCropAspect(double aspect) { inner_->setCropAspect(aspect); }
void QXPlayerCore::setRotation(int degrees) { inner_->setRotation(degrees); }
void QXPlayerCore::setMirror(int mirror) { inner_->setMirror(mirror); }
void QXPlayerCore::setBrightness(double value) { inner_->setBrightness(value); }
void QXPlayerCore::setContrast(double value) { inner_->setContrast(value); }
void QXPlayerCore::setSaturation(double value) { inner_->setSaturation(value); }
void QXPlayerCore::setGamma(double value) { inner_->setGamma(value); }
void QXPlayerCore::setXdrEnabled(bool enabled) { inner_->setXdrEnabled(enabled); }
bool QXPlayerCore::xdrEnabled() const { return inner_->xdrEnabled(); }
bool QXPlayerCore::xdrAvailable() const { return inner_->xdrAvailable(); }
double QXPlayerCore::displayEDRHeadroom() const { return inner_->displayEDRHeadroom(); }
bool QXPlayerCore::displayEDRCapable() const { return inner_->displayEDRCapable(); }
void QXPlayerCore::displayScreenChanged() { inner_->displayScreenChanged(); }
QXPlayerCore::PresentedPicture QXPlayerCore::lastPresentedPicture() const {
    PresentedPicture picture;
    picture.buffer = inner_->lastPresentedFrame().buffer;
    if (!picture.buffer) return picture;
    const auto orientation = inner_->videoOrientation();
    picture.quarterTurns = orientation.first & 3;
    picture.mirrored = orientation.second != 0;
    return picture;
}

namespace qx {

std::unique_ptr<QXPlayerCore> PlayerCoreAccess::make(std::shared_ptr<QXHostView> view, bool previewMode,
                                                     std::shared_ptr<CoreComponents> components) {
    return std::unique_ptr<QXPlayerCore>(new QXPlayerCore(std::move(view), previewMode, std::move(components)));
}

}  // namespace qx
