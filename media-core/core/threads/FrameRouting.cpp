#include "core/threads/FrameRouting.hpp"

namespace qx {

RouteResult routeDecodedFrame(FrameRoutingEnv& env, DecodedVideoOutput&& output, std::int64_t generation) {
    if (!output.buffer || !env.running.load()) return RouteResult::dropped;
    DecodedFrame frame{std::move(output.buffer), output.ptsUs, generation, false, env.interpolationEpoch};
    for (;;) {
        if (env.interpolation && env.interpolation(frame, output.scanVerdict, output.scanCovered))
            return RouteResult::interpolated;
        // A seek bumps the queue's interrupt generation to end a push blocked
        // on a full queue; the picture then belongs to the old position and is
        // released. An interpolation mode request bumps it too: the picture is
        // still wanted and goes where the new mode sends it.
        const std::int64_t interrupt = env.frames.generation();
        const PushResult pushed = env.frames.pushIfGeneration(frame, interrupt);
        if (pushed == PushResult::pushed) break;
        const bool stillCurrent = !env.seekGeneration || env.seekGeneration->load() == generation;
        if (pushed == PushResult::stale && env.running.load() && stillCurrent && env.interpolationResetPending &&
            env.interpolationResetPending())
            continue;
        return RouteResult::dropped;
    }
    if (env.queued) env.queued();
    return RouteResult::queued;
}

}  // namespace qx
