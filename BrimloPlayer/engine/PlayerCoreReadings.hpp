// The values a player window reads from its engine core to present it and to
// resolve commands, taken together at one moment on the main thread. The window
// fills it from its core's getters; tests fill it by hand. Units are the core's.
#pragma once

#include <optional>
#include <string>

struct PlayerCoreReadings {
    // Transport and audio.
    double position = 0;       // seconds
    double duration = 0;       // seconds; 0 while the core has none
    double playbackRate = 1.0;
    float volume = 1.0f;       // 1.0 = 100 %, 0 to 5
    bool isMuted = false;
    bool audioOnlySession = false;

    // Dynamic range and the display.
    std::optional<std::string> hdrDescription;  // e.g. "SDR"; absent before preparation
    std::optional<std::string> hdrDetailDescription;
    bool displayEDRCapable = false;
    double displayEDRHeadroom = 1.0;
    bool xdrAvailable = false;
    bool xdrEnabled = false;

    // Frame interpolation.
    int frameInterpolationMode = 0;  // 0 off, 1 doubling
    bool frameInterpolationAvailable = false;
    bool frameInterpolationActive = false;
    bool frameInterpolationContentBypassed = false;
    double frameInterpolationCoverage = 0;
    std::string frameInterpolationStatus;                  // localized by the engine
    std::string frameInterpolationUnavailableDescription;  // localized by the engine
    double presentedFrameRate = 0;
    double videoFps = 0;  // the video info's frame rate
};
