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
QXMediaStatus& QXPlayerCore::mediaStatus() { return inner_->mediaStatus(); }

QXPlayerState QXPlayerCore::state() const { return inner_->state(); }
bool QXPlayerCore::isPlaying() const { return inner_->state() == QXPlayerState::QXPlayerStatePlaying; }
double QXPlayerCore::position() const { return inner_->position(); }
double QXPlayerCore::duration() const { return inner_->duration(); }
std::optional<std::string> QXPlayerCore::currentFilePath() const { return inner_->currentFilePath(); }
QXVideoInfo QXPlayerCore::videoInfo() const { return inner_->videoInfo(); }
bool QXPlayerCore::seekSettled() const { return inner_->seekSettled(); }
bool QXPlayerCore::audioOnlySession() const { return inner_->audioOnlySession(); }
double QXPlayerCore::lastSettledCoarseSeekLandingSeconds() const { return inner_->lastSettledCoarseSeekLandingSeconds(); }
std::uint32_t QXPlayerCore::qxLogId() const { return inner_->qxLogId(); }

const std::vector<QXTrackEntry>& QXPlayerCore::audioTrackList() const { return inner_->audioTrackList(); }
const std::vector<QXTrackEntry>& QXPlayerCore::subtitleTrackList() const { return inner_->subtitleTrackList(); }
std::int32_t QXPlayerCore::currentAudioTrackIndex() const { return inner_->currentAudioTrackIndex(); }
void QXPlayerCore::selectAudioTrackAtIndex(std::int64_t index) { inner_->selectAudioTrackAtIndex(index); }
std::int64_t QXPlayerCore::currentSubtitleTrackIndex() const { return inner_->currentSubtitleTrackIndex(); }
bool QXPlayerCore::loadSubtitleFile(const std::string& path, bool silent, std::function<void(bool)> completion) {
    return inner_->loadSubtitleFile(path, silent, std::move(completion));
}
void QXPlayerCore::cancelPendingSubtitleLoad() { inner_->cancelPendingSubtitleLoad(); }
void QXPlayerCore::selectSubtitleTrackAtIndex(std::int64_t index) { inner_->selectSubtitleTrackAtIndex(index); }
void QXPlayerCore::setSubtitleScale(double scale) { inner_->setSubtitleScale(scale); }
double QXPlayerCore::subtitleScale() const { return inner_->subtitleScale(); }
void QXPlayerCore::beginGeneratedSubtitleTrackWithHeader(const std::string& header) {
    inner_->beginGeneratedSubtitleTrack(header);
}
void QXPlayerCore::appendGeneratedSubtitleEvent(const std::string& event, std::int64_t startUs,
                                                std::int64_t durationUs) {
    inner_->appendGeneratedSubtitleEvent(event, startUs, durationUs);
}
void QXPlayerCore::endGeneratedSubtitleTrack() { inner_->endGeneratedSubtitleTrack(); }
bool QXPlayerCore::generatedSubtitleActive() const { return inner_->generatedSubtitleActive(); }

void QXPlayerCore::play() { inner_->play(); }
void QXPlayerCore::pause() { inner_->pause(); }
void QXPlayerCore::togglePlayPause() { inner_->togglePlayPause(); }
void QXPlayerCore::seekTo(double seconds, bool precise, bool forward) { inner_->seekTo(seconds, precise, forward); }
void QXPlayerCore::prefetchScrubHintAt(double seconds) { inner_->prefetchScrubHintAt(seconds); }
void QXPlayerCore::stepFrame(int n) { inner_->stepFrame(n); }
void QXPlayerCore::setPlaybackRate(double rate) { inner_->setPlaybackRate(rate); }
double QXPlayerCore::playbackRate() const { return inner_->playbackRate(); }
double QXPlayerCore::presentedFrameRate() const { return inner_->presentedFrameRate(); }
void QXPlayerCore::setVolume(float volume) { inner_->setVolume(volume); }
float QXPlayerCore::volume() const { return inner_->volume(); }
void QXPlayerCore::setMuted(bool muted) { inner_->setMuted(muted); }
bool QXPlayerCore::isMuted() const { return inner_->isMuted(); }
void QXPlayerCore::setLoopPointA(double seconds) { inner_->setLoopPointA(seconds); }
void QXPlayerCore::setLoopPointB(double seconds) { inner_->setLoopPointB(seconds); }
void QXPlayerCore::clearLoop() { inner_->clearLoop(); }
std::int64_t QXPlayerCore::timelineOriginUs() const { return inner_->timelineOriginUs(); }
bool QXPlayerCore::backgroundWorkIdle() const { return inner_->backgroundWorkIdle(); }
bool QXPlayerCore::hasEverPresentedThisSession() const { return inner_->hasEverPresentedThisSession(); }
bool QXPlayerCore::backgroundDirectoryScanReady() const { return inner_->backgroundDirectoryScanReady(); }

QXTimelinePreviews& QXPlayerCore::thumbnails() { return inner_->thumbnails(); }
QXPictureControls& QXPlayerCore::picture() { return inner_->picture(); }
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
