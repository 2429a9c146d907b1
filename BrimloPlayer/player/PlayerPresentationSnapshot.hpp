// The engine values a player window reads at one moment for its controls.
// Plain value, main thread.
#pragma once

#include "player/MotionPresentation.hpp"
#include "player/VolumeBoostPresentation.hpp"
#include "player/XDRPresentation.hpp"

#include <optional>
#include <string>

struct PlayerPresentationSnapshot {
    double position = 0;        // seconds
    double duration = 0;        // seconds
    double playbackRate = 1.0;
    double volumePercent = 100; // 0 to 500
    bool isMuted = false;
    VolumeBoostPresentation volumeBoost = VolumeBoostPresentation::normal;
    std::optional<std::string> hdrDescription;
    std::optional<std::string> hdrDetail;
    MotionPresentation motion = MotionPresentation::noMedia();
    XDRPresentation xdr = XDRPresentation::none();

    bool operator==(const PlayerPresentationSnapshot&) const = default;
};
