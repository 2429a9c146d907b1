// The window's readings of its core turned into presentation values. Pure
// functions of the readings and two facts of the window; main thread.
#pragma once

#include "engine/PlayerCoreReadings.hpp"
#include "player/MotionPresentation.hpp"
#include "player/PlayerPresentationSnapshot.hpp"
#include "player/XDRPresentation.hpp"

// What the window itself knows besides its core.
struct PlayerWindowPresentationFacts {
    bool hasMediaSession = false;
    bool volumeBoostPrompted = false;
    bool volumeBoostUnlocked = false;
};

// core: the readings of the window's core, null when the window has none.
// The window has video when it has a media session and its core (if any) is
// not playing an audio-only session.
MotionPresentation makeMotionPresentation(const PlayerWindowPresentationFacts& window, const PlayerCoreReadings* core);
XDRPresentation makeXDRPresentation(const PlayerWindowPresentationFacts& window, const PlayerCoreReadings* core);
PlayerPresentationSnapshot makePresentationSnapshot(const PlayerWindowPresentationFacts& window,
                                                    const PlayerCoreReadings& core);
