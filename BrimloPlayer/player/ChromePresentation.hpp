// What the on-screen controls of a player window show, as one value. The window
// owns one (starting from ChromePresentation::initial()), reduces every
// PlayerPresentationEvent into it and hands the whole value to its control bar,
// which compares it with the last one it drew. Main thread; plain value.
#pragma once

#include "player/MotionPresentation.hpp"
#include "player/PlayerPresentationEvent.hpp"
#include "player/PlayerPresentationLifecycle.hpp"
#include "player/VolumeBoostPresentation.hpp"
#include "player/XDRPresentation.hpp"

#include <optional>
#include <string>

class PlayerChromePresenting;

struct ChromePresentation {
    PlayerPresentationLifecycle lifecycle = PlayerPresentationLifecycle::empty;
    // The ten fields of PlayerPresentationSnapshot, in its order.
    double position = 0;
    double duration = 0;
    double playbackRate = 1.0;
    double volumePercent = 100;
    bool isMuted = false;
    VolumeBoostPresentation volumeBoost = VolumeBoostPresentation::normal;
    std::optional<std::string> hdrDescription;
    std::optional<std::string> hdrDetail;
    MotionPresentation motion = MotionPresentation::noMedia();
    XDRPresentation xdr = XDRPresentation::none();

    // No session: empty, position and duration 0, rate 1, volume 100 %, unmuted,
    // no boost, no HDR texts, no motion, no XDR.
    static ChromePresentation initial() { return {}; }

    // The presentation after one event; pure, never fails.
    static ChromePresentation reduce(const ChromePresentation& state, const PlayerPresentationEvent& event);

    bool operator==(const ChromePresentation&) const = default;
};

// The window's step for every event, in the order events are produced: reduces
// the stored presentation, stores the result and, when the window has a control
// bar, has it render the new value (a recoverable warning changes nothing but is
// rendered again all the same). Main thread.
void applyPresentationEvent(ChromePresentation& stored, const PlayerPresentationEvent& event,
                            PlayerChromePresenting* presenter);
