/*
 * Gives the application its player handle: nearly every call is forwarded to one shared inner
 * session object, and no playback state is kept here. Construction picks the components, builds
 * the inner object, gives it a pointer back to the handle and then starts its background work.
 * Destruction runs the reverse path, and its order matters: refuse new opens, stop, then detach
 * the handle and the view. The functions in namespace qx go through PlayerCoreAccess to the same
 * inner object, so what they return belongs to the live session and is not a copy of it.
 */
#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"

#include "core/session/PlayerCoreAccess.hpp"
#include "core/session/PlayerCoreInner.hpp"
#include "platform/MainExecutor.hpp"

#include <cassert>

// Null components mean the installed ones; the constructor below makes that choice, so both
// constructors share one set-up path.
QXPlayerCore::QXPlayerCore(std::shared_ptr<QXHostView> view, bool previewMode)
    : QXPlayerCore(std::move(view), previewMode, nullptr) {}

// The handle keeps the view alive through view_, while the inner object is given only a raw
// pointer to it. That pointer has to be taken back before view_ is released, which the destructor
// does.
QXPlayerCore::QXPlayerCore(std::shared_ptr<QXHostView> view, bool previewMode,
                           std::shared_ptr<qx::CoreComponents> components)
    : view_(std::move(view)) {
    // Tests the member because the parameter has already been moved from. The check disappears in
    // builds that define NDEBUG, so a non-null view is a precondition and not a handled error.
    assert(view_ && "a core needs a host view");
    if (!components) components = qx::installedCoreComponents();
    inner_ = std::make_shared<qx::PlayerCoreInner>(view_.get(), previewMode, std::move(components));
    // Comes before the background work starts, so the inner object already knows its handle by
    // then. The handle's constructor is still running here.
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
    // Needs beginRelease() before it, or an open requested from the idle callback would start a
    // session that nobody stops.
    inner_->stop();
    // Last, since stop() still reports to the delegate. Other holders can keep the inner object
    // alive after this destructor returns, so its raw pointers must not outlast the handle.
    inner_->detachHandleAndView();
}

void QXPlayerCore::setDelegate(std::weak_ptr<QXPlayerCoreDelegate> delegate) { inner_->setDelegate(std::move(delegate)); }
std::shared_ptr<QXPlayerCoreDelegate> QXPlayerCore::delegate() const { return inner_->delegate(); }

// A start at 0.0 goes through the same inner call as any other start, so the two overloads cannot
// drift apart.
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
// Worked out from the state on each call, so it is false while opening, paused or ended, not only
// after a stop.
bool QXPlayerCore::isPlaying() const { return inner_->state() == QXPlayerState::QXPlayerStatePlaying; }
double QXPlayerCore::position() const { return inner_->position(); }
double QXPlayerCore::duration() const { return inner_->duration(); }
// Returned by value: the caller's copy stays valid when the session closes or opens another file.
std::optional<std::string> QXPlayerCore::currentFilePath() const { return inner_->currentFilePath(); }
std::uint32_t QXPlayerCore::qxLogId() const { return inner_->qxLogId(); }
QXPlayerTransport& QXPlayerCore::transport() { return inner_->transport(); }
const QXPlayerTransport& QXPlayerCore::transport() const { return inner_->transport(); }

QXPlayerTracks& QXPlayerCore::tracks() { return inner_->tracks(); }
const QXPlayerTracks& QXPlayerCore::tracks() const { return inner_->tracks(); }

double QXPlayerCore::presentedFrameRate() const { return inner_->playback().presentedFrameRate(); }
std::int64_t QXPlayerCore::timelineOriginUs() const { return inner_->timelineOriginUs(); }

QXTimelinePreviews& QXPlayerCore::thumbnails() { return inner_->thumbnails(); }
QXPictureControls& QXPlayerCore::picture() { return inner_->picture(); }
QXPlayerCore::PresentedPicture QXPlayerCore::lastPresentedPicture() const {
    return inner_->playback().lastPresentedPicture();
}

namespace qx {

// The reference carries no ownership, so use it only while the core is alive.
Playback& PlayerCoreAccess::playback(QXPlayerCore& core) { return core.inner_->playback(); }
PlayerCoreInner& PlayerCoreAccess::inner(QXPlayerCore& core) { return *core.inner_; }

// Plain new is evaluated inside this class, so the constructor needs to be accessible only from
// here; make_unique would call it from library code. Null components are allowed and fall back to
// the installed ones.
std::unique_ptr<QXPlayerCore> PlayerCoreAccess::make(std::shared_ptr<QXHostView> view, bool previewMode,
                                                     std::shared_ptr<CoreComponents> components) {
    return std::unique_ptr<QXPlayerCore>(new QXPlayerCore(std::move(view), previewMode, std::move(components)));
}

// This and the accessors after it hand out the session's own parts, so a change made through them
// acts on the running core.
SourceGrowthWatch& sourceGrowthForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).sourceGrowth(); }
PictureOutput& pictureOutputForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).pictureOutput(); }
ReopenDecisions& reopenDecisionsForTesting(QXPlayerCore& core) {
    return PlayerCoreAccess::inner(core).reopenDecisions();
}
TimelineDamage& timelineDamageForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).timelineDamage(); }
OpenPreparation& openPreparationForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).preparation(); }
DemuxPump& demuxPumpForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).demux(); }
VideoPipeline& videoPipelineForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).video(); }
AudioPipeline& audioPipelineForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).audio(); }
SharedSignals& sharedSignalsForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).sharedSignals(); }
MediaClock& mediaClockForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).mediaClock(); }
DamageEvidence& damageEvidenceForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).damage(); }
MediaStatusReports& statusReportsForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).statusReports(); }
SubtitleFeed& subtitleFeedForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).subtitleFeed(); }
// Refers to the shared pointer itself. Copy it to keep the object past a change in the session.
const std::shared_ptr<InterpolationHandoff>& interpolationForTesting(QXPlayerCore& core) {
    return PlayerCoreAccess::inner(core).interpolation();
}
const std::shared_ptr<QXFrameBudgetGenerator>& frameGeneratorForTesting(QXPlayerCore& core) {
    return PlayerCoreAccess::inner(core).frameGenerator();
}
const std::shared_ptr<CoreRenderer>& rendererForTesting(QXPlayerCore& core) {
    return PlayerCoreAccess::inner(core).renderer();
}
const PresentedFrameRecord& lastPresentedFrameForTesting(QXPlayerCore& core) {
    return PlayerCoreAccess::inner(core).lastPresentedFrame();
}
bool displayLinkHeldForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).hasDisplayLink(); }
bool videoTrackGivenUpForTesting(QXPlayerCore& core) { return PlayerCoreAccess::inner(core).videoTrackGivenUp(); }
// The caller supplies the generation, so it need not be the current one.
IndexPrefetchInputs indexPrefetchInputsForTesting(QXPlayerCore& core, std::int64_t openGeneration) {
    return PlayerCoreAccess::inner(core).indexPrefetchInputs(openGeneration);
}
void runAutomationScheduleForTesting(QXPlayerCore& core, const AutomationSchedule& schedule) {
    PlayerCoreAccess::inner(core).runAutomationSchedule(schedule);
}
std::shared_ptr<platform::DispatchTimer> automationSeekDriverForTesting(QXPlayerCore& core) {
    return PlayerCoreAccess::inner(core).uiSeekTimerForTesting();
}
void setVideoFactsForTesting(QXPlayerCore& core, int width, int height, double fps) {
    PlayerCoreAccess::inner(core).setVideoFactsForTesting(width, height, fps);
}

}  // namespace qx
