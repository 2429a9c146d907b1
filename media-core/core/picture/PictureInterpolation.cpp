// Frame interpolation's mode control and status, the picture role's part: the
// requested mode, gated by the feature tier, the video's size and the
// engine's availability; the status text and the answers the player window
// shows (available, active, coverage, why not). The decode thread puts a
// change into effect before the next picture it routes (InterpolationHandoff).
#include "BrimloPlayerZovudArod/QXPictureControls.hpp"

#include "core/clock/MediaClock.hpp"
#include "core/facts/SessionFacts.hpp"
#include "core/playback/PictureOutput.hpp"
#include "core/policies/InterpolationBypass.hpp"
#include "core/threads/InterpolationHandoff.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "output/InterpolationStatusTexts.hpp"
#include "output/QXFrameBudgetGenerator.hpp"
#include "platform/Bundle.hpp"
#include "platform/MainThreadCheck.hpp"

void QXPictureControls::setFrameInterpolationMode(int mode) {
    platform::checkOnMainThread(__func__);
    const auto& interpolation = links_.interpolation;
    if (!interpolation || !links_.generator) return;
    // The tier is decided once per process.
    static const bool fullTier = QXPlayerCore::fullFeatureTier();
    bool on = false, limited = false, unavailable = false;
    if (mode == 1 && fullTier) {
        const VideoFacts video = links_.host->pictureVideoFacts();
        // An unknown size (no media yet) is not a limit; each decoded picture is checked too.
        limited = qx::interpolationSizeLimited(video.width, video.height) || interpolation->decodedResolutionLimited();
        if (!limited) {
            on = links_.generator->engineAvailable();
            unavailable = !on;
        }
    }
    const char* statusKey = limited       ? "memc.policy.resolutionLimit"
                            : unavailable ? "memc.policy.unavailable"
                            : on          ? "memc.status.waitingCompatibleFrames"
                                          : "memc.status.off";
    if (!interpolation->requestMode(on ? 1 : 0)) {
        // Already in effect: only a refusal has something new to say.
        if (limited || unavailable) {
            interpolation->setStatusText(platform::localizedString(statusKey));
            links_.host->announceFrameInterpolationChange();
        }
        return;
    }
    interpolation->setStatusText(platform::localizedString(statusKey));
    links_.host->interpolationModeChanged();
    links_.host->announceFrameInterpolationChange();
    // Turned off: the comparison's source picture is let go and a split
    // comparison on screen loses its other half.
    if (!on) links_.output->releaseCompare();
}

void QXPictureControls::setMotionCompareEnabled(bool enabled) {
    platform::checkOnMainThread(__func__);
    motionCompare_ = enabled;
    links_.output->setMotionCompare(enabled);
}

void QXPictureControls::interpolationCannotKeepUp() {
    platform::checkOnMainThread(__func__);
    if (!links_.interpolation || links_.interpolation->requestedMode() != 1) return;
    setFrameInterpolationMode(0);
    // Said after the mode change, which sets the plain "off" text.
    links_.interpolation->setStatusText(qx::cannotKeepUpStatusText());
    links_.host->announceFrameInterpolationChange();
}

int QXPictureControls::frameInterpolationMode() const {
    platform::checkOnMainThread(__func__);
    return links_.interpolation ? links_.interpolation->requestedMode() : 0;
}

bool QXPictureControls::frameInterpolationAvailable() const {
    platform::checkOnMainThread(__func__);
    if (!links_.generator || !QXPlayerCore::fullFeatureTier()) return false;
    const int known = links_.generator->engineAvailabilityIfResolved();
    if (known >= 0) return known != 0;
    // Not known yet: found out off the main thread; meanwhile this system counts as one that has it.
    links_.generator->resolveEngineAvailabilityAsync();
    return true;
}

bool QXPictureControls::frameInterpolationActive() const {
    return links_.interpolation && links_.interpolation->active();
}

double QXPictureControls::frameInterpolationCoverage() const {
    platform::checkOnMainThread(__func__);
    return links_.generator && frameInterpolationMode() == 1 ? links_.generator->coverageRatio() : 0.0;
}

std::int32_t QXPictureControls::staticInterpolationBypassCode() const {
    platform::checkOnMainThread(__func__);
    const VideoFacts video = links_.host->pictureVideoFacts();
    qx::InterpolationBypassInputs in;
    in.audioOnly = links_.facts->audioOnly();
    in.decodedResolutionLimited = links_.interpolation && links_.interpolation->decodedResolutionLimited();
    in.width = video.width;
    in.height = video.height;
    in.dynamicHDRUnsafe = video.dynamicHDRUnsafe;
    in.interlaced = video.interlaced;
    in.playbackRate = links_.clock->playbackRate();
    in.videoFps = video.fps;
    in.displayMaximumFps = displayMaximumFps_.load();
    return qx::staticInterpolationBypassCode(in);
}

bool QXPictureControls::frameInterpolationContentBypassed() const {
    platform::checkOnMainThread(__func__);
    return staticInterpolationBypassCode() != qx::kInterpolationBypassNone ||
           (links_.interpolation && qx::interpolationContentBypassCode(links_.interpolation->workerStatusCode()));
}

std::string QXPictureControls::frameInterpolationUnavailableDescription() const {
    platform::checkOnMainThread(__func__);
    std::int32_t code = staticInterpolationBypassCode();
    if (code == qx::kInterpolationBypassNone && links_.interpolation) code = links_.interpolation->workerStatusCode();
    return qx::interpolationUnavailableDescription(code);
}

std::string QXPictureControls::frameInterpolationStatus() const {
    platform::checkOnMainThread(__func__);
    const std::int32_t code = staticInterpolationBypassCode();
    if (code == qx::kInterpolationBypassDisplayRefresh)
        return qx::displayCadenceStatusText(displayMaximumFps_.load(),
                                            links_.host->pictureVideoFacts().fps * 2.0 * links_.clock->playbackRate());
    if (code != qx::kInterpolationBypassNone) {
        if (auto text = qx::QXFrameGeneratorLocalizedPolicyStatus(code)) return *text;
    }
    std::string stored = links_.interpolation ? links_.interpolation->workerStatus() : std::string();
    return stored.empty() ? platform::localizedString("memc.status.unknown") : stored;
}
