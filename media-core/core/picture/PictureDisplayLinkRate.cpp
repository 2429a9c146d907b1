// The display link's rate: the refresh rate of the view's screen (60 Hz
// without one), applied when an open completes and when the screen changes,
// and published as the display maximum the frame pacing and the
// interpolation policy read.
#include "BrimloPlayerZovudArod/QXPictureControls.hpp"

#include "core/threads/InterpolationHandoff.hpp"
#include "core/threads/VideoPipeline.hpp"

#include "platform/DisplayLink.hpp"
#include "platform/Log.hpp"
#include "platform/MainThreadCheck.hpp"

#include <cmath>

void QXPictureControls::applyDisplayLinkRate() {
    platform::checkOnMainThread(__func__);
    platform::DisplayLink* link = links_.host->pictureDisplayLink();
    if (!link) return;
    const std::optional<QXScreenValues> screen = links_.host->pictureScreenValues();
    double rate = platform::kFallbackDisplayRate;
    if (screen && screen->maximumFramesPerSecond >= platform::kMinDisplayRate &&
        screen->maximumFramesPerSecond <= platform::kMaxDisplayRate)
        rate = screen->maximumFramesPerSecond;
    const double previous = displayMaximumFps_.exchange(rate);
    if (std::fabs(previous - rate) > 0.5) {
        platform::log::debugCore(links_.logId, "[Core] 显示刷新率 %.2f Hz → %.2f Hz", previous, rate);
        // The interpolation policy depends on the display rate: synthetic
        // frames planned for the old one are not shown, and the generator resets.
        if (links_.interpolation) {
            links_.interpolation->advancePolicyEpoch();
            links_.video->wake();
        }
    }
    link->setPreferredRate(rate);
}
