// What the engine reports to its window, on the main thread. Every callback is
// optional: the default bodies do nothing. The engine holds its delegate weakly.
#pragma once

#include "engine/PlayerEngineState.hpp"

#include "platform/Error.hpp"

class PlayerEngine;

class PlayerEngineDelegate {
public:
    virtual ~PlayerEngineDelegate() = default;

    // Every state change, including the opening reported inside the open call
    // and the idle of a close.
    virtual void playerCoreDidChangeState(PlayerEngine&, PlayerEngineState) {}
    // At most every 0.033 s during playback.
    virtual void playerCoreDidUpdatePosition(PlayerEngine&, double /*position*/, double /*duration*/) {}
    // A terminal failure arrives before the failed state.
    virtual void playerCoreDidFailWithError(PlayerEngine&, const platform::Error&) {}
    virtual void playerCoreDidChangeFrameInterpolation(PlayerEngine&) {}
    virtual void playerCoreDidUpdateTimelinePreview(PlayerEngine&) {}
    virtual void playerCoreDidChangeDecoder(PlayerEngine&) {}
    virtual void playerCoreDidChangeXDRAvailability(PlayerEngine&) {}
    virtual void playerCoreDidChangeSourceGrowth(PlayerEngine&) {}
    virtual void playerCoreDidSkipMissingContentFrom(PlayerEngine&, double /*from*/, double /*to*/, bool /*afterSeek*/) {}
    virtual void playerCoreWaitedSourceBecameReady(PlayerEngine&) {}
};
