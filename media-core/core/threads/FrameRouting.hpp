// Frame routing: every picture the decode thread keeps goes through here, into
// the frame queue, or, while frame interpolation is committed on, to the
// interpolation path (the interpolation generator's hook). A
// queued picture wakes the main thread for the session's first picture.
//
// Threads: routeDecodedFrame runs on the decode thread; the hooks it calls
// run there too.
#pragma once

#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/threads/CoreComponents.hpp"

#include <atomic>
#include <cstdint>
#include <functional>

namespace qx {

struct FrameRoutingEnv {
    std::atomic<bool>& running;
    BoundedQueue<DecodedFrame>& frames;
    // Interpolation policy epoch the frame is made at.
    std::uint64_t interpolationEpoch = 0;
    // Frame interpolation's hook, with the decoder's scan verdict of the
    // picture (0 unknown, 1 progressive, 2 interlaced) and whether its scan
    // covered it: when set and it answers true, it consumed the frame;
    // otherwise the frame goes to the frame queue.
    std::function<bool(DecodedFrame&, std::uint8_t scanVerdict, bool scanCovered)> interpolation;
    // Called after a frame was queued (decode thread): the main-thread wake-up.
    std::function<void()> queued;  // A mode change of frame interpolation waits to be put into effect, and
    // the seek generation: a push that a mode request interrupted routes its
    // picture again under the new mode rather than losing it.
    std::function<bool()> interpolationResetPending;
    const std::atomic<std::int64_t>* seekGeneration = nullptr;
};

enum class RouteResult { queued, interpolated, dropped };

// Always consumes the picture: it is queued, handed on, or released.
RouteResult routeDecodedFrame(FrameRoutingEnv& env, DecodedVideoOutput&& output, std::int64_t generation);

}  // namespace qx
