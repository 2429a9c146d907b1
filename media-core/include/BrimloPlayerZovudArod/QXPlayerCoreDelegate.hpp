// What the player core reports to its host. Every callback is optional (the
// bodies here do nothing) and arrives on the main thread. The core holds its
// delegate weakly and locks it again for every callback, so a delegate
// released in between receives nothing. A delegate may call back into the core
// from any callback, including stop and a new open.
#pragma once

#include "BrimloPlayerZovudArod/QXPlayerState.hpp"
#include "platform/Error.hpp"

class QXPlayerCore;

class QXPlayerCoreDelegate {
public:
    virtual ~QXPlayerCoreDelegate() = default;

    // Every change of state; opening is heard before the open call returns.
    virtual void playerCoreDidChangeState(QXPlayerCore&, QXPlayerState) {}
    // position and duration in seconds.
    virtual void playerCoreDidUpdatePosition(QXPlayerCore&, double /*position*/, double /*duration*/) {}
    // An open failure arrives before the failed state; a read warning alone.
    virtual void playerCoreDidFailWithError(QXPlayerCore&, const platform::Error&) {}
    virtual void playerCoreDidChangeFrameInterpolation(QXPlayerCore&) {}
    virtual void playerCoreDidUpdateTimelinePreview(QXPlayerCore&) {}
    virtual void playerCoreDidChangeDecoder(QXPlayerCore&) {}
    virtual void playerCoreDidChangeXDRAvailability(QXPlayerCore&) {}
    virtual void playerCoreDidChangeSourceGrowth(QXPlayerCore&) {}
    // from and to in seconds.
    virtual void playerCoreDidSkipMissingContentFrom(QXPlayerCore&, double /*from*/, double /*to*/, bool /*afterSeek*/) {}
    virtual void playerCoreWaitedSourceBecameReady(QXPlayerCore&) {}
};
