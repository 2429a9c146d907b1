// The lifecycle of a player window's session as its controls show it.
// Main thread; plain values.
#pragma once

#include <cstdint>

enum class PlayerPresentationLifecycle : std::uint8_t {
    empty,    // the window has no media session
    idle,
    opening,
    playing,
    paused,
    ended,
    failed,   // the session ended with a terminal failure
};

// The lifecycle for an engine state report (QXPlayerState values: 0 idle,
// 1 opening, 3 playing, 4 paused, 5 ended, 6 failed). Without a media session
// the window is empty. The engine never produces 2; it reads as paused. A core
// that enters its failed state is presented through the terminal-failure event,
// so here 6 and every other unknown value read as idle.
PlayerPresentationLifecycle presentationLifecycleForState(bool hasMediaSession, int engineState);

// The same table as the control bar's refresh from the core uses it: state 6 is
// failed even without a media session; only unknown values read as idle.
PlayerPresentationLifecycle refreshLifecycleForState(bool hasMediaSession, int engineState);
