#include "output/BoostHeadroom.hpp"

#include <algorithm>
#include <cmath>

namespace qx {

namespace {
// Only this share of the screen's headroom is used, so boosted highlights keep some room.
constexpr double kHeadroomShare = 0.85;
constexpr double kRiseTimeConstantUs = 300'000.0;
// Close enough to the target to stop approaching it.
constexpr float kSnap = 0.005f;
}  // namespace

float BoostHeadroom::next(bool boosting, double currentEdr, std::int64_t nowUs) {
    if (!boosting) {
        smoothed = 0;
        atUs = 0;
        return 0;
    }
    const float target = static_cast<float>(std::max(currentEdr * kHeadroomShare, 1.0));
    float value = target;
    if (smoothed > 0 && atUs != 0 && smoothed < target) {
        const double dt = std::max<double>(static_cast<double>(nowUs - atUs), 0.0);
        value = smoothed + (target - smoothed) * static_cast<float>(1.0 - std::exp(-dt / kRiseTimeConstantUs));
        if (target - value <= kSnap) value = target;
    }
    smoothed = value;
    atUs = nowUs;
    return value;
}

}  // namespace qx
