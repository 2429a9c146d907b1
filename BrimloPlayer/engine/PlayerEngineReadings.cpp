#include "engine/PlayerEngineReadings.hpp"

PlayerCoreReadings readingsOf(const PlayerEngine& engine) {
    PlayerCoreReadings r;
    r.position = engine.position();
    r.duration = engine.duration();
    r.playbackRate = engine.playbackRate();
    r.volume = engine.volume();
    r.isMuted = engine.isMuted();
    r.audioOnlySession = engine.audioOnlySession();
    r.hdrDescription = engine.hdrDescription();
    r.hdrDetailDescription = engine.hdrDetailDescription();
    r.displayEDRCapable = engine.displayEDRCapable();
    r.displayEDRHeadroom = engine.displayEDRHeadroom();
    r.xdrAvailable = engine.xdrAvailable();
    r.xdrEnabled = engine.xdrEnabled();
    r.frameInterpolationMode = engine.frameInterpolationMode();
    r.frameInterpolationAvailable = engine.frameInterpolationAvailable();
    r.frameInterpolationActive = engine.frameInterpolationActive();
    r.frameInterpolationContentBypassed = engine.frameInterpolationContentBypassed();
    r.frameInterpolationCoverage = engine.frameInterpolationCoverage();
    r.frameInterpolationStatus = engine.frameInterpolationStatus();
    r.frameInterpolationUnavailableDescription = engine.frameInterpolationUnavailableDescription();
    r.presentedFrameRate = engine.presentedFrameRate();
    r.videoFps = engine.videoInfo().fps;
    return r;
}
