// The SDR boost headroom of slot 31: the first boosted frame takes the
// target at once, a rise of the screen's headroom is approached with a time
// constant of 0.3 s, a fall is followed at once. Owned by the draw pass and
// used under the renderer's configuration lock.
#pragma once

#include <cstdint>

namespace qx {

struct BoostHeadroom {
    float smoothed = 0;     // the smoothed headroom; 0: none yet
    std::int64_t atUs = 0;  // when it was last moved (uptime)

    // Slot 31 for a frame at nowUs: 0 without boost (and the state resets),
    // else the smoothed max(currentEdr x 0.85, 1).
    float next(bool boosting, double currentEdr, std::int64_t nowUs);
};

}  // namespace qx
