// Frame interpolation's mode control: the requested mode, gated by the
// feature tier, the video's size and the engine's availability. The decode
// thread puts a change into effect before the next picture it routes
// (InterpolationHandoff).
#include "core/session/PlayerCoreInner.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"

#include <algorithm>

namespace qx {
namespace {

constexpr int kInterpolationMaxLongSide = 4096;
constexpr int kInterpolationMaxShortSide = 2160;

}  // namespace

void PlayerCoreInner::setFrameInterpolationMode(int mode) {
    platform::checkOnMainThread(__func__);
    if (!interpolation_ || !frameGenerator_) return;
    bool on = false;
    if (mode == 1 && QXPlayerCore::fullFeatureTier()) {
        // An unknown size (no media yet) is not a limit; the generator's policy checks each frame.
        const int width = prepared().width, height = prepared().height;
        const bool limited = width > 0 && height > 0 &&
                             (std::max(width, height) > kInterpolationMaxLongSide ||
                              std::min(width, height) > kInterpolationMaxShortSide);
        on = !limited && frameGenerator_->engineAvailable();
    }
    // TODO(feature): the localised status text of the request and the
    // delegate's notice that the interpolation state changed.
    if (interpolation_->requestMode(on ? 1 : 0)) wakeDecodeThread();
}

int PlayerCoreInner::frameInterpolationMode() const {
    return interpolation_ ? interpolation_->requestedMode() : 0;
}

bool PlayerCoreInner::frameInterpolationAvailable() const {
    return frameGenerator_ && QXPlayerCore::fullFeatureTier() && frameGenerator_->engineAvailable();
}

}  // namespace qx
