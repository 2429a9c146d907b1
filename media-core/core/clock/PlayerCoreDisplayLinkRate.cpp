// The display link's rate: the refresh rate of the view's screen (60 Hz
// without one), applied when an open completes and remembered as the display
// maximum the frame pacing and interpolation policy read.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <cmath>

namespace qx {

void PlayerCoreInner::applyDisplayLinkRate() {
    platform::checkOnMainThread(__func__);
    if (!displayLink_) return;
    std::optional<QXScreenValues> screen = view_ ? view_->screenValues() : std::nullopt;
    double rate = platform::kFallbackDisplayRate;
    if (screen && screen->maximumFramesPerSecond >= platform::kMinDisplayRate &&
        screen->maximumFramesPerSecond <= platform::kMaxDisplayRate)
        rate = screen->maximumFramesPerSecond;
    const double previous = displayMaximumFps_.exchange(rate);
    if (std::fabs(previous - rate) > 0.5) {
        platform::log::debugCore(qxLogId_, "[Core] 显示刷新率 %.2f Hz → %.2f Hz", previous, rate);
        // The interpolation policy depends on the display rate: synthetic
        // frames planned for the old one are not shown, and the generator resets.
        if (interpolation_) {
            interpolation_->advancePolicyEpoch();
            wakeDecodeThread();
        }
    }
    displayLink_->setPreferredRate(rate);
}

}  // namespace qx
