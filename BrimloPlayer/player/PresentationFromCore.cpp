/*
 * Translates core readings and window facts into the values the controls show.
 * makePresentationSnapshot copies the plain readings and calls the two other builders, which can
 * also be called alone with a null core. Both use windowHasVideo, so motion and XDR agree on
 * whether there is video.
 */
#include "player/PresentationFromCore.hpp"

#include "player/VolumeBoostPresentation.hpp"

namespace {

bool windowHasVideo(const PlayerWindowPresentationFacts& window, const PlayerCoreReadings* core) {
    // A null core leaves the answer to the media session alone; the null test has to come before
    // the audio-only read.
    return window.hasMediaSession && (core == nullptr || !core->audioOnlySession);
}

}  // namespace

MotionPresentation makeMotionPresentation(const PlayerWindowPresentationFacts& window, const PlayerCoreReadings* core) {
    if (!core) return MotionPresentation::noMedia();
    const bool requested = core->frameInterpolationMode != 0;
    if (!windowHasVideo(window, core)) {
        MotionPresentation motion = MotionPresentation::noMedia();
        // Without video the noMedia() value stands, except that availability still comes from the
        // core.
        motion.isAvailable = core->frameInterpolationAvailable;
        return motion;
    }
    MotionPresentation motion;
    // Bypassed content shows as off even though requested stays true below, so the two can differ.
    motion.visualState = requested && !core->frameInterpolationContentBypassed ? MotionPresentation::VisualState::on
                                                                                : MotionPresentation::VisualState::off;
    motion.hasMedia = true;
    motion.isAvailable = core->frameInterpolationAvailable;
    motion.isActive = core->frameInterpolationActive;
    motion.contentBypassed = core->frameInterpolationContentBypassed;
    motion.status = core->frameInterpolationStatus;
    motion.unavailabilityDescription = core->frameInterpolationUnavailableDescription;
    motion.requested = requested;
    motion.outputFPS = core->presentedFrameRate;
    motion.sourceFPS = core->videoFps;
    motion.coverage = core->frameInterpolationCoverage;
    return motion;
}

XDRPresentation makeXDRPresentation(const PlayerWindowPresentationFacts& window, const PlayerCoreReadings* core) {
    if (!core) return XDRPresentation::none();
    const bool hasVideo = windowHasVideo(window, core);
    XDRPresentation xdr;
    xdr.hasMedia = hasVideo;
    // An exact match: any other description, or a window without video, leaves this false.
    xdr.contentSDR = hasVideo && core->hdrDescription == "SDR";
    xdr.displayCapable = core->displayEDRCapable;
    xdr.requested = core->xdrEnabled;
    // A headroom that is not a number, or below 1, shows as none at all.
    xdr.headroom = core->displayEDRHeadroom > 1.0 ? core->displayEDRHeadroom : 1.0;
    return xdr;
}

PlayerPresentationSnapshot makePresentationSnapshot(const PlayerWindowPresentationFacts& window,
                                                    const PlayerCoreReadings& core) {
    PlayerPresentationSnapshot s;
    s.position = core.position;
    s.duration = core.duration;
    s.playbackRate = core.playbackRate;
    // The core's volume is a factor: 1.0 becomes 100 and 5.0 becomes 500, the top of the
    // snapshot's range.
    s.volumePercent = static_cast<double>(core.volume) * 100.0;
    s.isMuted = core.isMuted;
    s.volumeBoost = volumeBoostPresentation(window.volumeBoostPrompted, window.volumeBoostUnlocked);
    s.hdrDescription = core.hdrDescription;
    s.hdrDetail = core.hdrDetailDescription;
    s.motion = makeMotionPresentation(window, &core);
    s.xdr = makeXDRPresentation(window, &core);
    return s;
}
