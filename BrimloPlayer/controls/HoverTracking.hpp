// The hover area every control-bar widget keeps: entered and exited while the
// application is active, over the view's visible bounds. Replaced on each
// updateTrackingAreas so it follows the view's size. Main thread only.
#pragma once

#include "platform/ui/View.hpp"

#include <memory>

inline constexpr unsigned kHoverTrackingOptions =
    platform::ui::tracking::mouseEnteredAndExited | platform::ui::tracking::activeInActiveApp | platform::ui::tracking::inVisibleRect;

inline void replaceHoverArea(platform::ui::View& owner, std::shared_ptr<platform::ui::TrackingArea>& area) {
    if (area) owner.removeTrackingArea(area.get());
    area = std::make_shared<platform::ui::TrackingArea>(platform::ui::Rect{}, kHoverTrackingOptions, &owner);
    owner.addTrackingArea(area);
}
