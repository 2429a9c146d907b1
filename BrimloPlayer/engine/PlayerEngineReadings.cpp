/*
 * Gathers one set of values by asking three engine roles in turn through their const getters and
 * copying each answer into a single struct. Nothing is cached between calls, so a caller that
 * wants fresh values calls again.
 */
#include "engine/PlayerEngineReadings.hpp"

PlayerCoreReadings readingsOf(const PlayerTransport& transport, const PlayerPicture& picture,
                              const PlayerMediaStatus& media) {
    PlayerCoreReadings r;
    r.position = transport.position();
    r.duration = transport.duration();
    r.playbackRate = transport.playbackRate();
    r.volume = transport.volume();
    r.isMuted = transport.isMuted();
    r.audioOnlySession = media.audioOnlySession();
    r.hdrDescription = picture.hdrDescription();
    r.hdrDetailDescription = picture.hdrDetailDescription();
    r.displayEDRCapable = picture.displayEDRCapable();
    r.displayEDRHeadroom = picture.displayEDRHeadroom();
    r.xdrAvailable = picture.xdrAvailable();
    r.xdrEnabled = picture.xdrEnabled();
    r.frameInterpolationMode = picture.frameInterpolationMode();
    r.frameInterpolationAvailable = picture.frameInterpolationAvailable();
    r.frameInterpolationActive = picture.frameInterpolationActive();
    r.frameInterpolationContentBypassed = picture.frameInterpolationContentBypassed();
    r.frameInterpolationCoverage = picture.frameInterpolationCoverage();
    r.frameInterpolationStatus = picture.frameInterpolationStatus();
    r.frameInterpolationUnavailableDescription = picture.frameInterpolationUnavailableDescription();
    r.presentedFrameRate = picture.presentedFrameRate();
    // The media's own frame rate, which is 0 without video, so check it before dividing by it. It
    // is a separate value from presentedFrameRate, which comes from the picture role.
    r.videoFps = media.videoInfo().fps;
    return r;
}
