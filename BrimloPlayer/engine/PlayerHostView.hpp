// What the engine receives from the window's view when a core is created for
// it: the layer to draw into, the view's scale and drawable size, the values of
// the screen the view is on and a display link. The view outlives the core.
// Every call is made on the main thread, except PlayerLayer's own operations.
#pragma once

#include "engine/PlayerLayer.hpp"
#include "platform/DisplayLink.hpp"

#include <memory>
#include <optional>

// The screen values the renderer needs for pacing and extended dynamic range.
struct ScreenValues {
    double refreshRate = 60.0;  // hertz
    // The largest colour component value the screen shows now (1.0: standard range only).
    double maximumExtendedDynamicRangeColorComponentValue = 1.0;
    // The largest it could show at full brightness.
    double maximumPotentialExtendedDynamicRangeColorComponentValue = 1.0;
    // The reference white level as a component value; 0 when the screen has none.
    double maximumReferenceExtendedDynamicRangeColorComponentValue = 0.0;
    // Which of the desktop's screens it is (0: the first); selects the
    // screen's colour profile.
    int screenIndex = 0;
    bool operator==(const ScreenValues&) const = default;
};

class PlayerHostView {
public:
    virtual ~PlayerHostView() = default;

    virtual PlayerLayer& metalLayer() = 0;
    // The window's backing scale, 2.0 when the view is in no window.
    virtual double backingScaleFactor() const = 0;
    // The view's bounds in pixels (scale x bounds); what the layer's drawable follows.
    virtual PixelSize drawablePixelSize() const = 0;
    // The screen of the view's window, else the primary screen; none without a screen.
    virtual std::optional<ScreenValues> screenValues() const = 0;
    // A new link ticking with the view's screen; starts paused. Its ticks run on the main thread.
    virtual std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) = 0;
};
