// What a welcome screen answers when the volume heartbeat asks whether to keep
// beating for it. Plain value.
#pragma once

enum class WelcomeHeartbeatState {
    active,  // the welcome screen is visible: beat
    paused,  // it exists but is not visible (window minimised or hidden, application hidden): keep, do not beat
    gone,    // the window plays media, closes or has no visible welcome screen: forget the listener
};
