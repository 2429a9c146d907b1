// Frame interpolation's mode control and status: the requested mode, gated by
// the feature tier, the video's size and the engine's availability; the
// status text and the answers the player window shows (available, active,
// coverage, why not). The decode thread puts a change into effect before the
// next picture it routes (InterpolationHandoff).
#include "core/policies/InterpolationBypass.hpp"
#include "core/session/PlayerCoreInner.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "output/InterpolationStatusTexts.hpp"
#include "platform/Bundle.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

namespace qx {

void PlayerCoreInner::setFrameInterpolationMode(int mode) {
    platform::checkOnMainThread(__func__);
    if (!interpolation_ || !frameGenerator_) return;
    // The tier is decided once per process.
    static const bool fullTier = QXPlayerCore::fullFeatureTier();
    bool on = false, limited = false, unavailable = false;
    if (mode == 1 && fullTier) {
        // An unknown size (no media yet) is not a limit; each decoded picture is checked too.
        limited = interpolationSizeLimited(media_.width, media_.height) || interpolation_->decodedResolutionLimited();
        if (!limited) {
            on = frameGenerator_->engineAvailable();
            unavailable = !on;
        }
    }
    const char* statusKey = limited       ? "memc.policy.resolutionLimit"
                            : unavailable ? "memc.policy.unavailable"
                            : on          ? "memc.status.waitingCompatibleFrames"
                                          : "memc.status.off";
    if (!interpolation_->requestMode(on ? 1 : 0)) {
        // Already in effect: only a refusal has something new to say.
        if (limited || unavailable) {
            interpolation_->setStatusText(platform::localizedString(statusKey));
            notifyFrameInterpolationDidChange();
        }
        return;
    }
    interpolation_->setStatusText(platform::localizedString(statusKey));
    presentedFrameRate_.reset();
    wakeDecodeThread();
    notifyFrameInterpolationDidChange();
    // Turned off: the comparison's source picture is let go and a split
    // comparison on screen loses its other half.
    if (!on) {
        platform::MutexLock lock(renderMtx_);
        presenter().releaseCompareFrame();
    }
}

void PlayerCoreInner::interpolationCannotKeepUp() {
    platform::checkOnMainThread(__func__);
    if (!interpolation_ || interpolation_->requestedMode() != 1) return;
    setFrameInterpolationMode(0);
    // Said after the mode change, which sets the plain "off" text.
    interpolation_->setStatusText(qx::cannotKeepUpStatusText());
    notifyFrameInterpolationDidChange();
}

int PlayerCoreInner::frameInterpolationMode() const {
    return interpolation_ ? interpolation_->requestedMode() : 0;
}

bool PlayerCoreInner::frameInterpolationAvailable() const {
    if (!frameGenerator_ || !QXPlayerCore::fullFeatureTier()) return false;
    const int known = frameGenerator_->engineAvailabilityIfResolved();
    if (known >= 0) return known != 0;
    // Not known yet: found out off the main thread; meanwhile this system counts as one that has it.
    frameGenerator_->resolveEngineAvailabilityAsync();
    return true;
}

bool PlayerCoreInner::frameInterpolationActive() const { return interpolation_ && interpolation_->active(); }

double PlayerCoreInner::frameInterpolationCoverage() const {
    return frameGenerator_ && frameInterpolationMode() == 1 ? frameGenerator_->coverageRatio() : 0.0;
}

std::int32_t PlayerCoreInner::staticInterpolationBypassCode() const {
    InterpolationBypassInputs in;
    in.audioOnly = audioOnlySession_.load();
    in.decodedResolutionLimited = interpolation_ && interpolation_->decodedResolutionLimited();
    in.width = media_.width;
    in.height = media_.height;
    in.dynamicHDRUnsafe = interpolationDynamicHDRUnsafe_.load();
    in.interlaced = interpolationInterlaced_.load();
    in.playbackRate = mediaClock_.playbackRate();
    in.videoFps = media_.videoFps;
    in.displayMaximumFps = displayMaximumFps_.load();
    return qx::staticInterpolationBypassCode(in);
}

bool PlayerCoreInner::frameInterpolationContentBypassed() const {
    return staticInterpolationBypassCode() != kInterpolationBypassNone ||
           (interpolation_ && interpolationContentBypassCode(interpolation_->workerStatusCode()));
}

std::string PlayerCoreInner::frameInterpolationUnavailableDescription() const {
    std::int32_t code = staticInterpolationBypassCode();
    if (code == kInterpolationBypassNone && interpolation_) code = interpolation_->workerStatusCode();
    return interpolationUnavailableDescription(code);
}

std::string PlayerCoreInner::frameInterpolationStatus() const {
    const std::int32_t code = staticInterpolationBypassCode();
    if (code == kInterpolationBypassDisplayRefresh)
        return displayCadenceStatusText(displayMaximumFps_.load(), media_.videoFps * 2.0 * mediaClock_.playbackRate());
    if (code != kInterpolationBypassNone) {
        if (auto text = QXFrameGeneratorLocalizedPolicyStatus(code)) return *text;
    }
    std::string stored = interpolation_ ? interpolation_->workerStatus() : std::string();
    return stored.empty() ? platform::localizedString("memc.status.unknown") : stored;
}

void PlayerCoreInner::notifyFrameInterpolationDidChange() {
    auto tell = [](PlayerCoreInner& core) {
        core.tellDelegate(
            [](QXPlayerCoreDelegate& d, QXPlayerCore& handle) { d.playerCoreDidChangeFrameInterpolation(handle); });
    };
    if (platform::isMainThread()) {
        tell(*this);
        return;
    }
    platform::postToMain([weak = weak_from_this(), tell] {
        if (const auto self = weak.lock()) tell(*self);
    });
}

}  // namespace qx
